// The schedules' timer, tick, occurrence start, manual run and the end of a scheduled task
// (see tick.hpp).
#include "vok_orchestrate/scheduling/tick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <thread>

#include "vok_core/ids.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/reports.hpp"
#include "vok_orchestrate/runs/scheduled.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_orchestrate/scheduling/prune.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::scheduling {

namespace {

using schedule::ScheduleRecord;
using vok_store::records::RecordTransaction;

constexpr std::string_view kTickTarget = "vok_orchestrate::orchestrator";

std::uint64_t tick_now(const schedule::Calendar& calendar) {
  return calendar.now_ms > 0 ? static_cast<std::uint64_t>(calendar.now_ms) : 0;
}

std::uint64_t lateness(std::uint64_t slot, std::uint64_t now) {
  return now > slot ? now - slot : 0;
}

std::string label_at(const ScheduleRecord& r, std::uint64_t ms,
                     const schedule::Calendar& calendar) {
  return r.when.label(static_cast<std::int64_t>(ms), calendar);
}

// "This is the run scheduled for {label}[ ({tz})].[ It starts late, at {now}: nothing ran at
// that time.]"
std::string run_note(const ScheduleRecord& r, std::uint64_t slot,
                     const schedule::Calendar& calendar) {
  const std::uint64_t now = tick_now(calendar);
  const std::string label = label_at(r, slot, calendar);
  std::string note = "This is the run scheduled for " + label;
  const bool ends_alpha =
      !label.empty() && std::isalpha(static_cast<unsigned char>(label.back())) != 0;
  if (r.when.tz && !ends_alpha) note += " (" + *r.when.tz + ")";
  note += ".";
  if (lateness(slot, now) > admission::kLatenessMs)
    note += " It starts late, at " + label_at(r, now, calendar) + ": nothing ran at that time.";
  return note;
}

// What the live table holds of a schedule's tasks, for one due occurrence.
struct Seen {
  std::optional<record::TaskRecord> prev;
  std::size_t running = 0;
  std::optional<std::string> existing;
};

Seen seen_tasks(const core::Inner& core, const ScheduleRecord& r, std::uint64_t slot) {
  Seen seen;
  core.live().each_task([&](const record::TaskRecord& t) {
    if (r.last_task && t.id == *r.last_task) seen.prev = t;
    if (t.schedule != r.id) return;
    if (!record::is_finished(t.state)) ++seen.running;
    if (t.slot == slot) seen.existing = t.id;
  });
  return seen;
}

// The previous execution's outcome, counted once: a failure raises `failures`, a done or
// cancelled one clears it.
void count_previous(ScheduleRecord& c, const std::optional<record::TaskRecord>& prev) {
  if (!prev || !record::is_finished(prev->state) || c.counted == prev->id) return;
  c.counted = prev->id;
  c.failures = prev->state == record::TaskState::Failed ? c.failures + 1 : 0;
}

void advance_and_keep(core::Inner& core, ScheduleRecord& c, std::uint64_t slot,
                      const schedule::Calendar& calendar) {
  c.advance(slot, tick_now(calendar), calendar);
  keep_schedule(core, c);
}

// An admission that failed: tried again after a delay that doubles, the third failure in a
// row pauses the schedule (no note is posted and no event is sent for that pause).
void record_admission_failure(core::Inner& core, ScheduleRecord& c, std::uint64_t slot,
                              const OrchError& error, const schedule::Calendar& calendar) {
  vok_os::log::warn(kTickTarget, "a scheduled run could not start",
                    {{"schedule", c.id}, {"error", error.message()}});
  const std::uint64_t now = tick_now(calendar);
  c.admission_slot_ms = slot;
  c.admission_error = error.message();
  const std::uint32_t n = c.admission_failures == std::numeric_limits<std::uint32_t>::max()
                              ? c.admission_failures
                              : c.admission_failures + 1;
  c.admission_failures = n;
  const std::uint64_t delay = kAdmissionRetryMs << std::min<std::uint32_t>(n - 1, 6);
  c.admission_retry_ms = now > std::numeric_limits<std::uint64_t>::max() - delay
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now + delay;
  if (n >= 3) {
    c.paused = true;
    c.next_ms.reset();
  }
  keep_schedule(core, c);
}

void handle_task_occurrence(core::Inner& core, ScheduleRecord c,
                            const schedule::Calendar& calendar) {
  const std::uint64_t now = tick_now(calendar);
  const std::uint64_t slot = *c.next_ms;
  if (!core.schedule_table().get(c.id)) return;  // removed since the read
  const Seen seen = seen_tasks(core, c, slot);
  count_previous(c, seen.prev);
  if (seen.existing) {
    if (c.runs != std::numeric_limits<std::uint32_t>::max()) ++c.runs;
    c.last_ms = slot;
    c.last_task = seen.existing;
    advance_and_keep(core, c, slot, calendar);
    return;
  }
  if (c.failures > 2) {
    pause_failing(core, c);
    keep_schedule(core, c);
    return;
  }
  if (c.if_missed == schedule::IfMissed::skip && lateness(slot, now) > admission::kLatenessMs) {
    if (c.missed != std::numeric_limits<std::uint32_t>::max()) ++c.missed;
    if (c.when.once)
      note(core, c,
           fmt::format("Did not run: nothing was running at {}, and this schedule lets a missed "
                       "run go.",
                       label_at(c, slot, calendar)));
    advance_and_keep(core, c, slot, calendar);
    return;
  }
  if (seen.running == 0 || (seen.running == 1 && c.overlap)) {
    ScheduleRecord copy = c;
    // A refusal of a schedule changed since this tick read it (paused, say) is recorded too:
    // the save of this older copy is then refused, and the stored schedule stays as it is.
    auto started = start_run(core, copy, slot, calendar, true);
    if (!started) record_admission_failure(core, c, slot, started.error(), calendar);
    return;
  }
  if (c.skipped != std::numeric_limits<std::uint32_t>::max()) ++c.skipped;
  advance_and_keep(core, c, slot, calendar);
}

// Whether the task an occurrence's admission made just now, claimed by this core, starts as
// the person's "/task" does: with the lease its entry keeps and no store work. Not when its
// agent is paused, gone or absent from the core since the admission read it: then
// `general::execute_work` answers as it always has (its checks read the stored agent).
bool startable_at_once(const core::Inner& core, std::string_view agent) {
  const auto state = core.agents().agent_state(agent);
  return state && *state != record::AgentState::Suspended &&
         *state != record::AgentState::Terminated;
}

// An automation's due occurrence admitted and its run started.
void dispatch_automation(core::Inner& core, const std::string& schedule, std::uint64_t now) {
  auto admitted = runs::dispatch_due(core, schedule, now);
  if (!admitted) {
    vok_os::log::error(kTickTarget, "could not admit scheduled automation",
                       {{"schedule", schedule}, {"error", admitted.error().message()}});
    return;
  }
  if (!*admitted) return;
  if (auto started = runs::execute_run(core, (*admitted)->id); !started)
    vok_os::log::error(kTickTarget, "could not dispatch admitted automation",
                       {{"run", (*admitted)->id}, {"error", started.error().message()}});
}

}  // namespace

core::Sweeper spawn_timer(const core::Handle& core, std::chrono::nanoseconds period) {
  vok_os::sync::CancelToken stop;
  std::weak_ptr<core::Inner> weak = core;
  std::thread thread([stop, weak = std::move(weak), period] {
    do {
      core::Handle strong = weak.lock();
      if (!strong) return;  // the orchestrator is gone
      tick_schedules(*strong, strong->schedule_table().calendar(), stop);
    } while (!stop.sleep_for(period));
  });
  return core::Sweeper(std::move(stop), std::move(thread));
}

void tick_schedules(core::Inner& core, const schedule::Calendar& calendar,
                    const vok_os::sync::CancelToken& stop) {
  if (auto delivered = runs::deliver_reports(core); !delivered)
    vok_os::log::error(kTickTarget, "could not recover pending automation result deliveries",
                       {{"error", delivered.error().message()}});
  // The stored texts; the table reads again only those that changed since it last read them.
  auto texts = core.store().record_texts().list(schedule::kScheduleKind, core.project());
  if (!texts) {
    vok_os::log::error(kTickTarget, "could not read schedules before dispatch",
                       {{"error", texts.error().message()}});
    return;
  }
  // One schedule that does not read holds every dispatch of the project back while it stays
  // stored; the table keeps what it held.
  if (const auto unreadable = core.schedule_table().refresh(std::move(*texts));
      !unreadable.empty()) {
    vok_os::log::error(kTickTarget, "could not read schedules before dispatch",
                       {{"error", unreadable.front().error}});
    return;
  }
  for (ScheduleRecord& c : core.schedule_table().due(tick_now(calendar))) {
    // A stop leaves the occurrences not begun due, as a kill would: the next start runs them.
    if (stop.cancelled()) return;
    if (c.automation()) {
      dispatch_automation(core, c.id, tick_now(calendar));
      continue;
    }
    handle_task_occurrence(core, std::move(c), calendar);
  }
}

Result<std::string> start_run(core::Inner& core, ScheduleRecord& c, std::uint64_t slot,
                              const schedule::Calendar& calendar, bool timer,
                              std::optional<std::string> client) {
  const std::uint64_t now = tick_now(calendar);
  spec::TaskSpec spec = c.task;
  const std::string note_text = run_note(c, slot, calendar);
  const std::string_view context = vok_core::text::trim_white_space(spec.context);
  spec.context = context.empty() ? note_text : note_text + "\n" + std::string(context);
  spec.max_attempts =
      c.retries == std::numeric_limits<std::uint32_t>::max() ? c.retries : c.retries + 1;
  spec.retry_delay_ms = kScheduledRetryDelayMs;
  // Admitted work answers in its own conversation; the run's result and the schedule's notes
  // go to `report_to`, which the occurrence carries past the admission's check.
  spec.report_to.reset();
  std::string request;
  if (client)
    request = VOK_TRY(schedule::manual_receipt_id(core.project(), c.id, *client));
  else if (timer)
    request = fmt::format("{}/{}", c.id, slot);
  else
    request = c.id + "/" + vok_core::ids::random_uuid();
  const admission::ScheduleOccurrence occurrence{.schedule = c.id,
                                                 .slot = slot,
                                                 .now = now,
                                                 .timer = timer,
                                                 .calendar = calendar,
                                                 .version = c.version,
                                                 .failures = c.failures,
                                                 .counted = c.counted,
                                                 .client_key = client,
                                                 .report_to = c.task.report_to};
  admission::OccurrenceAdmission admitted = VOK_TRY(admission::try_admit_occurrence(
      core, admission::WorkTarget(admission::target::Agent{c.agent}), spec, request, occurrence));
  if (!admitted.receipt)
    return std::unexpected(OrchError::not_allowed("this work is busy; wait for its answer"));
  const admission::WorkReceipt& receipt = *admitted.receipt;
  if (!receipt.task)
    return std::unexpected(OrchError::not_allowed("the scheduled execution has no agent task"));
  // A task another process admitted for this occurrence is that process's to run.
  if (const auto task = core.tasks().task(*receipt.task)) {
    if (admitted.schedule && startable_at_once(core, task->owner))
      VOK_TRY(core.runs().start(task->id));
    else
      VOK_TRY(general::execute_work(core, receipt.id));
  }
  VOK_TRY(take_started_run(core, c));
  return *receipt.task;
}

Status take_started_run(core::Inner& core, ScheduleRecord& c) {
  {
    // Read and put under the table's section, as a change is: a change or removal made here
    // meanwhile is ordered with this reading, never put over by an older copy.
    auto section = core.schedule_table().lock();
    auto stored = VOK_TRY(core.store().records().transact(
        core.project(), [&](RecordTransaction& tx) -> Result<std::optional<ScheduleRecord>> {
          return schedule::read_schedule(tx, c.id);
        }));
    if (!stored)
      return std::unexpected(OrchError::not_allowed("the schedule was removed after admission"));
    section.put(*stored);
    c = std::move(*stored);
  }
  prune_runs(core, c.id);
  return {};
}

Result<std::optional<schedule::ScheduleRunReceipt>> schedule_run_receipt(const core::Inner& core,
                                                                         std::string_view id,
                                                                         std::string_view request) {
  return core.store().records().transact(
      core.project(),
      [&](RecordTransaction& tx) -> Result<std::optional<schedule::ScheduleRunReceipt>> {
        return schedule::read_receipt(tx, id, request);
      });
}

Result<std::string> run_schedule_now(core::Inner& core, std::string_view id,
                                     std::optional<std::string> request) {
  if (request)
    if (auto ran = VOK_TRY(schedule_run_receipt(core, id, *request))) return ran->execution;
  auto found = VOK_TRY(core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) -> Result<std::optional<ScheduleRecord>> {
        return schedule::read_schedule(tx, id);
      }));
  return run_read_schedule(core, id, std::move(found), std::move(request));
}

Result<std::string> run_read_schedule(core::Inner& core, std::string_view id,
                                      std::optional<ScheduleRecord> found,
                                      std::optional<std::string> request) {
  // The same request may have been admitted while the schedule was read: a repeat that came
  // while the first was under way answers the first run rather than refusing.
  if (request && (!found || !found->automation()))
    if (auto ran = VOK_TRY(schedule_run_receipt(core, id, *request))) return ran->execution;
  if (!found) return std::unexpected(no_schedule(core, id));
  if (found->automation()) {
    // A run of the automation under this request's own identity, started here.
    const std::string key = request ? *request : vok_core::ids::random_uuid();
    const automation::Run run = VOK_TRY(runs::admit_by_hand(core, id, key));
    VOK_TRY(runs::execute_run(core, run.id));
    return run.id;
  }
  std::size_t running = 0;
  core.live().each_task([&](const record::TaskRecord& t) {
    if (t.schedule == id && !record::is_finished(t.state)) ++running;
  });
  if (running > 1 || (running == 1 && !found->overlap))
    return std::unexpected(OrchError::not_allowed("a run is still under way; wait for it to end"));
  const schedule::Calendar calendar = core.schedule_table().calendar();
  return start_run(core, *found, tick_now(calendar), calendar, false, std::move(request));
}

void run_ended(core::Inner& core, const record::TaskRecord& task) {
  if (!task.schedule) return;
  std::lock_guard held(*core.owners().schedule_lock());
  auto found = core.schedule_table().get(*task.schedule);
  if (!found || found->last_task != task.id) return;
  ScheduleRecord r = std::move(*found);
  if (r.counted != task.id) {
    r.counted = task.id;
    if (task.state == record::TaskState::Failed)
      ++r.failures;
    else if (task.state == record::TaskState::Done)
      r.failures = 0;
  }
  if (r.failures > 2 && !r.paused && r.next_ms) pause_failing(core, r);
  keep_schedule(core, r);
}

}  // namespace vok_orchestrate::scheduling
