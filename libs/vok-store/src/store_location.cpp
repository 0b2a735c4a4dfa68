// The location guard of guarded handles (see store_location.hpp).
#include "vok_store/store_location.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "sqlite/database.hpp"

namespace vok_store {

namespace {

// Used both for a folder and for a database that is no longer the one held, so a caller cannot
// tell the two apart.
StoreError location_changed() {
  return StoreError::io(vok_os::IoErrorKind::other, "store location changed");
}

}  // namespace

StoreResult<DatabaseIdentity> StoreLocation::database_identity(const vok_os::fs::File& folder) {
  // The lookup starts at the open folder, not at a path, so renaming the folder does not change
  // which `meta.db` is meant.
  struct stat st {};
  if (::fstatat(folder.fd(), "meta.db", &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  // A symbolic link is not followed and so fails as a non-regular file; a second hard link would
  // give the same inode another name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::unexpected(StoreError::io(vok_os::IoErrorKind::other, "invalid database location"));
  return DatabaseIdentity{st.st_dev, st.st_ino};
}

StoreResult<void> StoreLocation::verify(const std::filesystem::path& root) const {
  auto held = VOK_TRY(folder_.status());
  struct stat named {};
  if (::stat(root.c_str(), &named) != 0)
    return std::unexpected(StoreError(vok_os::IoError::last_os_error()));
  // If the folder is renamed and another made at `root`, the path leads to a different inode and
  // this fails, even when both hold a `meta.db`.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || !S_ISDIR(held.st_mode))
    return std::unexpected(location_changed());
  auto identity = VOK_TRY(database_identity(folder_));
  if (!(identity == identity_)) return std::unexpected(location_changed());
  return {};
}

StoreResult<void> StoreLocation::verify_connection(const sqlite::Database& db) {
  int moved = 0;
  int rc = sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  // A file system layer that does not know this request returns an error code, which counts as a
  // failure just as a moved file does.
  if (rc != SQLITE_OK || moved != 0)
    return std::unexpected(
        StoreError::io(vok_os::IoErrorKind::other, "database location cannot be verified"));
  return {};
}

}  // namespace vok_store
