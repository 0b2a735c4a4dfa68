// Choosing the bound rules a turn shows and writing their block; joining it to the
// project's instruction block.
#include "vok_runtime/rules/selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/rules/terms.hpp"

namespace vok_runtime::rules {

namespace {

// Scores each rule against the task, sorts the candidates and writes those that fit the token
// share into one text block, with a reference for each rule written. Rules flagged `always` get
// the top score, so they come first and are written whatever the share. An empty text means that
// the sets held no rules at all; with_project then passes the project's text on unchanged.
constexpr std::uint32_t kAlwaysScore = UINT32_MAX;

// Points into the caller's sets, so a candidate must not outlive them.
struct Candidate {
  std::uint32_t score = 0;
  const vok_core::rules::RuleSet* set = nullptr;
  const vok_core::rules::Rule* rule = nullptr;
};

}  // namespace

RuleSelection select(std::span<const vok_core::rules::RuleSet> sets, std::string_view task,
                     std::uint32_t share) {
  const TermSet task_terms = terms(task);
  std::vector<Candidate> candidates;
  std::uint64_t all_rules = 0;
  for (const auto& set : sets) {
    for (const auto& rule : set.rules) {
      ++all_rules;
      const std::uint32_t s = rule.always ? kAlwaysScore : score(rule, task_terms);
      if (rule.always || s > 0) candidates.push_back({s, &set, &rule});
    }
  }
  RuleSelection out;
  if (all_rules == 0) return out;
  // Highest score first; equal scores keep the order of the sets and their rules.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  std::string body;
  std::uint64_t total = 0;
  std::uint64_t taken = 0;
  for (const Candidate& c : candidates) {
    const std::string line = fmt::format("- [{}] {}\n", c.rule->id, c.rule->text);
    const std::uint64_t tokens = vok_model::estimate_tokens(line);
    // A rule that does not fit is skipped without ending the loop, since a shorter one further
    // down may still fit. With a share of 100 and costs of 60, 50 and 30, the first and third are
    // taken (90). An `always` rule is taken even past the share, and its cost still counts.
    if (total + tokens > share && !c.rule->always) continue;
    body += line;
    out.refs.push_back(vok_core::rules::RuleRef{c.set->name, c.set->version, c.rule->id});
    total += tokens;
    ++taken;
  }
  // Covers the rules that scored 0 as well as those skipped for their size.
  out.omitted = all_rules - taken;

  std::string names;
  for (const auto& set : sets) {
    if (!names.empty()) names += ", ";
    names += fmt::format("{} v{}", set.name, set.version);
  }
  std::string block = fmt::format("Follow these rules ({}):\n", names);
  block += body;
  if (taken == 0) block += "(none matched this task)\n";
  if (out.omitted > 0) {
    block += fmt::format(
        "{} more rules cover other kinds of work. Only if this task needs one that is not "
        "listed, rules.lookup(query) finds it.",
        out.omitted);
  }
  out.text = std::string(vok_core::text::trim_end_white_space(block));
  return out;
}

// Needs an rvalue because it moves the refs out. The project's text and refs go before those of
// the rules.
RuleSelection RuleSelection::with_project(const ProjectInstructions& instructions) && {
  RuleSelection joined;
  joined.text = text.empty() ? instructions.text : instructions.text + "\n\n" + text;
  joined.refs = instructions.refs;
  joined.refs.insert(joined.refs.end(), std::make_move_iterator(refs.begin()),
                     std::make_move_iterator(refs.end()));
  joined.omitted = instructions.omitted + omitted;
  return joined;
}

}  // namespace vok_runtime::rules
