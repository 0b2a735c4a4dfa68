// The per-project lock: one process at a time holds a project (or an agent turn's lease) by
// an exclusive, non-blocking `flock` on a private lock file "<sha256 of the identity>.lock"
// in the lock folder. The file is made on first use and never removed; only the `flock` on it
// means anything. A holder that is busy elsewhere is told so at once: nothing here waits.
//
// A held lock can be re-proved at any time (`verify`): the lock file is looked up again by
// name and must still be the very file held (device and inode), single-linked, private and
// owned by this user, so a lock file replaced behind the holder's back is noticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_design::atomic {

// The failure of `try_project_lock`: `invalid` with its message, or `busy` (another open
// file holds the lock; no message).
struct LockError {
  enum class Kind : std::uint8_t { invalid, busy };
  Kind kind = Kind::invalid;
  std::string message;

  static LockError busy() { return {Kind::busy, {}}; }
  static LockError invalid(std::string message) { return {Kind::invalid, std::move(message)}; }
  bool is_busy() const { return kind == Kind::busy; }
  friend bool operator==(const LockError&, const LockError&) = default;
};

// A file's identity: its device and inode.
struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class ProjectLock {
 public:
  ProjectLock(ProjectLock&&) noexcept = default;
  ProjectLock& operator=(ProjectLock&& other) noexcept;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  // Unlocks the lock file and the attached fence (errors go to standard error as "Cannot
  // release design lock: <error>"), then closes them.
  ~ProjectLock();

  const std::string& identity_text() const { return identity_; }
  const std::string& file_name() const { return file_name_; }

  // Nothing while the lock file found by name is still the one held, single-linked, private
  // and this user's; "Project lock changed" otherwise (or the open's or inspection's text).
  Status verify() const;
  // `verify`, then the held lock file's device and inode.
  Result<FileIdentity> identity() const;

  // Keeps a second locked handle (the record store's workspace fence) for as long as the
  // lock is held; it is unlocked and closed with the lock.
  void attach_fence(vok_os::fs::File fence) { fence_ = std::move(fence); }
  const std::optional<vok_os::fs::File>& fence() const { return fence_; }

 private:
  friend vok_core::Expected<ProjectLock, LockError> try_project_lock(const vok_os::fs::File&,
                                                                     std::string_view);
  ProjectLock(std::string identity, std::string file_name, vok_os::fs::File file,
              vok_os::fs::File dir)
      : identity_(std::move(identity)),
        file_name_(std::move(file_name)),
        file_(std::move(file)),
        dir_(std::move(dir)) {}
  void release();

  std::string identity_;
  std::string file_name_;
  vok_os::fs::File file_;
  vok_os::fs::File dir_;
  std::optional<vok_os::fs::File> fence_;
};

// Locks `identity` (1 to 128 ASCII letters, digits, '-', '_') in the open lock folder.
vok_core::Expected<ProjectLock, LockError> try_project_lock(const vok_os::fs::File& lock_dir,
                                                            std::string_view identity);

}  // namespace vok_design::atomic
