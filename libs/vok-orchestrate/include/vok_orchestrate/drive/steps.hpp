// Steps: the task driver's steps on a core: its waits before a turn (a dependency,
// a stored retry time, a suspension), the suspension cleared, and the outcome settled or the
// task left to the next process. Made over a core by the driver (`core::Steps{core}`).
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Steps {
 public:
  explicit Steps(Inner& core) : core_(core) {}

  // Settles the driver's outcome. A final state, overridden by the task's recorded stop
  // (`with_stop`), is written with the result mail of a chat it was handed off from (in one
  // section) and saved; then its owner's running list, counters
  // and state follow, its outputs pass to its parent's agent, the agent that delegated it hears
  // of it, a task that did not end done cancels its children, its end is announced, its work
  // item follows, its chat gets its report and its schedule counts the run; only then is it
  // released to its waiters (a failed save is returned). An open state hands the task to the
  // next process (`leave`).
  Status finish(std::string_view task, Final outcome);
  // `finish` of a final outcome whose section first looks at the task's token: none, with
  // nothing written and `outcome` kept, when it is cancelled (not by the program's stop) and
  // `drained` is false, so that the caller drains its turns' changes and comes back.
  std::optional<Status> finish_drained(std::string_view task, Final& outcome, bool drained);
  // Hands a live task over to the next process; a task put back queued is announced.
  void leave(std::string_view task);
  // The driver's waits before a turn: a dependency's final record, and an agent that is no
  // longer suspended (re-checked at least every 250 ms).
  DependencyOutcome wait_dependency(std::string_view task, std::string_view dependency);
  // The wait for a stored retry time (`retry_at_ms`): the task shows as queued until then,
  // and the schedule that made it is checked at once and every 250 ms. True when the driver
  // may go on (the time is cleared); false when the task was cancelled, or stopped because its
  // schedule is gone or paused (the time is kept). A store that cannot be read is asked again
  // at the next check.
  bool wait_to_retry(std::string_view task);
  SuspensionOutcome wait_suspension(std::string_view task, std::string_view agent);
  // The driver's step after a suspension ends: clears the Suspend request and renews the
  // task's cancel token; false when the task had none.
  bool clear_suspend(std::string_view task);

 private:
  Inner& core_;
};

}  // namespace vok_orchestrate::core
