// `CoreSchedules`: the schedules role of the project orchestrator, over its core: the reads of
// the schedule table, the shown state of a schedule, the calendar snapshot, and the control
// operations (pause, resume, run now, remove).
#pragma once

#include <memory>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_orchestrate::project_roles {

// Keeps no schedule data of its own: its only field is the core handle, so a record returned by
// one call is a copy that a later pause, resume or removal can leave out of date.
class CoreSchedules final : public SchedulesRole {
 public:
  explicit CoreSchedules(core::Handle core) : core_(std::move(core)) {}

  std::vector<schedule::ScheduleRecord> schedules() override;
  std::optional<schedule::ScheduleRecord> schedule_record(std::string_view id) override;
  // The list and lookup reads return plain values with no error channel, so stored records that do
  // not read are reported through this separate call.
  std::vector<record::Unreadable> unreadable_schedules() override;
  // Takes the whole record, not an id. After a control operation, fetch the record again with
  // `schedule_record` before asking for its state.
  schedule::ScheduleState schedule_state(const schedule::ScheduleRecord& schedule) override;
  std::vector<record::TaskRecord> schedule_runs(std::string_view id, std::size_t limit) override;
  Result<schedule::CalendarSnapshot> calendar_snapshot(std::uint64_t from_ms,
                                                       std::uint64_t to_ms) override;
  schedule::Calendar calendar() override;

  std::vector<ScheduleFacts> list() override;
  Result<ScheduleFacts> unschedule(std::string_view schedule) override;
  Result<ScheduleFacts> stop(std::string_view schedule) override;
  Result<ScheduleFacts> pause(std::string_view schedule) override;
  Result<ScheduleFacts> resume(std::string_view schedule) override;
  Result<std::string> run_now(std::string_view schedule) override;
  Result<std::string> run_now_with_key(std::string_view schedule,
                                       std::string_view request) override;
  // Has three outcomes: an error when the lookup fails, an empty optional when it finds no
  // receipt, and the receipt itself. Callers must test both layers, and pass the same schedule and
  // request they gave `run_now_with_key`.
  Result<std::optional<schedule::ScheduleRunReceipt>> schedule_run_receipt(
      std::string_view schedule, std::string_view request) override;
  Result<AutomationRun> automation_run(std::string_view id) override;
  Status answer_automation_question(std::string_view run, std::string_view question,
                                    std::string_view digest, ApprovalDecision decision) override;

 private:
  core::Handle core_;
};

}  // namespace vok_orchestrate::project_roles
