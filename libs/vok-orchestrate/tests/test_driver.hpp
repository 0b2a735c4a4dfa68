// A scripted stand-in for the task driver, and a core built on a test folder with it.
//
// The driver takes the orchestrator's capacity (showing the task queued while none is
// free), counts the attempt, announces the start, puts the task on its agent's running list
// and gives the turn a steering queue, runs the task's script and settles its
// outcome, then gives back its capacity and its lease. A script blocks until the test opens
// its gate or the task is stopped, and ends as the stop says (cancelled, failed for a
// limit, suspended to the next process). A task suspended while its agent is not runs its
// script again, as the task driver runs it again, unless a cancel overrode the suspension
// first: the stop as recorded when the turn ends decides, not the one the script saw. Stops
// before the start end the task before it runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_os/sync/watch.hpp"

namespace vok_orchestrate::testing {

using Script = std::function<core::Final(core::Inner& core, const std::string& task,
                                         const vok_os::sync::CancelToken& cancel)>;

// What a stopped script ends with.
inline core::Final driver_outcome_of_stop(core::Inner& core, const std::string& task) {
  const core::Stop why = core.tasks().stopped(task);
  if (std::holds_alternative<core::stop::Suspend>(why))
    return core::Final{.state = record::TaskState::Suspended};
  if (std::holds_alternative<core::stop::Shutdown>(why))
    return core::Final{.state = record::TaskState::Queued};
  return stopped_before_start(core, task);
}

// A gate a script waits on; opening it lets every script that waits on it end done.
class Gate {
 public:
  void open() { tx_.send(true); }
  Script script(std::string result = "ok") const {
    auto rx = tx_.subscribe();
    return [rx, result](core::Inner& core, const std::string& task,
                        const vok_os::sync::CancelToken& cancel) mutable {
      while (!rx.borrow_and_update())
        if (!rx.changed(cancel)) return driver_outcome_of_stop(core, task);
      return core::Final{.result = result, .state = record::TaskState::Done};
    };
  }

 private:
  vok_os::sync::Watch<bool>::Sender tx_ = vok_os::sync::Watch<bool>::channel(false).first;
};

class TestDriver {
 public:
  // The script of `task`; a task without one runs the fallback, or without a fallback ends
  // done with the result "ok" at once.
  void script(const std::string& task, Script body) {
    std::lock_guard held(mutex_);
    scripts_[task] = std::move(body);
  }
  // The script of every task that has none of its own (tasks whose ids come from the core).
  void fallback(Script body) {
    std::lock_guard held(mutex_);
    fallback_ = std::move(body);
  }

  core::Driver driver() {
    return [this](core::Handle core, std::string task, std::optional<core::ExecutionLease> lease) {
      run(*core, task);
      core->owners().give_back(std::move(lease));
    };
  }

 private:
  void run(core::Inner& core, const std::string& task) {
    vok_os::sync::CancelToken cancel = core.tasks().cancel_token(task).sync();
    if (core.tasks().stop_reason(task)) {
      (void)core::Steps{core}.finish(task, stopped_before_start(core, task));
      return;
    }
    std::shared_ptr<vok_os::sync::Mutex<core::Slots>> slots;
    {
      auto state = core.live().lock();
      slots = state->tasks.at(task).slots;
    }
    auto permit = core.waits().capacity().try_acquire();
    if (!permit) {
      core.tasks().queued(task, record::TaskState::Queued,
                          "capacity: the orchestrator runs " +
                              std::to_string(core.waits().running_limit()) + " tasks");
      auto waited = core::acquire_permit(cancel, core.waits().capacity());
      if (!waited) {
        (void)core::Steps{core}.finish(task, stopped_before_start(core, task));
        return;
      }
      permit.emplace(std::move(*waited));
    }
    {
      auto held = slots->lock(vok_os::sync::CancelToken::never());
      (*held)->capacity_permit.emplace(std::move(*permit));
    }
    const auto started = core.tasks().update_task(task, [](record::TaskRecord& r) {
      r.state = record::TaskState::Running;
      r.waiting_on.reset();
      r.attempts += 1;
      if (!r.started_ms) r.started_ms = record::now_ms();
    });
    core.events().emit(
        event::kind::TaskStarted{task, started->owner, started->attempts, "test", 0});
    // The turn runs: its agent counts it, and messages can steer it until it ends.
    (void)core.agents().update_agent(started->owner,
                                     [&](record::AgentRecord& a) { a.start_running(task); });
    core.agents().settle_agent_state(started->owner, false);
    {
      auto state = core.live().lock();
      state->tasks.at(task).steering.emplace();
    }
    Script body;
    {
      std::lock_guard held(mutex_);
      if (auto it = scripts_.find(task); it != scripts_.end())
        body = it->second;
      else
        body = fallback_;
    }
    core::Final outcome = body ? body(core, task, cancel)
                               : core::Final{.result = "ok", .state = record::TaskState::Done};
    while (outcome.state == record::TaskState::Suspended &&
           core.agents().agent_state(started->owner) != record::AgentState::Suspended) {
      // Cleared only while the suspension is still the recorded stop; a cancel that came
      // after the script saw the suspension ends the task.
      if (!core::Steps{core}.clear_suspend(task)) {
        outcome = stopped_before_start(core, task);
        break;
      }
      cancel = core.tasks().cancel_token(task).sync();
      outcome = body(core, task, cancel);
    }
    {
      auto state = core.live().lock();
      state->tasks.at(task).steering.reset();
    }
    {
      auto held = slots->lock(vok_os::sync::CancelToken::never());
      (*held)->account_permit.reset();
      (*held)->capacity_permit.reset();
    }
    (void)core::Steps{core}.finish(task, std::move(outcome));
  }

  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  Script fallback_;
};

// A core of project "p" on a test folder, driven by a TestDriver.
struct DrivenCore {
  CoreFolder folder;
  TestDriver driver;
  core::Handle core;

  explicit DrivenCore(std::size_t capacity = 8, core::Retention retention = {},
                      std::shared_ptr<core::ModelResolver> models = nullptr,
                      vok_store::OpenOptions options = {})
      : folder(std::move(options)) {
    auto made = core::Inner::make(core::CoreSettings{.engine = folder.engine,
                                                     .project = "p",
                                                     .driver = driver.driver(),
                                                     .models = std::move(models),
                                                     .capacity = capacity,
                                                     .retention = retention});
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
  }
  ~DrivenCore() {
    if (core) core->waits().wait_drivers();
  }
  // Stores the task and registers its runtime entry.
  void add(const record::TaskRecord& task) const {
    folder.save(task);
    EXPECT_TRUE(core->tasks().add_task(task));
  }
};

// The next event of the feed that `match` accepts; fails the test after the feed closes or
// ten seconds pass without one (a hang is a fault; the events themselves are not timed).
template <class Kind>
std::optional<Kind> next_event(core::Feed::Receiver& feed,
                               const std::function<bool(const Kind&)>& match = {}) {
  const auto deadline = vok_os::sync::Clock::now() + std::chrono::seconds(10);
  while (true) {
    auto got = feed.recv_until(vok_os::sync::CancelToken::never(), deadline);
    if (!got) {
      ADD_FAILURE() << "no such event: " << got.error().to_string();
      return std::nullopt;
    }
    const auto* e = std::get_if<event::OrchEvent>(&*got);
    if (!e) continue;
    if (const auto* k = std::get_if<Kind>(&e->kind))
      if (!match || match(*k)) return *k;
  }
}

}  // namespace vok_orchestrate::testing
