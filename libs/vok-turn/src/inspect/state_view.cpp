// The working-state view and its report (see state_view.hpp).
#include "vok_turn/inspect/state_view.hpp"

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/state_view_records.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {

namespace {

namespace json = vok_core::json;

// A state counts as empty only when all of these parts are. The frontier needs no test of its own,
// because build derives it from the graph, which is tested by its nodes.
bool is_empty(const vok_core::research::ResearchState& s) {
  return s.goal.empty() && s.hypotheses.empty() && s.findings.empty() && s.rejected.empty() &&
         s.interesting.empty() && s.questions.empty() && s.next_actions.empty() &&
         s.graph.nodes.empty();
}

}  // namespace

VOK_JSON_CODEC_FROM(StateView, records::kStateView)

StateView StateView::build(vok_core::research::ResearchState state, std::size_t per_section,
                           std::span<const vok_core::Artifact> artifacts) {
  // The digest, the frontier and the section sizes are all read from `state` before it is moved
  // into the view at the end. A step that reads it must stay above that move.
  StateView view;
  view.digest = state.digest(per_section);
  view.digest_tokens = vok_model::estimate_tokens(view.digest);
  view.frontier = state.graph.frontier();
  const std::pair<std::string_view, std::size_t> sections[] = {
      {"findings", state.findings.size()},       {"hypotheses", state.hypotheses.size()},
      {"interesting", state.interesting.size()}, {"questions", state.questions.size()},
      {"rejected", state.rejected.size()},       {"next actions", state.next_actions.size()},
      {"frontier", view.frontier.size()},
  };
  // A section is listed only when it goes over the cap: 12 findings with a cap of 8 give
  // ("findings", 4), and exactly 8 give no entry. The test also keeps the unsigned subtraction
  // from wrapping.
  for (const auto& [name, items] : sections)
    if (items > per_section) view.not_sent.emplace_back(std::string(name), items - per_section);
  view.artifacts.reserve(artifacts.size());
  for (const auto& a : artifacts) view.artifacts.push_back(ArtifactSummary::from(a));
  view.per_section = per_section;
  // Last on purpose: after the move the parameter's lists can no longer be relied on.
  view.state = std::move(state);
  return view;
}

// Adds the overflow of the sections that build listed; with none over the cap it is 0.
std::uint64_t StateView::not_sent_total() const {
  std::uint64_t total = 0;
  for (const auto& [name, count] : not_sent) total += count;
  return total;
}

// An empty state gets one muted line and no title. The data is attached in both cases, so a reader
// of the data need not tell them apart by its absence.
report::Report StateView::to_report() const {
  report::Report r;
  if (is_empty(state)) {
    r.say(report::Tone::Muted, "The working state is empty.");
  } else {
    r.title = ::fmt::format("Working state \u00b7 {} tokens", fmt::tokens(digest_tokens));
    // Trailing white space is dropped from the printed text only. The view's digest keeps it, and
    // the token figure in the title was estimated from that full digest.
    r.code(std::string(vok_core::text::trim_end_white_space(digest)));
    if (!not_sent.empty()) {
      std::string parts;
      // Joins the entries with commas, for example "4 findings, 2 questions". The comma goes
      // before each entry but the first, so none is left at the end.
      for (const auto& [name, count] : not_sent) {
        if (!parts.empty()) parts += ", ";
        parts += ::fmt::format("{} {}", count, name);
      }
      r.say(report::Tone::Muted,
            ::fmt::format("stored but not sent (over {} per section): {}", per_section, parts));
    }
  }
  r.with_data("state", *this);
  return r;
}

}  // namespace vok_turn::inspect
