// RunTable (`Inner::run_table`): the order in which the project's automations and their runs
// commit. Its lock is held across every store transaction that writes an automation's
// definition, its activation or one of its runs and that sends events after it (a run
// admitted, settled or cancelled, a due occurrence decided, a source saved, an activation
// changed), so the feed carries an automation's changes in the order they committed and a due
// occurrence is decided against runs admitted or settled before it, not half of one.
//
// It is the automations' own: none of these sections changes the agents' and tasks' live
// entries, so none takes the state mutex. In the lock order it comes after the schedule lock
// and the schedule table and before the state mutex (see the component's README, "Lock order").
//
// A change nobody waits for (a run's settlement, made by its driver after the admission that
// started it answered) takes the order `after_waiting`: only once no `in_order` section waits
// for it, so that the admissions of a burst of webhook deliveries commit one after another
// and the settlements of the runs they started come after them, not between them. Such a
// change waits only while sections keep coming, which admission's rate limits bound.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace vok_orchestrate::core {

class RunTable {
 public:
  // Runs `change` (a store transaction of automations or runs and the sending of its events)
  // with the commit order held; answers what it answers. `change` must not call `in_order`
  // (nor `after_waiting`) again, nor wait for a permit, a model or a person.
  template <class Change>
  decltype(auto) in_order(Change&& change) {
    const Held held(*this, false);
    return std::forward<Change>(change)();
  }

  // `in_order`, the order taken only when no `in_order` section waits for it (see above).
  template <class Change>
  decltype(auto) after_waiting(Change&& change) {
    const Held held(*this, true);
    return std::forward<Change>(change)();
  }

  // How many `in_order` sections wait for the order now: a reading, which may change at once.
  std::size_t waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  // The commit order held for one section. A release wakes one waiter, never all: an
  // `in_order` section where one waits, else a deferred change (a start that takes up many
  // runs has a driver waiting to settle each, and waking them all on every release cost a
  // pass over all of them per settlement).
  class Held {
   public:
    Held(RunTable& table, bool deferred) : table_(table) {
      std::unique_lock lock(table_.mutex_);
      if (deferred) {
        table_.deferred_.wait(lock, [&] { return !table_.held_ && table_.waiting_ == 0; });
      } else {
        ++table_.waiting_;
        table_.sections_.wait(lock, [&] { return !table_.held_; });
        --table_.waiting_;
      }
      table_.held_ = true;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      bool section = false;
      {
        const std::lock_guard lock(table_.mutex_);
        table_.held_ = false;
        section = table_.waiting_ > 0;
      }
      (section ? table_.sections_ : table_.deferred_).notify_one();
    }

   private:
    RunTable& table_;
  };

  std::mutex mutex_;                  // guards `held_` and `waiting_`, never held across a section
  std::condition_variable sections_;  // `in_order` sections waiting for a release
  std::condition_variable deferred_;  // deferred changes waiting for a release with none of them
  bool held_ = false;
  std::size_t waiting_ = 0;  // `in_order` sections waiting for the order
};

}  // namespace vok_orchestrate::core
