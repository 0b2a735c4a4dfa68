// The result reports of automation runs: an automation adopted from an older task schedule
// reports each run's end into the conversation that schedule reported to.
//
// `prepare_report` runs inside the run's settlement: a completed or failed run whose frozen
// revision names a `report_to` conversation gets one pending report (store kind
// "automation_result_post", id = the run), never replaced. From the first step's named agent
// (else the automation's name), titled by the automation's name (80 characters at most before
// "…"), its text the run's output, and for a failed run also "Could not finish: " with the
// error ("The execution stopped" without one), after a blank line when there is output.
//
// `deliver_reports` posts the due reports (at most kReportBatch, the longest waiting first),
// once each (`post_once` keeps a repeated post out). A failed post counts an attempt, keeps the
// error and waits 5 s doubled per earlier attempt, at most 640 s; there is no limit on
// attempts. Store failures end the pass.
//
// JSON of a report: run, session, from, title, text, ok, state ("pending", "delivered"),
// attempts, retry_ms, error (null when none); all written, `error` may be missing, unknown
// keys skipped; also the array of the ten values. A report an earlier build gave up
// ("undeliverable") reads as pending and is retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::runs {

inline constexpr std::string_view kReportKind = "automation_result_post";
inline constexpr std::size_t kReportBatch = 100;
inline constexpr std::uint64_t kReportRetryMs = 5000;

enum class ReportState : std::uint8_t { pending, delivered };
VOK_JSON_CODEC(ReportState);

struct ReportDelivery {
  std::string run{};
  std::string session{};
  std::string from{};
  std::string title{};
  std::string text{};
  bool ok = false;
  ReportState state = ReportState::pending;
  std::uint32_t attempts = 0;
  std::uint64_t retry_ms = 0;
  std::optional<std::string> error{};

  friend bool operator==(const ReportDelivery&, const ReportDelivery&) = default;
};
VOK_JSON_CODEC(ReportDelivery);

// Stores the settled run's report when it has one due (see above).
Status prepare_report(vok_store::records::RecordTransaction& tx, const automation::Run& run);

// Posts the due reports (see above).
Status deliver_reports(core::Inner& core);

}  // namespace vok_orchestrate::runs
