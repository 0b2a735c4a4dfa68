// Control of admitted work: retry, cancel, suspend, resume, terminate and leaving a group, the
// driver's steps after a suspension, and what a task's end does for its agent; see inner.hpp.
#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::AgentRecord;
using record::AgentState;
using record::TaskRecord;
using record::TaskState;

namespace {

OrchError control_unknown_agent(std::string_view name) {
  return OrchError(OrchError::UnknownAgent{std::string(name)});
}

}  // namespace

Status Control::retry(std::string_view id) {
  std::optional<board::WorkItem> item;  // the task's work item, running again
  std::string item_by;                  // the task's owner, who runs it
  {
    // The item running again commits in the work table's order, taken before the state.
    auto work_order = core_.work_.order();
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end())
      return std::unexpected(OrchError(OrchError::UnknownTask{std::string(id)}));
    std::lock_guard saves(core_.saves_mutex_);
    TaskRecord fresh = VOK_TRY([&]() -> Result<TaskRecord> {
      auto made = core_.store().records().transact(
          core_.project(), [&](vok_store::records::RecordTransaction& tx) -> Result<TaskRecord> {
            item.reset();
            const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, id));
            if (!stored) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(id)}));
            TaskRecord t = VOK_TRY(json::from_value<TaskRecord>(*stored));
            if (t.submission && t.result)
              return std::unexpected(OrchError::not_allowed(
                  "this task already has an answer; restore its saved result instead of "
                  "repeating the work"));
            if (t.run)
              return std::unexpected(
                  OrchError::not_allowed("retry this step through its automation execution"));
            if (has_live_holder(t))
              return std::unexpected(OrchError::not_allowed(
                  "the task is still finishing; try again when it has stopped"));
            // A stopped turn of admitted work keeps its retained result only so that a restart
            // ends the task the same way; run again on request, the turn must run, not end
            // stopped once more from what it retained.
            if (t.submission)
              if (const auto saved = VOK_TRY(tx.get_record(record::kSavedResultKind, t.id));
                  saved && VOK_TRY(json::from_value<record::SavedResult>(*saved)).cancelled)
                (void)VOK_TRY(tx.delete_record(record::kSavedResultKind, t.id));
            VOK_TRY(record::retry_record(t));
            // The task's work item goes back to doing with it, and forgets that it settled.
            if (t.item) {
              board::WorkData work = VOK_TRY(board::WorkData::load(tx));
              if (board::WorkItem* w = VOK_TRY(work.item(*t.item))) {
                VOK_TRY(work.claimable(*w, t.owner));
                w->blocked.reset();
                if (w->state != board::WorkState::Doing) {
                  w->state = board::WorkState::Doing;
                  w->done_ms.reset();
                }
                w->step(t.owner, fmt::format("running {} again", t.id));
                VOK_TRY(work.put_item(*w));
                VOK_TRY(tx.delete_record(admission::kSettledKind, w->id + "/" + t.id));
                item = *w;
                item_by = t.owner;
              }
            }
            VOK_TRY(tx.put_record(record::kTaskKind, t.id, VOK_TRY(json::to_value(t))));
            return t;
          });
      if (made && item) {
        state->items.keep(*item);
        // Sent in the work table's order, so the feed carries the item's changes as committed.
        core_.events().emit(board::changed(*item, item_by));
      }
      return made;
    }());
    TaskRt& rt = it->second;
    rt.record = std::move(fresh);
    rt.stop.reset();
    rt.cancel = vok_runtime::cancel::CancelToken();
    rt.final_tx.send(false);
    std::uint64_t& saved = core_.saved_[rt.record.id];
    saved = std::max(saved, ++rt.version);
    // Sent before the state is let go, so no other operation on the task tells of it between
    // the retry's change and its `task_queued`.
    core_.events().emit(event::kind::TaskQueued{std::string(id), "retry"});
  }
  return core_.runs().start(id);
}

Status Control::cancel(std::string_view id) {
  VOK_TRY(core_.owners().require_execution_control(id));
  {
    auto state = core_.live_.lock();
    if (!state->tasks.contains(std::string(id)))
      return std::unexpected(OrchError(OrchError::UnknownTask{std::string(id)}));
  }
  core_.tasks().cancel_tree(id, stop::Cancel{});
  return {};
}

Status Control::suspend(std::string_view agent) {
  VOK_TRY(core_.owners().require_agent_control(agent));
  std::vector<std::string> running;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end()) return std::unexpected(control_unknown_agent(agent));
    if (it->second.record.state == AgentState::Terminated)
      return std::unexpected(OrchError(OrchError::Terminated{std::string(agent)}));
    running = it->second.record.running;
    // Its tasks not in a turn too (before it, waiting for the answer about a change they left
    // awaiting review, for the agent's lock, for capacity, for the tasks they run after): none
    // starts a turn, or makes a change, while the agent is suspended.
    for (const auto& [id, rt] : state->tasks)
      if (rt.record.owner == agent && !record::is_finished(rt.record.state) &&
          std::ranges::find(running, id) == running.end())
        running.push_back(id);
  }
  core_.agents().set_agent_state(agent, AgentState::Suspended);
  for (const std::string& task : running) core_.tasks().stop(task, stop::Suspend{});
  return {};
}

Status Control::resume(std::string_view agent) {
  VOK_TRY(core_.owners().require_agent_control(agent));
  const auto now = core_.agents().agent_state(agent);
  if (!now) return std::unexpected(control_unknown_agent(agent));
  if (*now == AgentState::Suspended) core_.agents().settle_agent_state(agent, true);
  return {};
}

Status Agents::terminate(std::string_view agent, const vok_os::sync::CancelToken& cancel) {
  VOK_TRY(core_.owners().require_agent_control(agent));
  std::vector<std::string> open;
  {
    auto state = core_.live_.lock();
    if (!state->agents.contains(std::string(agent)))
      return std::unexpected(control_unknown_agent(agent));
    for (const auto& [id, rt] : state->tasks)
      if (rt.record.owner == agent && !record::is_finished(rt.record.state)) open.push_back(id);
  }
  set_agent_state(agent, AgentState::Terminated);
  for (const std::string& id : open) core_.tasks().cancel_tree(id, stop::Cancel{});
  if (core_.models_) core_.models_->close(agent_lane(core_.project(), agent), cancel);
  core_.chats().release_owner(
      agent_lane(core_.project(), agent));  // its browser and what else its turns were lent
  std::set<std::string> threads;
  {
    auto state = core_.live_.lock();
    if (auto it = state->agents.find(std::string(agent)); it != state->agents.end())
      threads = std::exchange(it->second.open_threads, {});
  }
  for (const std::string& key : threads) {
    if (cancel.cancelled()) break;
    if (core_.models_) core_.models_->close(key, cancel);
    core_.chats().release_owner(key);
  }
  return {};
}

Status Control::terminate(std::string_view agent, const vok_os::sync::CancelToken& cancel) {
  VOK_TRY(core_.agents().terminate(agent, cancel));
  std::vector<std::string> named;
  for (const schedule::ScheduleRecord& r : core_.schedule_table().all())
    if (r.agent == agent) named.push_back(r.id);
  for (const std::string& id : named) {
    std::lock_guard held(*core_.owners().schedule_lock());
    (void)VOK_TRY(scheduling::drop_schedule(core_, id));
  }
  return {};
}

void Chats::release_owner(std::string_view owner) const {
  for (const auto& service : core_.per_agent_)
    service->release(vok_runtime::agent::Owner{.id = std::string(owner), .provider = nullptr},
                     vok_os::sync::CancelToken::never());
}

Status Control::leave_group(std::string_view group, const std::vector<std::string>& members) {
  // The project's group of that name, when there is one; otherwise `group` is taken as an id.
  std::string id(group);
  if (const auto named = VOK_TRY(group::group_named(core_, group))) id = named->id;
  for (const std::string& name : members) {
    const auto known = core_.agents().agent(name);
    if (!known || std::ranges::find(known->spec.groups, id) == known->spec.groups.end()) continue;
    std::optional<AgentRecord> copy;
    {
      auto state = core_.live_.lock();
      auto it = state->agents.find(name);
      if (it == state->agents.end()) return std::unexpected(control_unknown_agent(name));
      std::erase(it->second.record.spec.groups, id);
      it->second.record.updated_ms = record::now_ms();
      copy = it->second.record;
    }
    core_.agents().save_agent(*copy);
    core_.events().emit(event::kind::AgentSpawned{copy->name, copy->spec.parent, copy->model});
  }
  return {};
}

Status Control::join_group(std::string_view group, const std::vector<std::string>& members) {
  std::string id(group);
  if (const auto named = VOK_TRY(group::group_named(core_, group))) id = named->id;
  for (const std::string& name : members) {
    std::optional<AgentRecord> copy;
    {
      auto state = core_.live_.lock();
      auto it = state->agents.find(name);
      if (it == state->agents.end()) continue;
      std::vector<std::string>& groups = it->second.record.spec.groups;
      if (std::ranges::find(groups, id) != groups.end()) continue;
      groups.push_back(id);
      it->second.record.updated_ms = record::now_ms();
      copy = it->second.record;
    }
    core_.agents().save_agent(*copy);
    core_.events().emit(event::kind::AgentSpawned{copy->name, copy->spec.parent, copy->model});
  }
  return {};
}

bool Steps::clear_suspend(std::string_view id) {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(id));
  if (it == state->tasks.end() || !it->second.stop ||
      !std::holds_alternative<stop::Suspend>(*it->second.stop))
    return false;
  it->second.stop.reset();
  it->second.cancel =
      vok_runtime::cancel::CancelToken();  // the old one stays cancelled for its holders
  return true;
}

// ---- a task's end, for its agent ----

void Inner::settle_for_agent(const TaskRecord& done) {
  (void)agents().update_agent(done.owner, [&](AgentRecord& a) {
    std::erase(a.running, done.id);
    a.current_task = a.running.empty() ? std::nullopt : std::optional(a.running.front());
    if (done.state == TaskState::Done) a.tasks_done += 1;
    if (done.state == TaskState::Failed) a.tasks_failed += 1;
  });
  agents().settle_agent_state(done.owner, false);
}

}  // namespace vok_orchestrate::core
