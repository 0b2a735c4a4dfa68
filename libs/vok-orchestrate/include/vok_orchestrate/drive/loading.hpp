// Loading: loading a core and what a stopped process left: the state filled from the
// store once, the tasks reserved and saved together, recovery, and the stop at shut-down. Made
// over a core by its caller (`core::Loading{core}`).
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

// The error text of a resumable task whose agent is gone.
inline constexpr std::string_view kAgentGoneText =
    "interrupted: the process stopped while it ran; its agent is gone";

class Loading {
 public:
  explicit Loading(Inner& core) : core_(core) {}

  // Fills the state from the store, once, before the core is handed out, and settles what a
  // stopped process left: a task another live process holds (or of an automation run) is left
  // as it is; an open task whose mutating call was cut short fails with the action named; any
  // other open task is resumed (waiting for "your answer", staying suspended, or queued to
  // continue after a restart). With `resume`, admitted tasks are reserved for this process
  // first. An agent keeps only the running tasks a live process holds. Answers the resumable
  // task ids in load order.
  Result<std::vector<std::string>> load(bool resume);
  // Whether the task continues interrupted work: the first call after loading or a fresh
  // reservation says so, later ones answer false.
  bool take_recovering(std::string_view task);
  // Reserves, in one transaction, every task of `tasks` that holds no lease yet, and keeps
  // the leases in their entries for `start` (as `start` keeps a reservation of its own).
  Status reserve_all(const std::vector<std::string>& tasks);
  // Writes the copies newer than the ones stored, all in one transaction.
  Status save_tasks(const std::vector<std::pair<record::TaskRecord, std::uint64_t>>& copies);
  // Stops the tasks as a shutdown of this core does: from now on a stopped turn without a
  // recorded request reads as Shutdown (its task is left to the next process).
  void shut_down(const std::vector<std::string>& tasks);
  // A token cancelled once the program stops (`Inner::stopping`: the engine asked to stop,
  // `shut_down`, or the run drivers stopped), for the waits a stop ends without settling.
  vok_os::sync::CancelToken stop_token() const;
  // Restarts the resumable tasks of `load` in load order: reserves in one transaction those
  // whose agent is still there, then takes each up in turn: one whose agent is gone is failed
  // (kAgentGoneText) on a thread of its own; any other is announced as queued ("continues after
  // a restart") unless it waits for its answer, and started. Answers those handed to a driver.
  std::vector<std::string> restart(const std::vector<std::string>& resumable);

 private:
  Inner& core_;
};

}  // namespace vok_orchestrate::core
