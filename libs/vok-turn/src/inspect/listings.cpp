// Conversation and project summaries and the sessions report (see listings.hpp).
#include "vok_turn/inspect/listings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/listing_records.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {

namespace {

namespace json = vok_core::json;

// The most rows the sessions report prints. The data attached to the report is not cut: with 23
// sessions the table has 20 rows, a line says "3 more", and the data holds all 23.
constexpr std::size_t kRowsShown = 20;

}  // namespace

VOK_JSON_CODEC_FROM(SessionSummary, records::kSessionSummary)
VOK_JSON_CODEC_FROM(ProjectSummary, records::kProjectSummary)

SessionSummary SessionSummary::of(const vok_runtime::session::SessionRecord& record,
                                  std::string project_name, bool current) {
  // The record knows its project only by id, so the caller supplies the name, and also says
  // whether this is the current session. Participants are left unset here. The token total is
  // prompt plus completion.
  return SessionSummary{.participants = std::nullopt,
                        .id = record.id.str(),
                        .short_id = std::string(record.id.short_form()),
                        .title = record.title,
                        .project = record.project.str(),
                        .project_name = std::move(project_name),
                        .created_at = record.created_at,
                        .updated_at = record.updated_at,
                        .turns = record.turn_count,
                        .tokens = record.usage.prompt_tokens + record.usage.completion_tokens,
                        .current = current};
}

ProjectSummary ProjectSummary::of(const vok_core::Project& project, bool current) {
  return ProjectSummary{.id = project.id.str(),
                        .name = project.name,
                        .target = project.target,
                        .current = current,
                        .workspace = project.workspace};
}

// Sorts in place by the time of the last update, latest first. The sort is stable, so sessions
// with the same time keep the order they came in.
void newest_first(std::vector<SessionSummary>& summaries) {
  std::ranges::stable_sort(summaries, [](const SessionSummary& a, const SessionSummary& b) {
    // Seconds are compared first and nanoseconds decide between equal seconds: (100, 5) comes
    // before (100, 3), and both before (99, 900). The comparison must stay strict, since a sort
    // may not be given an order in which an element precedes its equal.
    return std::pair(a.updated_at.unix_seconds, a.updated_at.nanos) >
           std::pair(b.updated_at.unix_seconds, b.updated_at.nanos);
  });
}

// The clock is read once here, so the ages in all rows are measured from the same moment.
report::Report sessions_report(std::span<const SessionSummary> summaries) {
  return sessions_report(summaries, vok_core::time::DateTime::now());
}

// Prints the summaries in the order given and does not sort them; a caller that wants the latest
// on top runs newest_first before this.
report::Report sessions_report(std::span<const SessionSummary> summaries,
                               const vok_core::time::DateTime& now) {
  using report::Cell;
  using report::Tone;
  report::Report r;
  // An empty list ends here, so that report has neither the resume action nor the "sessions" data.
  if (summaries.empty()) return std::move(r).say(Tone::Muted, "No sessions yet.");
  report::Table table = report::Table::plain(4);
  // Both bounds are needed: the first stops at the end of a short list, the second at the cap.
  for (std::size_t i = 0; i < summaries.size() && i < kRowsShown; ++i) {
    const SessionSummary& s = summaries[i];
    const bool untitled = s.title.empty();
    // The id in the second column is the same short form the row's command uses, so what the
    // person reads is what /resume receives. The first column holds a mark for the current session
    // and a blank for the others, which keeps the columns in line.
    table.push(report::Row{
        .cells = {Cell(s.current ? "\u203a" : " ", Tone::Accent), Cell(s.short_id, Tone::Accent),
                  Cell(untitled ? "(empty)" : fmt::clip(s.title, 50),
                       untitled ? Tone::Muted : Tone::Normal),
                  Cell(::fmt::format("{} {} \u00b7 {}", s.turns, s.turns == 1 ? "turn" : "turns",
                                     fmt::ago(s.updated_at, now)),
                       Tone::Muted)},
        .tone = Tone::Normal,
        .command = ::fmt::format("/resume {}", s.short_id)});
  }
  r.table(std::move(table));
  // The test also guards the subtraction, which is unsigned and would wrap with fewer than 20
  // sessions.
  if (summaries.size() > kRowsShown)
    r.say(Tone::Muted, ::fmt::format("\u2026 {} more", summaries.size() - kRowsShown));
  r.action("switch to a session", "/resume <id>");
  // The span does not own its elements, so they are copied into a vector that the report can keep.
  r.with_data("sessions", std::vector<SessionSummary>(summaries.begin(), summaries.end()));
  return r;
}

}  // namespace vok_turn::inspect
