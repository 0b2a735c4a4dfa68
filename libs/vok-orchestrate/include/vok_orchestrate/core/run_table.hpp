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
// Thread safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <utility>

namespace vok_orchestrate::core {

class RunTable {
 public:
  // Runs `change` (a store transaction of automations or runs and the sending of its events)
  // with the commit order held; answers what it answers. `change` must not call `in_order`
  // again, nor wait for a permit, a model or a person.
  template <class Change>
  decltype(auto) in_order(Change&& change) {
    const std::lock_guard order(order_);
    return std::forward<Change>(change)();
  }

 private:
  std::mutex order_;
};

}  // namespace vok_orchestrate::core
