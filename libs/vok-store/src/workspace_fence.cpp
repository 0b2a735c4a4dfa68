// The workspace fence: an advisory lock on `<root>/workspace.fence` that serialises changes
// of where a project lives across handles and processes. The fence file is trusted only
// while it is private: a regular file with one hard link, owned by this effective user,
// with no permission bit for group or others. Its content is never read or written; only
// its lock matters, held as long as the caller keeps the open file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vok_store/store.hpp"

namespace vok_store {

namespace {

bool is_private(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

StoreResult<vok_os::fs::File> Store::try_workspace_fence() const {
  auto file = VOK_TRY(
      vok_os::fs::File::open(root_ / "workspace.fence", O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  auto st = VOK_TRY(file.status());
  if (!is_private(st))
    return std::unexpected(
        StoreError::io(vok_os::IoErrorKind::other, "workspace fence is not private"));
  auto taken = VOK_TRY(file.try_lock_exclusive());
  if (!taken) return std::unexpected(StoreError(StoreError::ProjectBusy{}));
  VOK_TRY(verify_workspace_fence(file));
  return file;
}

StoreResult<void> Store::verify_workspace_fence(const vok_os::fs::File& fence) const {
  auto held = VOK_TRY(fence.status());
  struct stat named {};
  if (::lstat((root_ / "workspace.fence").c_str(), &named) != 0)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_nlink != 1 ||
      !is_private(named))
    return std::unexpected(StoreError::io(vok_os::IoErrorKind::other, "workspace fence changed"));
  return {};
}

}  // namespace vok_store
