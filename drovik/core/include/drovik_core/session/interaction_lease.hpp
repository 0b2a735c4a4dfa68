// The cross-process interaction lease: only one agent at a time drives the user's desktop.
// A lease is a process-wide guard (one atomic flag, polled every millisecond) plus an
// exclusive flock on the per-user lease file `<runtime base>/drovik-<euid>/interaction.lock`
// (polled every 10 ms), so two threads of one process and two processes of one user are
// serialised alike. The guard is always taken before the file lock. Nothing waits beyond the
// caller's deadline; every failure path closes what it opened and releases the guard.
//
// A child process started while its parent holds the lease adopts it through the inherited
// descriptor named by DROVIK_INTERACTION_LEASE_FD. An adopted lease owns that descriptor and
// closes it when released, so that a child which let its lease go no longer keeps the lock
// file open (its parent's next acquisition would otherwise wait on its own child).
//
// The runtime base is the user's runtime folder ($XDG_RUNTIME_DIR, when it is a private folder
// of this user), else a private folder of the store: never a folder every user may write to,
// where another user could take the lease folder's name first and block the lease.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/storage/file_lock.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {

inline constexpr const char* kLeaseFdVariable = "DROVIK_INTERACTION_LEASE_FD";

// The process guard: PROCESS_LEASE_HELD set while a guard lives.
class ProcessLeaseGuard {
 public:
  // TIMEOUT with {"kind": "interaction_process_lock_timeout", "contention_count"}.
  static Result<ProcessLeaseGuard> acquire(const Deadline& deadline);
  ProcessLeaseGuard(ProcessLeaseGuard&& other) noexcept;
  ProcessLeaseGuard& operator=(ProcessLeaseGuard&&) = delete;
  ~ProcessLeaseGuard();

  std::uint64_t contention() const { return contention_; }

 private:
  explicit ProcessLeaseGuard(std::uint64_t contention) : contention_(contention) {}
  std::uint64_t contention_;
  bool held_ = true;
};

// Whether this process holds its lease guard now.
bool process_lease_held();

class InteractionLease {
 public:
  InteractionLease(const Deadline& deadline, storage::FileLock lock, ProcessLeaseGuard guard);

  const Deadline& deadline() const { return deadline_; }
  // The lock's and the guard's failed attempts together.
  std::uint64_t contention_count() const { return contention_; }
  // The lease file's descriptor, for a child that is to adopt the lease (make an inheritable
  // duplicate of it).
  int descriptor() const;

 private:
  Deadline deadline_;
  std::shared_ptr<void> keep_alive_;
  std::shared_ptr<storage::FileLock> lock_;
  std::shared_ptr<ProcessLeaseGuard> guard_;
  std::uint64_t contention_;
};

struct LeaseLocation {
  std::filesystem::path runtime_base;
  // `<runtime base>/drovik-<euid>`.
  std::filesystem::path folder() const;

  // The user's runtime folder when `runtime_dir` (the value of XDG_RUNTIME_DIR, read where
  // the program is composed) names one (vok_os::dirs::private_runtime_dir). Otherwise
  // `fallback`, a private folder of the program's own (the store folder).
  static LeaseLocation for_user(std::optional<std::string_view> runtime_dir,
                                std::filesystem::path fallback);
};

Result<InteractionLease> acquire_unix_interaction_lease(const Deadline& deadline,
                                                        const LeaseLocation& where);
Result<InteractionLease> adopt_inherited_unix_interaction_lease(int fd, const Deadline& deadline,
                                                                const LeaseLocation& where);
// Owned by the effective user and a real folder (its mode reset to 0700 when it has group or
// other bits); else INTERNAL "Interaction runtime directory is not a private user-owned
// directory".
Result<void> validate_unix_runtime_directory(const std::filesystem::path& folder, uid_t euid);

// Acquires or adopts, as the variable says (its value, or none when it is not set).
Result<InteractionLease> acquire_or_adopt_interaction_lease(
    std::optional<std::string_view> inherited_fd, const Deadline& deadline,
    const LeaseLocation& where);
// The same with the variable read from this process's environment.
Result<InteractionLease> acquire_interaction_lease_from_environment(const Deadline& deadline,
                                                                    const LeaseLocation& where);

}  // namespace drovik_core
