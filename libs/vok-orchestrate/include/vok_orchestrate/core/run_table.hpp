// RunTable (`Inner::run_table`): the order in which the project's automations and their runs
// commit. Its lock is held across every store transaction that writes an automation's
// definition, its activation or one of its runs and that sends events after it (a run
// admitted, settled or cancelled, a due occurrence decided, a source saved, an activation
// changed), so the feed carries an automation's changes in the order they committed and a due
// occurrence is decided against runs admitted or settled before it, not half of one.
//
// It is the automations' own: of these sections only a run's settlement changes the tasks'
// live entries (the tasks it closed), and takes the state mutex inside it for that. In the lock
// order it comes after the schedule lock and the schedules' commit order and before the state
// mutex (see the component's README, "Lock order").
//
// A change nobody waits for (a run's settlement, made by its driver after the admission that
// started it answered) takes the order `after_waiting`: only once no `in_order` section waits
// for it, so that the admissions of a burst of webhook deliveries commit one after another
// and the settlements of the runs they started come after them, not between them. Such a
// change waits only while sections keep coming, which admission's rate limits bound.
//
// Changes of one kind that may share a transaction join (`joined`): a start that takes up
// hundreds of runs has their drivers settle them at once, and one commit each (its log pages
// written and synced, with the commit order held) made the settlements one long queue. A
// joiner queues itself; the first one queued while no batch is being made leads: it takes the
// joiners queued so far (at most `limit`, itself first when none waits before it) and makes
// their changes together (`lead`, which takes the commit order), while the others wait for
// theirs to be made. A joiner leads at most one batch at a time, and each joiner is made in
// exactly one batch; one that waits leads the next batch when the one being made ends.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "vok_orchestrate/error.hpp"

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

  // One change of a joined batch; what it answers is its own (set by the batch's leader).
  struct Joiner {
    bool made = false;  // guarded by the joiners' mutex
  };

  // Makes `me` in a batch with the joiners queued beside it (see above): returns once a batch
  // holding it was made. `lead(std::span<Joiner* const>)` makes one batch, in queue order,
  // and must not throw; the joiners' own answers are its to set.
  template <class Lead>
  void joined(Joiner& me, std::size_t limit, Lead&& lead) {
    std::unique_lock lock(join_mutex_);
    joiners_.push_back(&me);
    for (;;) {
      joined_.wait(lock, [&] { return me.made || !leading_; });
      if (me.made) return;
      leading_ = true;
      const auto n = std::min(std::max<std::size_t>(limit, 1), joiners_.size());
      const std::vector<Joiner*> batch(joiners_.begin(), joiners_.begin() + n);
      joiners_.erase(joiners_.begin(), joiners_.begin() + n);
      lock.unlock();
      lead(std::span<Joiner* const>(batch));
      lock.lock();
      for (Joiner* j : batch) j->made = true;
      leading_ = false;
      // Every joiner waits on the one condition: those of the batch return, the first of the
      // others leads the next one. A batch is made once per many joiners, not per joiner.
      joined_.notify_all();
    }
  }

  // Asked in every joined batch's transaction after its changes, with how many it holds: an
  // error rolls the batch back whole. None in the program; a test stops a start between two
  // batches with it. Set before the first batch, never while one may be made.
  void check_batches(std::function<Status(std::size_t)> check) { batch_check_ = std::move(check); }
  Status batch_checked(std::size_t size) const {
    return batch_check_ ? batch_check_(size) : Status{};
  }
  // Called once a joined batch committed, before its sections let go: none in the program; a
  // test looks there at what memory holds. Set as `check_batches` is.
  void on_batch_commit(std::function<void()> seen) { batch_seen_ = std::move(seen); }
  void batch_committed() const {
    if (batch_seen_) batch_seen_();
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

  std::mutex join_mutex_;           // guards the joiners, never held across a batch
  std::condition_variable joined_;  // joiners waiting for their batch or their turn to lead
  std::deque<Joiner*> joiners_;     // queued, not yet in a batch
  bool leading_ = false;            // a batch is being made
  std::function<Status(std::size_t)> batch_check_;
  std::function<void()> batch_seen_;
};

}  // namespace vok_orchestrate::core
