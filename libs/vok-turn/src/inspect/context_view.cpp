// The context view: the ten sections of a request, what stayed out of it, and its report
// (see context_view.hpp).
#include "vok_turn/inspect/context_view.hpp"

#include <array>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/context_records.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {

namespace {

namespace json = vok_core::json;
using vok_runtime::events::ContextReport;

// Pairs each enum value with the word used for it in JSON. The codec for ContextSource below reads
// this table, so a new source needs a row here as well as its enum value.
constexpr auto kContextSource = json::vocabulary<ContextSource>({
    {"last_request", ContextSource::LastRequest},
    {"preview", ContextSource::Preview},
});

// One row of the section table. The last field is a pointer to a member of ContextReport, so a
// single loop in ContextView::build can take a different count from the report for each row.
struct SectionDef {
  std::string_view key;
  std::string_view label;
  std::string_view about;
  std::uint32_t ContextReport::*tokens;
};

// The order of the rows is the order in which build fills `included`, and so the order of the
// table in to_report. The size is part of the type: an eleventh row does not compile until the 10
// is raised, while a missing row leaves a blank entry whose null member pointer build would then
// apply to the report.
constexpr std::array<SectionDef, 10> kSections = {{
    {"instructions", "Instructions", "The agent's persona and method, from its profile.",
     &ContextReport::instructions},
    {"project", "Project", "The project name, the artifact list and the approval rule.",
     &ContextReport::project},
    {"capabilities", "Capabilities",
     "A one-line index of what the tools can do. Schemas load on demand.",
     &ContextReport::capability_index},
    {"working_state", "Working state",
     "Goal, findings, hypotheses and open work, capped per section.",
     &ContextReport::working_state},
    {"conversation", "Conversation",
     "The last few exchanges, clipped, and one-line gists of older turns.",
     &ContextReport::conversation},
    {"workspace", "Workspace", "What you are looking at and evidence near it.",
     &ContextReport::workspace},
    {"memory", "Project memory", "Reviewed corrections selected for this project and task.",
     &ContextReport::memory},
    {"task", "Task", "Your message for this turn.", &ContextReport::task},
    {"tool_results", "Tool results", "This turn's tool calls and their distilled results.",
     &ContextReport::tool_rounds},
    {"retrieved", "Retrieved context",
     "Stored evidence and knowledge the agent looked up this turn.", &ContextReport::retrieved},
}};

// Lists what stayed out of the request. The transcript and raw tool output rows are put in even at
// zero; the later rows appear only when their count is not zero. An empty `tokens` means the row
// gives no token figure, which is different from a figure of 0.
std::vector<Excluded> excluded_of(const ContextReport& report, const KeptOut& k) {
  std::vector<Excluded> out;
  // Four characters count as one token, and the division drops the remainder: 10,003 characters
  // give 2,500.
  const std::uint64_t transcript = k.transcript_chars / 4;
  // The figure is the part of the transcript that was not carried. With 2,500 tokens stored and
  // 600 carried it is 1,900. The counts are unsigned, so when more is carried than the estimate
  // holds, the test gives 0 where a plain subtraction would wrap to a huge number.
  out.push_back(
      Excluded{.label = "Transcript",
               .detail = ::fmt::format("{} stored; {} tokens of it carried as conversation",
                                       counted(k.turns, "turn"), fmt::tokens(k.carried_tokens)),
               .tokens = transcript > k.carried_tokens ? transcript - k.carried_tokens : 0});
  // The token figure covers the whole raw output, from its bytes; the size of the cards the model
  // does see is named in the detail and is not subtracted from it.
  out.push_back(Excluded{
      .label = "Raw tool output",
      .detail = ::fmt::format(
          "{}; the model sees {} distilled evidence cards (~{} tokens) and can fetch exact rows",
          counted(k.tool_calls, "call"), k.cards, fmt::tokens(k.card_chars / 4)),
      .tokens = k.tool_output_bytes / 4});
  // Either count is enough to show the row, and both are then printed, so it can read "0 as
  // one-line gists, 3 merged into working state".
  if (k.gist_turns != 0 || k.merged_turns != 0)
    out.push_back(
        Excluded{.label = "Older turns",
                 .detail = ::fmt::format("{} as one-line gists, {} merged into working state",
                                         k.gist_turns, k.merged_turns),
                 .tokens = std::nullopt});
  // This count comes from the report of the request itself, unlike the other rows, which take
  // theirs from KeptOut.
  if (report.compressed_rounds != 0)
    out.push_back(Excluded{
        .label = "Earlier steps",
        .detail = ::fmt::format("{} dropped from this request; their evidence stays retrievable",
                                counted(report.compressed_rounds, "round")),
        .tokens = std::nullopt});
  if (k.state_not_sent != 0)
    out.push_back(Excluded{
        .label = "Older working-state items",
        .detail =
            ::fmt::format("{} beyond the per-section cap (stored, not sent)", k.state_not_sent),
        .tokens = std::nullopt});
  if (k.artifacts != 0)
    out.push_back(
        Excluded{.label = "Artifact contents",
                 .detail = ::fmt::format("{}; the prompt lists names and ids, tools read the bytes",
                                         counted(k.artifacts, "artifact")),
                 .tokens = std::nullopt});
  if (k.compactions != 0)
    out.push_back(Excluded{.label = "Compactions",
                           .detail = ::fmt::format("{} so far this session", k.compactions),
                           .tokens = std::nullopt});
  return out;
}

}  // namespace

VOK_JSON_CODEC_FROM(ContextSource, kContextSource)
VOK_JSON_CODEC_FROM(ContextSection, records::kContextSection)
VOK_JSON_CODEC_FROM(Excluded, records::kExcluded)
VOK_JSON_CODEC_FROM(ContextView, records::kContextView)

std::string counted(std::uint64_t count, std::string_view noun) {
  // The plural is made by adding an "s", so the noun must be one that takes it. Zero counts as
  // plural: 0 gives "0 turns", 1 gives "1 turn".
  if (count == 1) return ::fmt::format("1 {}", noun);
  return ::fmt::format("{} {}s", count, noun);
}

// Copies the report's figures into the view and adds what the report alone does not hold: the
// kept-out rows and the next turn's size. `preview` changes only the source; the figures are read
// in the same way for both.
ContextView ContextView::build(const ContextReport& report, bool preview,
                               std::optional<std::uint32_t> next_turn, const KeptOut& kept_out) {
  ContextView view;
  view.source = preview ? ContextSource::Preview : ContextSource::LastRequest;
  view.step = report.step;
  view.total = report.total;
  view.budget = report.budget;
  view.included.reserve(kSections.size());
  // The member access in `s.tokens` binds tighter than `.*`, so the row's pointer is fetched first
  // and then applied to the report. Sections with no tokens are kept, which gives the view one
  // entry for each row of kSections.
  for (const SectionDef& s : kSections)
    view.included.push_back(ContextSection{.key = std::string(s.key),
                                           .label = std::string(s.label),
                                           .tokens = report.*s.tokens,
                                           .about = std::string(s.about)});
  view.tool_schemas = report.tool_schemas;
  view.loaded_actions = report.loaded_actions;
  view.compressed_rounds = report.compressed_rounds;
  view.excluded = excluded_of(report, kept_out);
  view.next_turn = next_turn;
  // The whole report is kept beside the figures taken from it, so the two must come from the same
  // request.
  view.report = report;
  return view;
}

// Builds the report from the view's own fields alone, so nothing has to be measured again to print
// it.
report::Report ContextView::to_report() const {
  using report::Tone;
  // Only a request that was sent names its step; a preview leaves the step out, although the view
  // still carries the number.
  report::Report r(
      ::fmt::format("Context \u00b7 {}", source == ContextSource::Preview
                                             ? std::string("next request (preview)")
                                             : ::fmt::format("last request (step {})", step)));
  // Column 1, the token counts, is set to the right. A section with 0 tokens keeps its row but in
  // the muted tone, so the table has the same rows for each request.
  report::Table table = report::Table::plain(2).align_right(1);
  for (const ContextSection& s : included)
    table.push(report::Row{.cells = {report::Cell(s.label), report::Cell(fmt::tokens(s.tokens))},
                           .tone = s.tokens == 0 ? Tone::Muted : Tone::Normal,
                           .command = std::nullopt});
  r.table(std::move(table))
      .meter("of the budget", total, budget)
      .field_toned("Tool schemas (extra)",
                   ::fmt::format("{} ({} loaded)", fmt::tokens(tool_schemas), loaded_actions),
                   Tone::Muted);
  // The test is whether a value is present, so a next turn of 0 tokens would still be printed.
  if (next_turn)
    r.say(Tone::Muted,
          ::fmt::format("next turn starts at about {} (preview)", fmt::tokens(*next_turn)));
  r.heading("Kept out of the request");
  // Only the label and the detail are printed. The token figure of each row reaches the reader
  // only through the data attached below.
  for (const Excluded& e : excluded) r.field(e.label, e.detail);
  r.with_data("context", *this);
  return r;
}

}  // namespace vok_turn::inspect
