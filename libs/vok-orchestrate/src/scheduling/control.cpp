// The schedules' control operations and their shared upkeep (see control.hpp).
#include "vok_orchestrate/scheduling/control.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/event/event_kind.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::scheduling {

namespace {

using vok_store::records::RecordTransaction;

// Carries out the operations on schedules, from creation to removal, and the upkeep around their
// runs. Edits, pauses and resumes share change_path; as in keep_schedule and drop_schedule, the
// store changes first and the in-memory table follows only on success. Where several locks are
// held, the order is the owners' schedule lock, the table's commit order, then the live state.
// Events of a change go out after the state is let go, and a waiting retry is cancelled once the
// change is through.
constexpr std::string_view kScheduleTarget = "vok_orchestrate::orchestrator";
// The most characters of the objective a "scheduled" event carries.
constexpr std::size_t kEventObjective = 300;

std::string trimmed(std::string_view text) {
  return std::string(vok_core::text::trim_white_space(text));
}

schedule::Calendar calendar_of(const core::Inner& core) {
  return core.schedule_table().calendar();
}

// A clock before the epoch counts as 0, since a negative value would become a huge one when made
// unsigned.
std::uint64_t now_of(const schedule::Calendar& calendar) {
  return calendar.now_ms > 0 ? static_cast<std::uint64_t>(calendar.now_ms) : 0;
}

void emit_changed(core::Inner& core, const ScheduleRecord& r) {
  core.events().emit(event::kind::ScheduleChanged{r.id, r.agent, r.says, r.paused});
}

std::optional<std::uint64_t> first_after(const schedule::When& rule, std::uint64_t after,
                                         const schedule::Calendar& calendar) {
  const auto t = rule.next_after(static_cast<std::int64_t>(after), calendar);
  if (!t || *t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*t);
}

// The shared change path: one transaction that reads the record, refuses an automation's,
// applies `change` and writes it with `version` raised; the table and the event follow.
Result<ScheduleRecord> change_path(core::Inner& core, std::string_view id,
                                   const std::function<Status(ScheduleRecord&)>& change) {
  std::lock_guard held(*core.owners().schedule_lock());
  // The message lists the ids in the table, so it is made up front, before the table's lock is
  // taken, and is only handed out inside the transaction.
  const OrchError missing = no_schedule(core, id);
  // The table's commit order, then the state, held across the transaction and the table's
  // update; the event goes out once the state is let go, still in the commit order.
  const auto order = core.schedule_table().lock();
  std::optional<ScheduleRecord> written;
  VOK_TRY(core.live().commit([&](core::LiveTable::Mirror& mirror) -> Status {
    written = VOK_TRY(core.store().records().transact(
        core.project(), [&](RecordTransaction& tx) -> Result<ScheduleRecord> {
          auto stored = VOK_TRY(schedule::read_schedule(tx, id));
          if (!stored) return std::unexpected(missing);
          if (stored->target)
            return std::unexpected(
                OrchError::not_allowed("edit this schedule through its automation"));
          // The change works on the record just read from the store, not on the table's copy. If
          // it refuses, the error leaves before the write, and fields it has already altered are
          // lost with this local record.
          VOK_TRY(change(*stored));
          ScheduleRecord out = VOK_TRY(schedule::raised(std::move(*stored)));
          VOK_TRY(tx.put_record(schedule::kScheduleKind, out.id,
                                VOK_TRY(vok_core::json::to_value(out))));
          return out;
        }));
    // The table must get the written record with its raised version: a copy with the old version
    // would be refused at the next save.
    mirror.put_schedule(*written);
    return {};
  }));
  emit_changed(core, *written);
  return std::move(*written);
}

}  // namespace

OrchError no_schedule(const core::Inner& core, std::string_view id) {
  const std::vector<std::string> ids = core.schedule_table().ids();
  if (ids.empty())
    return OrchError::not_allowed(fmt::format("no schedule `{}`; nothing is scheduled", id));
  return OrchError::not_allowed(
      fmt::format("no schedule `{}`; the schedules are {}", id, fmt::join(ids, ", ")));
}

// The rule, the agent and the task are checked before the lock is taken, so a refused request
// leaves no trace. Only a record with a run still to come reaches the store, then the table, then
// the event.
Result<ScheduleRecord> schedule_with(core::Inner& core, std::string_view agent, spec::TaskSpec task,
                                     const schedule::When& when, const ScheduleChange& change) {
  const schedule::Calendar calendar = calendar_of(core);
  auto rule = when.normalized(calendar);
  if (!rule) return std::unexpected(OrchError::not_allowed(std::move(rule).error()));
  const auto found = core.agents().agent(agent);
  if (!found) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
  if (core.agents().agent_state(agent) == record::AgentState::Terminated)
    return std::unexpected(OrchError(OrchError::Terminated{std::string(agent)}));
  // Only the test uses the trimmed text; the objective is stored as given, whereas change_schedule
  // stores it trimmed.
  if (trimmed(task.objective).empty())
    return std::unexpected(OrchError::not_allowed("a task needs an objective"));
  if (!task.images.empty())
    return std::unexpected(OrchError::not_allowed("a schedule cannot carry pictures"));
  ScheduleRecord made = ScheduleRecord::create(core.project(), std::string(agent), std::move(task),
                                               std::move(*rule), calendar);
  // A rule for a single time that already lies behind yields no next run, and storing it would
  // leave a schedule that never starts.
  if (!made.next_ms)
    return std::unexpected(
        OrchError::not_allowed(fmt::format("{} has passed; give a time still to come", made.says)));
  if (change.if_missed) made.if_missed = *change.if_missed;
  if (change.overlap) made.overlap = *change.overlap;
  // Too large a number of retries is lowered to the maximum and not refused.
  if (change.retries) made.retries = std::min(*change.retries, schedule::kMaxRetries);

  std::lock_guard held(*core.owners().schedule_lock());
  ScheduleRecord stored = VOK_TRY(core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) -> Result<ScheduleRecord> {
        return schedule::insert_schedule(tx, made);
      }));
  // From here on only `stored` counts, since insert_schedule may have given the record another id
  // than the one in `made`.
  core.schedule_table().put(stored);
  core.events().emit(event::kind::Scheduled{
      stored.id, stored.agent, clip(stored.task.objective, kEventObjective), stored.says});
  return stored;
}

Result<ScheduleRecord> change_schedule(core::Inner& core, std::string_view id,
                                       ScheduleChange change) {
  const schedule::Calendar calendar = calendar_of(core);
  // The rule is normalized before change_path, so a bad one is refused without a lock or a
  // transaction.
  if (change.when) {
    auto rule = change.when->normalized(calendar);
    if (!rule) return std::unexpected(OrchError::not_allowed(std::move(rule).error()));
    change.when = std::move(*rule);
  }
  return change_path(core, id, [&](ScheduleRecord& r) -> Status {
    if (change.objective) {
      std::string objective = trimmed(*change.objective);
      if (objective.empty())
        return std::unexpected(OrchError::not_allowed("a task needs an objective"));
      r.task.objective = std::move(objective);
    }
    // Unlike the objective, the context may be blank, which empties it.
    if (change.context) r.task.context = trimmed(*change.context);
    if (change.when) {
      schedule::When rule = *change.when;
      // A new time without a zone stays in the zone the schedule already had; the system's zone is
      // used only if it had none. A schedule for 9:00 in one zone that is changed to 10:00 thus
      // does not jump to another.
      if (!rule.tz && !rule.every_minutes) {
        if (r.when.tz)
          rule.tz = r.when.tz;
        else if (auto zone = vok_core::schedule::system_zone(calendar))
          rule.tz = std::move(*zone);
      }
      // This is worked out for a paused schedule too, so that a time already past is refused now
      // and not at the resume.
      const auto next = first_after(rule, now_of(calendar), calendar);
      if (!next)
        return std::unexpected(OrchError::not_allowed(
            fmt::format("{} has passed; give a time still to come", rule.describe())));
      r.says = rule.describe();
      r.when = std::move(rule);
      // The admission fields belong to a slot of the old rule. If the slot stayed, resume_schedule
      // would make it the next run in spite of the new rule.
      r.admission_slot_ms.reset();
      r.admission_error.reset();
      r.admission_retry_ms.reset();
      r.admission_failures = 0;
      // A paused schedule keeps no next run; resume_schedule derives it from the rule stored here.
      if (!r.paused) r.next_ms = next;
    }
    if (change.if_missed) r.if_missed = *change.if_missed;
    if (change.overlap) r.overlap = *change.overlap;
    if (change.retries) r.retries = std::min(*change.retries, schedule::kMaxRetries);
    return {};
  });
}

Result<ScheduleRecord> pause_schedule(core::Inner& core, std::string_view id) {
  ScheduleRecord paused = VOK_TRY(change_path(core, id, [](ScheduleRecord& r) -> Status {
    r.paused = true;
    r.next_ms.reset();
    // Without a slot, a later resume counts from the rule and does not return to a run from before
    // the pause.
    r.admission_slot_ms.reset();
    return {};
  }));
  // A last task that is waiting for its retry could otherwise still run although the schedule is
  // paused.
  cancel_waiting_retry(core, paused);
  return paused;
}

Result<ScheduleRecord> resume_schedule(core::Inner& core, std::string_view id) {
  const schedule::Calendar calendar = calendar_of(core);
  return change_path(core, id, [&](ScheduleRecord& r) -> Status {
    r.paused = false;
    r.failures = 0;
    r.admission_error.reset();
    r.admission_retry_ms.reset();
    r.admission_failures = 0;
    // A held slot becomes the next run even if its time has passed. Otherwise the search starts at
    // the later of now and the last run: with now at 1000 and last_ms at 5000 it starts at 5000,
    // so a clock that was set back does not repeat a run.
    if (r.admission_slot_ms)
      r.next_ms = r.admission_slot_ms;
    else
      r.next_ms = first_after(r.when, std::max(now_of(calendar), r.last_ms.value_or(0)), calendar);
    // The slot may be cleared only here, after next_ms has taken its value.
    r.admission_slot_ms.reset();
    // The fields changed above belong to the transaction's copy, so this refusal leaves the stored
    // schedule as it was.
    if (!r.next_ms)
      return std::unexpected(OrchError::not_allowed(
          fmt::format("{} has passed; change its time to run it again", r.says)));
    return {};
  });
}

Result<ScheduleRecord> unschedule(core::Inner& core, std::string_view id) {
  std::optional<ScheduleRecord> removed;
  {
    std::lock_guard held(*core.owners().schedule_lock());
    removed = VOK_TRY(drop_schedule(core, id));
    if (!removed) return std::unexpected(no_schedule(core, id));
  }
  // The block above has ended the schedule lock by now; the retry is cancelled only once the
  // removal is certain.
  cancel_waiting_retry(core, *removed);
  return std::move(*removed);
}

// Removes the schedule and then ends its agent too, provided the schedule has own_agent set, no
// other schedule uses the agent and the agent is not busy. If one of these does not hold, the
// agent stays and the call still succeeds.
Result<ScheduleRecord> stop_schedule(core::Inner& core, std::string_view id) {
  ScheduleRecord removed = VOK_TRY(unschedule(core, id));
  if (!removed.own_agent) return removed;
  // The removed schedule has already left the table, so a match here is another schedule of the
  // same agent.
  if (core.schedule_table().any([&](const ScheduleRecord& r) { return r.agent == removed.agent; }))
    return removed;
  // An agent whose record is gone is not busy: it is ended all the same, and a failure to end
  // it is the answer.
  const std::optional<record::AgentRecord> agent = core.agents().agent(removed.agent);
  if (agent && (!agent->running.empty() || agent->state == record::AgentState::Running))
    return removed;
  // The schedule is gone even if this fails, so calling stop_schedule again would only report that
  // there is no such schedule.
  VOK_TRY(core.agents().terminate(removed.agent));
  return removed;
}

std::optional<ScheduleRecord> mark_own_agent(core::Inner& core, std::string_view id) {
  std::lock_guard held(*core.owners().schedule_lock());
  auto found = core.schedule_table().get(id);
  if (!found) return std::nullopt;
  found->own_agent = true;
  keep_schedule(core, *found);
  // keep_schedule logs its failures and returns nothing, so the table is read again for what
  // really holds: the earlier record if the save failed, or none if the schedule was removed as
  // completed.
  return core.schedule_table().get(id);
}

// Writes to the store only. The caller has to put the returned record into the table, as
// keep_schedule does.
Result<ScheduleRecord> save_schedule(core::Inner& core, const ScheduleRecord& schedule) {
  return core.store().records().transact(core.project(),
                                         [&](RecordTransaction& tx) -> Result<ScheduleRecord> {
                                           return schedule::save_schedule(tx, schedule);
                                         });
}

void keep_schedule(core::Inner& core, const ScheduleRecord& r) {
  // The table's commit order, then the state, held across the store transaction and the
  // table's update, so that the table and the store change together.
  const auto order = core.schedule_table().lock();
  std::optional<std::pair<std::string_view, std::string>> failed;  // logged once let go
  (void)core.live().commit([&](core::LiveTable::Mirror& mirror) -> Status {
    // A schedule that has left the table meanwhile must be left alone: the save inserts a record
    // it does not find and would bring the schedule back.
    if (!mirror.holds_schedule(r.id)) return {};
    bool live = false;
    // A last task the table does not know counts as finished and does not keep the schedule.
    if (r.last_task)
      if (const auto state = mirror.task_state(*r.last_task)) live = !record::is_finished(*state);
    // A schedule for a single time has no next run once it has started. It is kept while its last
    // task is under way, and the first call after that task has finished removes it, unless it is
    // paused or has a target.
    if (r.target || r.next_ms || r.paused || live) {
      auto saved = save_schedule(core, r);
      if (!saved) {
        failed.emplace("could not retain schedule change", saved.error().message());
        return {};
      }
      mirror.put_schedule(std::move(*saved));
      return {};
    }
    auto removed = core.store().records().transact(
        core.project(),
        [&](RecordTransaction& tx) -> Status { return schedule::remove_unchanged(tx, r); });
    // The removal is refused if the stored record is no longer the one judged here; the table then
    // keeps its entry, in step with the store.
    if (!removed) {
      failed.emplace("could not remove completed schedule", removed.error().message());
      return {};
    }
    mirror.erase_schedule(r.id);
    return {};
  });
  if (failed)
    vok_os::log::error(kScheduleTarget, failed->first,
                       {{"schedule", r.id}, {"error", std::move(failed->second)}});
}

// Changes only the caller's record, then posts a note and announces the pause. Nothing is stored
// here, so the caller has to keep the record itself. The failures must already be counted, as the
// note quotes them.
void pause_failing(core::Inner& core, ScheduleRecord& r) {
  r.paused = true;
  // Unlike pause_schedule, this leaves admission_slot_ms alone, and resume_schedule takes up such
  // a slot first.
  r.next_ms.reset();
  note(core, r,
       fmt::format("Paused after {} runs in a row did not finish. Ask to resume it when the "
                   "cause is fixed.",
                   r.failures));
  emit_changed(core, r);
}

Result<std::optional<ScheduleRecord>> drop_schedule(core::Inner& core, std::string_view id) {
  // As keep_schedule: the commit order, then the state across the transaction and the table's
  // update; the event once the state is let go.
  const auto order = core.schedule_table().lock();
  std::optional<ScheduleRecord> removed;
  VOK_TRY(core.live().commit([&](core::LiveTable::Mirror& mirror) -> Status {
    removed = VOK_TRY(core.store().records().transact(
        core.project(), [&](RecordTransaction& tx) -> Result<std::optional<ScheduleRecord>> {
          auto stored = VOK_TRY(schedule::read_schedule(tx, id));
          // An unknown id is a success with an empty result: the table stays as it is and no event
          // goes out. unschedule turns it into an error for its caller.
          if (!stored) return stored;
          if (stored->target)
            return std::unexpected(
                OrchError::not_allowed("stop this schedule through its automation"));
          VOK_TRY(tx.delete_record(schedule::kScheduleKind, id));
          return stored;
        }));
    if (removed) mirror.erase_schedule(id);
    return {};
  }));
  if (removed)
    core.events().emit(event::kind::Unscheduled{removed->id, removed->agent, removed->says});
  return removed;
}

void note(core::Inner& core, const ScheduleRecord& r, std::string text) {
  // Without a chat to report to there is nowhere to post, and the note is dropped.
  if (!r.task.report_to) return;
  // A note is the schedule speaking, not a run's result: a message of the agent in the chat.
  vok_runtime::session::Post post = vok_runtime::session::Post::create(
      r.agent, clip(r.task.objective, 80), vok_store::scrub::scrub(text), true);
  post.kind = vok_runtime::session::PostKind::Message;
  auto added = vok_runtime::session::post_once(*core.engine(), *r.task.report_to, post);
  // A failed post is only logged, since the note merely tells of a change and must not undo it.
  if (!added) {
    vok_os::log::warn(kScheduleTarget,
                      fmt::format("could not post into the chat: {}", added.error().message()),
                      {{"schedule", r.id}});
    return;
  }
  // A post that was already there is not announced a second time.
  if (added->is_new && added->stored)
    core.events().emit(event::kind::Posted{*r.task.report_to, r.last_task.value_or(""),
                                           std::move(*added->stored)});
}

void cancel_waiting_retry(core::Inner& core, const ScheduleRecord& r) {
  if (!r.last_task) return;
  const auto task = core.tasks().task(*r.last_task);
  // Only an unfinished task with a retry time is cancelled; one that is running without such a
  // time is left to finish.
  if (!task || record::is_finished(task->state) || !task->retry_at_ms) return;
  core.tasks().cancel_tree(task->id, core::stop::Cancel{});
}

schedule::ScheduleState schedule_state(core::Inner& core, const ScheduleRecord& schedule) {
  // last_task holds a task's id for a plain schedule and a run's id for an automation's, so the
  // two need different lookups.
  if (!schedule.automation()) {
    std::optional<record::TaskRecord> last;
    if (schedule.last_task) last = core.tasks().task(*schedule.last_task);
    // A last task that is no longer found is treated like none, and the schedule shows as
    // scheduled or paused.
    return schedule::task_schedule_state(schedule, last ? &*last : nullptr);
  }
  if (!schedule.last_task) return automation::schedule_state(schedule, nullptr);
  auto run = core.store().records().transact(core.project(),
                                             [&](RecordTransaction& tx) -> Result<automation::Run> {
                                               return automation::load_run(tx, *schedule.last_task);
                                             });
  if (!run) {
    vok_os::log::error(kScheduleTarget, "could not read the scheduled execution state",
                       {{"schedule", schedule.id}, {"error", run.error().message()}});
    // The function has no way to return an error, so a run that cannot be read is logged and shown
    // as failed, even if the schedule is paused.
    return schedule::ScheduleState::failed;
  }
  return automation::schedule_state(schedule, &*run);
}

}  // namespace vok_orchestrate::scheduling
