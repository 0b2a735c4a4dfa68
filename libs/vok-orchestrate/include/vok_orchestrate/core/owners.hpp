// Owners: who runs what in one core: execution reservations and leases, the agent
// execution locks, the control checks, the external program a model names, the folder locks,
// the schedule lock and the creation lock. Reached as `Inner::owners()`.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Owners {
 public:
  explicit Owners(Inner& core) : core_(core) {}

  const std::shared_ptr<std::mutex>& schedule_lock() const;
  // The orchestrator-wide creation lock (one-shot submissions, agent creation, group changes).
  vok_os::sync::Mutex<>& creation_lock();
  Result<Reservation> reserve_execution(std::string_view task);
  Result<std::shared_ptr<AgentLock>> agent_execution_lock(std::string_view agent,
                                                          std::string_view lane);
  Status require_agent_control(std::string_view agent);
  Status require_execution_control(std::string_view task);
  // Gives a driver's lease back: the live record forgets the claim first, so no later save
  // of it writes the claim again.
  void give_back(std::optional<ExecutionLease> lease);
  // The program a model spec names: none for no spec and for a spec that names no program;
  // refused (NotAllowed) for a program the catalog does not have or will not run.
  Result<std::shared_ptr<worker::Worker>> worker_for(const std::optional<std::string>& model) const;
  // Which program run owns a workspace folder, and the folder guards parked for tasks.
  FolderLocks& folder_locks();

 private:
  Inner& core_;
};

inline const std::shared_ptr<std::mutex>& Owners::schedule_lock() const {
  return core_.schedule_lock_;
}
inline vok_os::sync::Mutex<>& Owners::creation_lock() {
  return core_.creation_lock_;
}
inline FolderLocks& Owners::folder_locks() {
  return core_.folder_locks_;
}

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Owners Inner::owners() const {
  return Owners(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
