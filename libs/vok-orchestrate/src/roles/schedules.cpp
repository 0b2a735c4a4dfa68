// The project orchestrator's schedules role (see schedules.hpp).
#include "vok_orchestrate/roles/schedules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::project_roles {

namespace {

// The label of the next run is worked out against the `calendar` passed in, so the facts are a
// snapshot and do not follow later changes of the record or the clock.
ScheduleFacts facts_of(const schedule::ScheduleRecord& r, const schedule::Calendar& calendar) {
  return ScheduleFacts{.id = r.id,
                       .agent = r.agent,
                       .objective = r.task.objective,
                       .says = r.says,
                       .next_label = r.next_label(calendar),
                       .own_agent = r.own_agent};
}

}  // namespace

std::vector<schedule::ScheduleRecord> CoreSchedules::schedules() {
  return core_->schedule_table().in_control_order();
}

std::optional<schedule::ScheduleRecord> CoreSchedules::schedule_record(std::string_view id) {
  return core_->schedule_table().get(id);
}

std::vector<record::Unreadable> CoreSchedules::unreadable_schedules() {
  return core_->schedule_table().unreadable();
}

// The state is asked for the record as the caller holds it; this method does not read the table
// again, so an old copy is judged as it stands.
schedule::ScheduleState CoreSchedules::schedule_state(const schedule::ScheduleRecord& r) {
  return scheduling::schedule_state(*core_, r);
}

std::vector<record::TaskRecord> CoreSchedules::schedule_runs(std::string_view id,
                                                             std::size_t limit) {
  std::vector<record::TaskRecord> out;
  // Nothing can be answered for a zero limit, so the walk over the live tasks is spared.
  if (limit == 0) return out;
  // Copies each matching task before the limit is applied: with 40 matches and a limit of 5, all
  // 40 are handed to `record::schedule_runs`, which gets the limit. Stopping the walk at 5 would
  // make the answer depend on the table's order.
  core_->live().each_task([&](const record::TaskRecord& t) {
    if (t.schedule == id) out.push_back(t);
  });
  return record::schedule_runs(std::move(out), id, limit);
}

Result<schedule::CalendarSnapshot> CoreSchedules::calendar_snapshot(std::uint64_t from_ms,
                                                                    std::uint64_t to_ms) {
  // Reads through the store, unlike the listings above, which ask the schedule table. The range is
  // passed on as given, with no check here that `from_ms` comes before `to_ms`.
  return schedule::calendar_snapshot(core_->store(), core_->project(), from_ms, to_ms);
}

schedule::Calendar CoreSchedules::calendar() {
  return core_->schedule_table().calendar();
}

std::vector<ScheduleFacts> CoreSchedules::list() {
  // Taken once for the whole list, so all labels are worked out against the same `now_ms`; a
  // calendar per record could let the time move between two entries.
  const schedule::Calendar calendar = core_->schedule_table().calendar();
  std::vector<ScheduleFacts> out;
  for (const schedule::ScheduleRecord& r : schedules()) out.push_back(facts_of(r, calendar));
  return out;
}

Result<ScheduleFacts> CoreSchedules::unschedule(std::string_view schedule) {
  // The facts are built from the record the control call hands back, so they need no lookup of an
  // id that was just removed. On a refusal `VOK_TRY` returns first and no facts are made.
  const auto removed = VOK_TRY(scheduling::unschedule(*core_, schedule));
  return facts_of(removed, core_->schedule_table().calendar());
}

Result<ScheduleFacts> CoreSchedules::stop(std::string_view schedule) {
  const auto removed = VOK_TRY(scheduling::stop_schedule(*core_, schedule));
  return facts_of(removed, core_->schedule_table().calendar());
}

Result<ScheduleFacts> CoreSchedules::pause(std::string_view schedule) {
  // As with removal, the answer describes the record after the change, with a calendar taken after
  // it too.
  const auto paused = VOK_TRY(scheduling::pause_schedule(*core_, schedule));
  return facts_of(paused, core_->schedule_table().calendar());
}

Result<ScheduleFacts> CoreSchedules::resume(std::string_view schedule) {
  const auto resumed = VOK_TRY(scheduling::resume_schedule(*core_, schedule));
  return facts_of(resumed, core_->schedule_table().calendar());
}

Result<std::string> CoreSchedules::run_now(std::string_view schedule) {
  return scheduling::run_schedule_now(*core_, schedule);
}

Result<std::string> CoreSchedules::run_now_with_key(std::string_view schedule,
                                                    std::string_view request) {
  // The key is copied into a string of its own. An empty `request` is still passed on as a key
  // here, not turned into the keyless call of `run_now`.
  return scheduling::run_schedule_now(*core_, schedule, std::string(request));
}

// Two layers of answer: the `Result` carries a failure, the optional lets a receipt be absent
// without that being an error.
Result<std::optional<schedule::ScheduleRunReceipt>> CoreSchedules::schedule_run_receipt(
    std::string_view schedule, std::string_view request) {
  return scheduling::schedule_run_receipt(*core_, schedule, request);
}

Result<AutomationRun> CoreSchedules::automation_run(std::string_view id) {
  const auto run = VOK_TRY(runs::stored_run(*core_, id));
  // A run of another project is refused with the same message as an unknown id, so the answer does
  // not tell the two apart.
  if (!run || run->project != core_->project())
    return std::unexpected(OrchError::not_allowed(fmt::format("no automation execution `{}`", id)));
  return AutomationRun{.id = run->id, .work = run->work, .conversation = run->conversation};
}

Status CoreSchedules::answer_automation_question(std::string_view run, std::string_view question,
                                                 std::string_view digest,
                                                 ApprovalDecision decision) {
  // The success value of `answer_question` is dropped; the caller learns that the answer was
  // taken, or the error that stopped it.
  VOK_TRY(runs::answer_question(*core_, run, question, digest, decision));
  return {};
}

}  // namespace vok_orchestrate::project_roles
