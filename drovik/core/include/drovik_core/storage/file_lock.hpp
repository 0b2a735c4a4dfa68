// The deadline-bounded exclusive file lock (flock) under the interaction lease, the ref
// store lock and the trace budgets. A lock is tried without blocking every 10 ms until the
// deadline passes; nothing waits beyond it. The lock belongs to the open file: releasing a
// FileLock closes its descriptor, which releases the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "vok_os/fs/file.hpp"

namespace drovik_core::storage {

class FileLock {
 public:
  FileLock(vok_os::fs::File file, std::uint64_t contention)
      : file_(std::move(file)), contention_(contention) {}

  // Opens or creates the lock file as a private file, then lock_file.
  static Result<FileLock> acquire(const std::filesystem::path& path, const Deadline& deadline,
                                  std::string_view purpose);

  int fd() const { return file_.fd(); }
  // Failed attempts made before the lock was obtained.
  std::uint64_t contention() const { return contention_; }

 private:
  vok_os::fs::File file_;
  std::uint64_t contention_;
};

// Locks an open file (taken over; closed on every failure). TIMEOUT with {"kind":
// "lock_timeout", "purpose", "path" (the file name only), "contention_count"} once the
// deadline passes; INTERNAL "Failed to acquire <purpose>: <system error>" for any other
// failure of flock.
Result<FileLock> lock_file(vok_os::fs::File file, const Deadline& deadline,
                           std::string_view purpose, const std::filesystem::path& path);
AdapterError lock_timeout(const Deadline& deadline, std::string_view purpose,
                          const std::filesystem::path& path, std::uint64_t contention);
// INTERNAL with the I/O error's text, not retryable.
AdapterError io_error(const vok_os::IoError& error);

}  // namespace drovik_core::storage
