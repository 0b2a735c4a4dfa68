// Run records and step executions: their codecs and store reads (see run.hpp,
// step_execution.hpp).
#include "vok_orchestrate/automation/run.hpp"

#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Loads and stores runs through the shared record helpers, and folds a schedule's paused flag and
// its last run into the one state to show for it. Callers load a run, change it and save it again
// within a transaction of their own.
constexpr auto kAutoStepPhase = json::vocabulary<StepPhase>({
    {"pending", StepPhase::pending},
    {"running", StepPhase::running},
    {"waiting_approval", StepPhase::waiting_approval},
    {"completed", StepPhase::completed},
    {"failed", StepPhase::failed},
    {"cancelled", StepPhase::cancelled},
});

}  // namespace

VOK_JSON_CODEC_FROM(StepPhase, kAutoStepPhase)
VOK_JSON_CODEC_FROM(StepExecution, records::kStepExecution)
VOK_JSON_CODEC_FROM(Run, records::kRun)

Result<Run> load_run(vok_store::records::RecordTransaction& tx, std::string_view id) {
  auto run = VOK_TRY(detail::get<Run>(tx, kRunKind, id));
  // A missing run is a refusal here, so callers get a run or an error and have no empty case to
  // handle.
  if (!run)
    return std::unexpected(OrchError::not_allowed("the automation execution is unavailable"));
  return std::move(*run);
}

Status save_run(vok_store::records::RecordTransaction& tx, Run& run, std::uint64_t now_ms) {
  // The caller's run is stamped too, before the write is tried; insert_run leaves the time as
  // given.
  run.updated_ms = now_ms;
  return detail::put(tx, kRunKind, run.id, run);
}

Status insert_run(vok_store::records::RecordTransaction& tx, const Run& run) {
  return detail::insert(tx, kRunKind, run.id, run);
}

schedule::ScheduleState schedule_state(const schedule::ScheduleRecord& schedule, const Run* last) {
  using schedule::ScheduleState;
  // A schedule that has not run yet shows only whether it is paused.
  if (last == nullptr) return schedule.paused ? ScheduleState::paused : ScheduleState::scheduled;
  // Work in progress comes before the paused flag: a schedule paused during a run still shows as
  // running or asking until that run ends.
  switch (last->phase) {
    case RunPhase::pending:
    case RunPhase::running:
      return ScheduleState::running;
    case RunPhase::waiting_approval:
      return ScheduleState::asking;
    default:
      break;
  }
  if (schedule.paused) return ScheduleState::paused;
  switch (last->phase) {
    case RunPhase::completed:
      return ScheduleState::succeeded;
    case RunPhase::cancelled:
      return ScheduleState::scheduled;
    // Takes in interrupted runs as well as failed ones.
    default:
      return ScheduleState::failed;
  }
}

}  // namespace vok_orchestrate::automation
