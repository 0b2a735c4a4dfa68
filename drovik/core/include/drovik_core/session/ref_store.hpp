// Storage helpers of refs and traces: the per-session ref store folder, the named ref store
// lock (a deadline-bounded exclusive lock on a private lock file), and the no-follow open of a
// stored file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/storage/file_lock.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "vok_os/fs/file.hpp"

namespace drovik_core {

struct RefStore {
  std::filesystem::path dir;
  bool unscoped = true;

  // The state root without a session; `<state root>/sessions/<id>` with one (its id
  // validated). Not created here.
  static AppResult<RefStore> for_session(const std::optional<std::string_view>& session_id);
};

class RefStoreLock {
 public:
  // Opens or creates the lock file privately and locks it under the deadline, naming it
  // "ref store lock" in its messages.
  static Result<RefStoreLock> acquire_with_deadline(const std::filesystem::path& path,
                                                    const Deadline& deadline);

 private:
  explicit RefStoreLock(storage::FileLock lock) : lock_(std::move(lock)) {}
  storage::FileLock lock_;
};

// Opens for reading without following a link, close-on-exec, non-blocking; anything but a
// regular file is refused with "path is not a regular file".
vok_os::IoResult<vok_os::fs::File> open_nofollow(const std::filesystem::path& path);

}  // namespace drovik_core
