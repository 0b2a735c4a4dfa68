// Starting and queueing tasks, their save order, stopping them and settling their outcomes;
// see inner.hpp.
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/approvals.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::TaskState;

namespace {

constexpr std::string_view kTasksTarget = "vok_orchestrate::orchestrator";

OrchError unknown_task(std::string_view id) {
  return OrchError(OrchError::UnknownTask{std::string(id)});
}

// The stop rule: the first request wins, except that a cancellation overrides any earlier
// request that is not one. Shutdown is never recorded.
void record_stop(std::optional<Stop>& recorded, Stop why) {
  if (std::holds_alternative<stop::Shutdown>(why)) return;
  if (!recorded) {
    recorded = std::move(why);
    return;
  }
  if (std::holds_alternative<stop::Cancel>(*recorded)) return;
  if (std::holds_alternative<stop::Cancel>(why)) recorded = std::move(why);
}

}  // namespace

// ---- start ----

Status Runs::start(std::string_view id) {
  std::optional<ExecutionLease> lease;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return std::unexpected(unknown_task(id));
    TaskRt& rt = it->second;
    if (rt.lease) {
      lease = std::move(rt.lease);
      rt.lease.reset();
    } else {
      // Every task without a lease is reserved, admitted work or not: two processes starting
      // together must not both drive a task. The save order is held across the reservation
      // so that no older copy saved meanwhile overwrites the claim.
      std::lock_guard saves(core_.saves_mutex_);
      Reservation reserved = VOK_TRY(core_.owners().reserve_execution(id));
      if (!reserved.lease) return {};
      rt.record = std::move(reserved.task);
      std::uint64_t& saved = core_.saved_[rt.record.id];
      saved = std::max(saved, ++rt.version);
      if (rt.record.attempts != 0) rt.interrupted = true;
      rt.final_tx.send(record::is_finished(rt.record.state));
      lease = std::move(reserved.lease);
    }
  }
  in_background([task = std::string(id), lease = std::move(lease)](Handle me) mutable {
    Driver drive = me->driver_;
    drive(std::move(me), std::move(task), std::move(lease));
  });
  return {};
}

void Runs::in_background(std::move_only_function<void(Handle)> work) {
  Handle me = arc(core_);
  auto running = core_.drivers_;
  std::vector<std::jthread> ended;  // joined after the lock is let go
  std::lock_guard held(running->mutex);
  ended = running->take_ended();
  // Listed under the lock, so the driver cannot say it ended before its thread is here.
  std::jthread thread([me = std::move(me), running, work = std::move(work)]() mutable {
    work(std::move(me));
    work = nullptr;  // what it held goes with it
    // The driver's handle is gone before waiters of the drivers hear of its end. The
    // threads of the drivers that ended before this one are joined here, after the lock
    // (each of them ended before it was taken, so none waits for this one), and not kept
    // until the next start.
    std::vector<std::jthread> before;
    {
      std::lock_guard held(running->mutex);
      before = running->take_ended();
      running->ended.push_back(std::this_thread::get_id());
      if (--running->count == 0) running->done.notify_all();
    }
  });
  const std::thread::id id = thread.get_id();
  running->threads.emplace(id, std::move(thread));
  ++running->count;
}

// ---- queueing ----

void Tasks::queued(std::string_view id, TaskState to, std::string reason) {
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return;
    record::TaskRecord& r = it->second.record;
    if (r.waiting_on == reason && r.state == to) return;  // said already
    // Compared and changed in one section: a task that ended meanwhile is not reopened.
    if (record::is_finished(r.state)) return;
    r.state = to;
    r.waiting_on = reason;
    copy.emplace(r, ++it->second.version);
  }
  (void)save_task(copy->first, copy->second);  // a failure is logged there
  core_.events().emit(event::kind::TaskQueued{std::string(id), std::move(reason)});
}

std::optional<record::TaskRecord> Tasks::update_task(
    std::string_view id, const std::function<void(record::TaskRecord&)>& change) {
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return std::nullopt;
    change(it->second.record);
    copy.emplace(it->second.record, ++it->second.version);
  }
  (void)save_task(copy->first, copy->second);  // a failure is logged there
  return std::move(copy->first);
}

void Tasks::decided(std::string_view id, const vok_runtime::approval::ApprovalRequest& request,
                    vok_runtime::approval::ApprovalDecision decision) {
  if (request.ask_each_time) return;  // such decisions are never remembered
  std::string key = record::Decision::key_of(request.action, request.input);
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return;
    record::remember(it->second.record, std::move(key), decision);
    copy.emplace(it->second.record, ++it->second.version);
  }
  (void)save_task(copy->first, copy->second);  // a failure is logged there
}

// ---- the save order ----

Status Tasks::save_task(const record::TaskRecord& task, std::uint64_t version) {
  std::lock_guard held(core_.saves_mutex_);
  return core_.write_task(task, version);
}

Status Inner::write_task(const record::TaskRecord& task, std::uint64_t version) {
  auto found = saved_.find(task.id);
  if (found != saved_.end() && found->second >= version) return {};  // a newer copy is stored
  auto value = json::to_value(task);
  if (!value) {
    vok_os::log::warn(kTasksTarget,
                      fmt::format("could not encode a task: {}", value.error().message()),
                      {{"task", task.id}});
    return std::unexpected(OrchError(std::move(value).error()));
  }
  auto put = store().records().put(record::kTaskKind, task.id, project(), *value);
  // An end that is not stored would come back open after a restart: once more.
  if (!put && record::is_finished(task.state))
    put = store().records().put(record::kTaskKind, task.id, project(), *value);
  if (!put) {
    const std::string text = fmt::format("could not save the task: {}", put.error().message());
    if (record::is_finished(task.state))
      vok_os::log::error(kTasksTarget, text, {{"task", task.id}});
    else
      vok_os::log::warn(kTasksTarget, text, {{"task", task.id}});
    return std::unexpected(OrchError(std::move(put).error()));
  }
  saved_[task.id] = version;
  return {};
}

bool Tasks::forget(std::string_view id,
                   const std::function<bool(const record::TaskRecord&)>& fits) {
  if (!core_.live_.remove_task(id, fits)) return false;
  {
    // The save order keeps the forgotten task at its last version: a copy taken before it went
    // is never written after the deletion.
    std::lock_guard saves(core_.saves_mutex_);
    core_.saved_[std::string(id)] = std::numeric_limits<std::uint64_t>::max();
    if (auto removed = core_.store().records().remove(record::kTaskKind, id); !removed)
      vok_os::log::warn(kTasksTarget,
                        fmt::format("could not delete a task: {}", removed.error().message()),
                        {{"task", std::string(id)}});
  }
  core_.prune_traces_of({std::string(id)});
  return true;
}

// ---- stopping ----

void Tasks::stop(std::string_view id, Stop why) {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(id));
  if (it == state->tasks.end() || record::is_finished(it->second.record.state)) return;
  record_stop(it->second.stop, std::move(why));
  it->second.cancel.cancel();
}

void Tasks::cancel_tree(std::string_view id, Stop why) {
  std::vector<std::string> stack{std::string(id)};
  while (!stack.empty()) {
    const std::string next = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> children;
    {
      auto state = core_.live_.lock();
      auto it = state->tasks.find(next);
      if (it != state->tasks.end()) children = it->second.record.children;
    }
    stop(next, why);
    for (std::string& child : children) stack.push_back(std::move(child));
  }
}

void Tasks::limit(std::string_view id, std::string text) {
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return;
    TaskRt& rt = it->second;
    // Only the first stop of a live task announces a limit; checked and recorded in one
    // section, so two limits passed at once announce one.
    if (record::is_finished(rt.record.state) || rt.stop) return;
    rt.stop = stop::Limit{text};
    rt.cancel.cancel();
  }
  core_.events().emit(event::kind::BudgetExceeded{std::string(id), text});
  cancel_tree(id, stop::Limit{std::move(text)});
}

std::optional<Stop> Tasks::stop_reason(std::string_view id) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(id));
  if (it == state->tasks.end()) return std::nullopt;
  return it->second.stop;
}

Stop Tasks::stopped(std::string_view id) const {
  if (auto why = stop_reason(id)) return std::move(*why);
  if (vok_runtime::engine::is_stopping(*core_.claimant_.engine) || core_.shutting_down_.cancelled())
    return stop::Shutdown{};
  return stop::Cancel{};
}

Final stopped_before_start(const Inner& core, std::string_view id) {
  const Stop why = core.tasks().stopped(id);
  if (const auto* limit = std::get_if<stop::Limit>(&why))
    return Final{.result = std::nullopt,
                 .error = fmt::format("budget exceeded: {}", limit->text),
                 .state = TaskState::Failed};
  // The program's stop cancels no one's task: it waits for the next start, where it was.
  if (std::holds_alternative<stop::Shutdown>(why)) return Final{.state = TaskState::Queued};
  return Final::cancelled("cancelled");
}

vok_runtime::cancel::CancelToken Tasks::cancel_token(std::string_view id) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(id));
  if (it != state->tasks.end()) return it->second.cancel;
  vok_runtime::cancel::CancelToken gone;  // a task that is not there has nothing left to wait for
  gone.cancel();
  return gone;
}

}  // namespace vok_orchestrate::core
