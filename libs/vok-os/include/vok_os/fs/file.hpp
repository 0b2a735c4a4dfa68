// An open file descriptor with exactly one owner. Every descriptor vok_os hands out is a
// File, so no path can leak one: the destructor closes it, moves transfer ownership, and
// release() gives it up explicitly. Descriptors are always opened with O_CLOEXEC so child
// processes never inherit them by accident.
//
// Besides ownership, File offers the few calls on an open file that callers above the
// operating-system layer need: its status, writing a whole buffer, a data sync and a
// non-blocking exclusive advisory lock (flock), which is tied to this open file and ends
// when it is closed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "vok_os/io_error.hpp"

namespace vok_os::fs {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // open(2) of a path; O_CLOEXEC is always added.
  static IoResult<File> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the error of close(2) (the descriptor is gone either way).
  IoResult<void> close();
  // A second descriptor of the same open file (F_DUPFD_CLOEXEC): the two share the read
  // position and status flags.
  IoResult<File> duplicate() const;

  // fstat(2).
  IoResult<struct stat> status() const;
  // write(2) until every byte is written (interrupted writes are resumed).
  IoResult<void> write_all(std::string_view bytes) const;
  // fdatasync(2).
  IoResult<void> sync_data() const;
  // flock(LOCK_EX | LOCK_NB): true when taken, false when another open file holds it.
  IoResult<bool> try_lock_exclusive() const;

 private:
  int fd_ = -1;
};

}  // namespace vok_os::fs
