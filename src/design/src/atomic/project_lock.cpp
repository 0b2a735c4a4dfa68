// Taking, re-proving and releasing a project's lock file.
#include "vok_design/atomic/project_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vok_design/atomic/project_files.hpp"
#include "vok_design/encoding/encode.hpp"

namespace vok_design::atomic {

namespace {

// Unlocks an open handle, retrying when interrupted; other failures are reported and left.
void unlock(vok_os::fs::File& file) {
  // An empty handle, such as a lock that has been released already, has no descriptor to pass to
  // flock.
  if (!file.is_open()) return;
  while (::flock(file.fd(), LOCK_UN) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "Cannot release design lock: %s\n",
                 vok_os::IoError::last_os_error().message().c_str());
    break;
  }
}

// Mode 0600 passes and 0640 fails, because 077 covers every group and other permission bit. The
// owner must be the effective user, not the real one.
bool private_lock_file(const struct stat& st) {
  return (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must be given up before its handles are overwritten. The self check
    // above keeps a self-move from dropping the lock.
    release();
    identity_ = std::move(other.identity_);
    file_name_ = std::move(other.file_name_);
    file_ = std::move(other.file_);
    dir_ = std::move(other.dir_);
    fence_ = std::move(other.fence_);
    // A moved-from optional still counts as engaged, so it is emptied here; otherwise the other
    // object's release would go on to its fence.
    other.fence_.reset();
  }
  return *this;
}

ProjectLock::~ProjectLock() {
  release();
}

void ProjectLock::release() {
  // flock belongs to the open file description, so an explicit unlock also frees it when a
  // duplicated descriptor is still open elsewhere. The project file is unlocked before the fence.
  unlock(file_);
  if (fence_) unlock(*fence_);
  file_ = vok_os::fs::File();
  dir_ = vok_os::fs::File();
  fence_.reset();
}

Status ProjectLock::verify() const {
  // The name is opened afresh because flock follows the inode, not the path: after a delete and
  // re-create, the held handle would still be locked while the name leads to another file.
  auto named = VOK_TRY(open_at(dir_, file_name_, O_RDONLY));
  auto held = file_.status();
  if (!held) return fail(held.error().message());
  auto found = named.status();
  if (!found) return fail(found.error().message());
  // Device and inode together identify the file. A link count of 0 means the held file was
  // unlinked, and 2 means it has a second name; both are refused.
  if (held->st_dev != found->st_dev || held->st_ino != found->st_ino || held->st_nlink != 1 ||
      found->st_nlink != 1 || !private_lock_file(*found))
    return fail("Project lock changed");
  return {};
}

Result<FileIdentity> ProjectLock::identity() const {
  VOK_TRY(verify());
  auto held = file_.status();
  if (!held) return fail(held.error().message());
  return FileIdentity{static_cast<std::int64_t>(held->st_dev),
                      static_cast<std::uint64_t>(held->st_ino)};
}

vok_core::Expected<ProjectLock, LockError> try_project_lock(const vok_os::fs::File& lock_dir,
                                                            std::string_view identity) {
  auto invalid = [](std::string message) {
    return std::unexpected(LockError::invalid(std::move(message)));
  };
  if (!encoding::valid_id(identity)) return invalid("Invalid project identity");
  std::string name = encoding::hash(identity) + ".lock";
  // Without O_EXCL an existing file is opened as it is, which is why its type, links, mode and
  // owner are checked before locking.
  auto file = open_at(lock_dir, name, O_RDWR | O_CREAT);
  if (!file) return invalid(file.error().message());
  auto st = file->status();
  if (!st) return invalid("Cannot inspect project lock: " + st.error().message());
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || !private_lock_file(*st))
    return invalid("Invalid project lock");
  auto locked = file->try_lock_exclusive();
  if (!locked) return invalid("Cannot lock project: " + locked.error().message());
  // Contention is reported as busy and every other failure as invalid, so a caller can tell when
  // waiting may help.
  if (!*locked) return std::unexpected(LockError::busy());
  // The lock keeps its own directory handle, since verify has to open the name again later.
  auto dir = lock_dir.duplicate();
  if (!dir) return invalid("Cannot hold lock directory: " + dir.error().message());
  return ProjectLock(std::string(identity), std::move(name), std::move(*file), std::move(*dir));
}

}  // namespace vok_design::atomic
