// Execution ownership: which runtime executes a task, when several runtimes open one store
// (the window, a headless server, a second orchestrator of the same project), and the
// process-wide locks that every orchestrator of one store shares.
//
// The claim lives in the stored task record: `execution_owner` is the claiming orchestrator's
// token (a random UUID made once per orchestrator), `pid` and `pid_start` its process, so that
// another runtime can tell whether the claimant still runs. A task has a live holder when it
// names an owner and a pid and that process runs with that start time (this very process
// counts, under any token). The start time comes from the kernel's process table
// (vok_runtime::process); a process that runs but whose start time cannot be read is kept as
// the holder, and that decision is logged.
//
//   reserve_execution   one immediate store transaction: claims the task when nobody alive
//                       holds it and answers the stored task with an `ExecutionLease`
//   stamp_claim, claimed_lease
//                       a task made to be started at once, claimed in the very transaction
//                       that inserts it, and its lease once that transaction committed
//   ExecutionLease      the proof of a claim; dropping it gives the claim back, but only while
//                       the record still names its token (a claim taken over stays taken)
//   agent_execution_lock  one one-permit lock per (canonical store root, project, agent,
//                       lane) in the process: one turn of an agent per lane at a time
//   schedule_lock       one plain mutex per (canonical store root, key) in the process
//   require_agent_control, require_execution_control
//                       refuse control of work another live runtime holds (admitted work only)
//
// Both lock tables keep weak handles: a lock lives while someone holds it; dead entries are
// removed by the next call that has to make a lock. Each table's mutex is held only for the
// look-up and insert, never while the returned lock is held or awaited.
//
// Every operation is a blocking call that does its store work on the caller's thread. The
// control checks give a snapshot: a holder can appear or vanish right after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::core {

using EngineHandle = std::shared_ptr<const vok_runtime::engine::Engine>;

// Who claims: the engine through which the store is reached, the orchestrator's project (the
// scope of every record it reads and writes) and its token.
struct Claimant {
  EngineHandle engine;
  std::string project;
  std::string token;

  const vok_store::Store& store() const;
};

struct Reservation;

// A fresh orchestrator token: a version 4 UUID in hyphenated lower-case text.
std::string new_token();

// The proof that this orchestrator holds a task's execution. Made only by
// `reserve_execution`, never copied; dropping it clears the record's `execution_owner`, `pid`
// and `pid_start` in one store transaction when the record still names `owner`. A failed
// release is logged (target "vok_orchestrate::orchestrator::ownership") and leaves the claim
// to the liveness test of the next reservation.
class ExecutionLease {
 public:
  ExecutionLease(ExecutionLease&& other) noexcept;
  ExecutionLease& operator=(ExecutionLease&& other) noexcept;
  ExecutionLease(const ExecutionLease&) = delete;
  ExecutionLease& operator=(const ExecutionLease&) = delete;
  ~ExecutionLease();

  const std::string& scope() const { return scope_; }
  const std::string& task() const { return task_; }
  const std::string& owner() const { return owner_; }

 private:
  friend Result<Reservation> reserve_execution(const Claimant& claimant, std::string_view task);
  friend Result<std::vector<Reservation>> reserve_executions(const Claimant& claimant,
                                                             const std::vector<std::string>& tasks);
  friend ExecutionLease claimed_lease(const Claimant& claimant, std::string task);
  // The same for every task of `tasks` in one immediate transaction, answered in their order;
  // the first failure (a missing task included) rolls all back and is returned.
  Result<std::vector<Reservation>> reserve_executions(const Claimant& claimant,
                                                      const std::vector<std::string>& tasks);
  ExecutionLease(EngineHandle engine, std::string scope, std::string task, std::string owner);
  void release();

  std::string scope_;
  std::string task_;
  std::string owner_;
  EngineHandle engine_;  // empty once moved from
};

// The task as stored after a reservation, with the lease when this orchestrator now holds it.
struct Reservation {
  record::TaskRecord task;
  std::optional<ExecutionLease> lease;
};

// Whether the process `pid` (started at `start`, when recorded) still runs. A running process
// whose start time cannot be read counts as running; that is logged with `task`.
bool holder_alive(std::uint32_t pid, std::optional<std::uint64_t> start, std::string_view task);
// Whether the task names an owner and a pid whose process still runs.
bool has_live_holder(const record::TaskRecord& task);
// A stored agent as loading its project settles it: its running list (and current task) keep
// only the tasks a live process holds, and an agent left running or waiting with none is
// idle. What an orchestrator not opened yet shows of its agents.
Result<record::AgentRecord> recovered_agent(const vok_store::Store& store,
                                            record::AgentRecord agent);

// In one immediate transaction of the claimant's project: a missing task is UnknownTask; a
// done task, a task with a live holder, and a failed or cancelled task without a retained
// result ("orch_work_result" under its id) come back unchanged without lease; a failed or
// cancelled task with a retained result is set to queued; the task is then stamped with the
// token, this process's id and start time, written back, and answered with a lease. A store
// failure or an unreadable record rolls back and is returned (Store or Json).
Result<Reservation> reserve_execution(const Claimant& claimant, std::string_view task);
// The same for every task of `tasks` in one immediate transaction, answered in their order;
// the first failure (a missing task included) rolls all back and is returned.
Result<std::vector<Reservation>> reserve_executions(const Claimant& claimant,
                                                    const std::vector<std::string>& tasks);

// A new task this orchestrator starts at once, claimed where it is made: stamped with the
// claimant's token, this process's id and start time, as a reservation would stamp it, for
// the transaction that inserts it. Nobody else can hold a task not stored yet, so the
// reservation's checks have nothing to decide.
void stamp_claim(const Claimant& claimant, record::TaskRecord& task);
// The lease of `task` once the transaction that inserted it stamped (`stamp_claim`) has
// committed: the same proof a reservation answers, given back the same way.
ExecutionLease claimed_lease(const Claimant& claimant, std::string task);

// Refuses with NotAllowed "this agent has work in another live runtime; use its connection"
// when an admitted task of `agent` is held by another token in a live process; a stored task
// that does not read fails the check (Json). The tasks' states are not looked at.
Status require_agent_control(const Claimant& claimant, std::string_view agent);
// UnknownTask for a missing task; NotAllowed "the task belongs to another project" for
// another project's task; NotAllowed "this work is running in another live runtime; use its
// connection" for admitted work held by another token in a live process; otherwise allowed.
Status require_execution_control(const Claimant& claimant, std::string_view task);

// The one-permit lock of an agent on one lane, shared by every orchestrator of the process on
// the same store and project. Store error when the store root cannot be made canonical.
using AgentLock = vok_os::sync::Mutex<>;
Result<std::shared_ptr<AgentLock>> agent_execution_lock(const vok_store::Store& store,
                                                        std::string_view project,
                                                        std::string_view agent,
                                                        std::string_view lane);

// The plain mutex of `key` on this store, shared by every orchestrator of the process.
Result<std::shared_ptr<std::mutex>> schedule_lock(const vok_store::Store& store,
                                                  std::string_view key);

// How many entries the two tables hold now, live or dead (for tests and diagnostics).
std::size_t agent_lock_entries();
std::size_t schedule_lock_entries();

}  // namespace vok_orchestrate::core
