// The location guard of a guarded store handle: the identity (device and inode numbers) of
// `meta.db` and an open read-only handle on the store folder, taken when the handle was
// opened. Before it writes, a guarded handle proves that its folder path still names the
// folder it opened, that `meta.db` is still that file and that the database connection was
// not moved; every mismatch is the Io error "store location changed" and nothing is
// repaired.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "vok_os/fs/file.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

namespace sqlite {
class Database;
}

struct DatabaseIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const DatabaseIdentity&, const DatabaseIdentity&) = default;
};

class StoreLocation {
 public:
  StoreLocation(DatabaseIdentity identity, vok_os::fs::File folder)
      : identity_(identity), folder_(std::move(folder)) {}

  // The identity of `meta.db` in the folder, read without following a symbolic link: it
  // must be a regular file with exactly one hard link ("invalid database location").
  static StoreResult<DatabaseIdentity> database_identity(const vok_os::fs::File& folder);

  // The folder path still names the held folder and `meta.db` still has the recorded
  // identity; otherwise "store location changed".
  StoreResult<void> verify(const std::filesystem::path& root) const;

  // The connection's database file was not moved or deleted since it was opened
  // (SQLite's "has moved" file control); otherwise "database location cannot be verified".
  static StoreResult<void> verify_connection(const sqlite::Database& db);

  const DatabaseIdentity& identity() const { return identity_; }
  const vok_os::fs::File& folder() const { return folder_; }

 private:
  DatabaseIdentity identity_;
  vok_os::fs::File folder_;
};

}  // namespace vok_store
