// The result reports of automation runs (see reports.hpp).
#include "vok_orchestrate/runs/reports.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Run;
using automation::RunPhase;
using vok_store::records::RecordTransaction;

namespace {

// Two stored words decode to pending. The queries in deliver_reports match the stored word, not
// the decoded state, so that method has to search for both.
constexpr auto kRunsReportState = json::vocabulary<ReportState>({
    {"pending", ReportState::pending},
    {"delivered", ReportState::delivered},
    // An earlier build gave reports up under this word; read again, they are retried.
    {"undeliverable", ReportState::pending, json::alias},
});

// The names "state" and "retry_ms" also serve as query keys in deliver_reports, so a rename here
// must be made there too.
constexpr auto kRunsReport = json::record<ReportDelivery>(
    "struct ReportDelivery", json::field("run", &ReportDelivery::run),
    json::field("session", &ReportDelivery::session), json::field("from", &ReportDelivery::from),
    json::field("title", &ReportDelivery::title), json::field("text", &ReportDelivery::text),
    json::field("ok", &ReportDelivery::ok), json::field("state", &ReportDelivery::state),
    json::field("attempts", &ReportDelivery::attempts),
    json::field("retry_ms", &ReportDelivery::retry_ms),
    json::field("error", &ReportDelivery::error));

// Bounds the title alone; prepare_report stores the text at its full length.
constexpr std::size_t kReportTitleChars = 80;

std::string reports_from(const Run& run) {
  const auto& steps = run.revision.draft.steps;
  // The empty check must come first, since front() on an empty vector is undefined. A first step
  // that is no agent action, or whose target is not a named agent, falls through to the
  // automation's own name.
  if (!steps.empty())
    if (const auto* agent = std::get_if<automation::action::Agent>(&steps.front().action))
      if (const auto* named = std::get_if<spec::target::Agent>(&agent->target)) return named->name;
  return run.revision.draft.name;
}

// When the report of `attempts` failed attempts may be tried again.
std::uint64_t reports_retry_at(std::uint64_t now, std::uint32_t attempts) {
  // The wait doubles with each failure: attempt 1 gives k = 0 and one kReportRetryMs, attempt 4
  // gives k = 3 and eight of them, and from attempt 8 on it stays at 128. The test for zero keeps
  // the unsigned subtraction from wrapping round to a huge value.
  const std::uint32_t k = std::min<std::uint32_t>(7, attempts == 0 ? 0 : attempts - 1);
  return now + (kReportRetryMs << k);
}

// What one post came to, recorded on the report still pending.
Status reports_record(core::Inner& core, const std::string& run,
                      const std::optional<std::string>& failed) {
  // Reads the record again in its own transaction, because the copy that deliver_reports posted
  // from may be out of date by now.
  return core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Status {
    const auto stored = VOK_TRY(tx.get_record(kReportKind, run));
    if (!stored)
      return std::unexpected(OrchError::not_allowed("the result delivery is unavailable"));
    ReportDelivery report = VOK_TRY(json::from_value<ReportDelivery>(*stored));
    // A report already delivered counts as success and stays as it is, so a late failure cannot
    // make it pending again.
    if (report.state != ReportState::pending) return {};
    if (!failed) {
      report.state = ReportState::delivered;
      report.error.reset();
    } else {
      // The counter stops at its maximum; wrapping to 0 would bring back the shortest wait.
      if (report.attempts != std::numeric_limits<std::uint32_t>::max()) ++report.attempts;
      // Uses the count after the increment, so a first failure waits exactly one kReportRetryMs.
      report.retry_ms = reports_retry_at(run_now(core), report.attempts);
      report.error = failed;
    }
    VOK_TRY(tx.put_record(kReportKind, run, VOK_TRY(json::to_value(report))));
    return {};
  });
}

}  // namespace

VOK_JSON_CODEC_FROM(ReportState, kRunsReportState)
VOK_JSON_CODEC_FROM(ReportDelivery, kRunsReport)

Status prepare_report(RecordTransaction& tx, const Run& run) {
  const auto& legacy = run.revision.legacy;
  // A run without a conversation to report to is no error: the method succeeds and stores nothing.
  if (!legacy || !legacy->report_to) return {};
  if (run.phase != RunPhase::completed && run.phase != RunPhase::failed) return {};
  // The record is keyed by the run, so a second call for the same run leaves the first report
  // alone, along with its state and attempts.
  if (VOK_TRY(tx.get_record(kReportKind, run.id))) return {};
  const bool ok = run.phase == RunPhase::completed;
  std::string text = run.output.text;
  // A failed run keeps what it had written, with the reason after it: output "Draft" and error
  // "timeout" give "Draft", a blank line, then "Could not finish: timeout".
  if (!ok) {
    if (!text.empty()) text += "\n\n";
    text += "Could not finish: " + run.error.value_or("The execution stopped");
  }
  const ReportDelivery report{.run = run.id,
                              .session = *legacy->report_to,
                              .from = reports_from(run),
                              .title = clip(run.revision.draft.name, kReportTitleChars),
                              .text = std::move(text),
                              .ok = ok};
  VOK_TRY(tx.insert_record(kReportKind, run.id, VOK_TRY(json::to_value(report))));
  return {};
}

// Works in three stages: one transaction collects the due reports, the posts are made outside it,
// and reports_record then stores each outcome in a transaction of its own.
Status deliver_reports(core::Inner& core) {
  const auto due = VOK_TRY(core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) -> Result<std::vector<ReportDelivery>> {
        std::vector<ReportDelivery> out;
        const std::uint64_t now = run_now(core);
        for (const std::string_view state : {"pending", "undeliverable"})
          for (const json::Value& value : VOK_TRY(tx.queries().matching_due(
                   kReportKind, "state", state, "retry_ms", now, kReportBatch)))
            out.push_back(VOK_TRY(json::from_value<ReportDelivery>(value)));
        // The longest waiting first, ties by run.
        std::ranges::sort(out, [](const ReportDelivery& a, const ReportDelivery& b) {
          return std::tie(a.retry_ms, a.run) < std::tie(b.retry_ms, b.run);
        });
        // Each of the two queries has its own limit of kReportBatch, so together they can exceed
        // one batch; cutting after the sort keeps the longest waiting.
        if (out.size() > kReportBatch) out.resize(kReportBatch);
        return out;
      }));
  for (const ReportDelivery& report : due) {
    auto post =
        vok_runtime::session::Post::create(report.from, report.title, report.text, report.ok);
    post.work = report.run;
    const auto posted = vok_runtime::session::post_once(*core.engine(), report.session, post);
    std::optional<std::string> failed;
    // A failed post is kept as text and not returned, so one unreachable conversation does not
    // hold up the reports after it.
    if (!posted) failed = posted.error().message();
    // An outcome that cannot be stored ends the pass with that error, before the event is sent;
    // the remaining reports wait for a later pass.
    VOK_TRY(reports_record(core, report.run, failed));
    // The chat's pages hear of the result as they hear of a task schedule's.
    if (posted && posted->is_new && posted->stored)
      core.events().emit(event::kind::Posted{report.session, "", std::move(*posted->stored)});
    if (failed)
      vok_os::log::warn(kRunsTarget,
                        "could not deliver the automation result into its conversation",
                        {{"run", report.run}, {"error", *failed}});
  }
  return {};
}

}  // namespace vok_orchestrate::runs
