// File, the owned descriptor: open (always O_CLOEXEC), close, duplicate, status, whole
// writes, data sync and lock.
#include "vok_os/fs/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "c_path.hpp"

namespace vok_os::fs {

// Holds one descriptor per object, with -1 for none. A move hands the number over and leaves -1
// behind, so the source closes nothing afterwards. Failed system calls come back as an IoError
// made from errno before another call can change it.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<File> File::open(const std::filesystem::path& path, int flags, mode_t mode) {
  const char* name = VOK_TRY(detail::c_path(path));
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

// Reports an error the destructor would drop. The field is already -1 when the result is known, so
// a second call succeeds and the destructor does nothing.
IoResult<void> File::close() {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// The copy shares the file offset and any flock lock with this descriptor.
IoResult<File> File::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

IoResult<struct stat> File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

IoResult<void> File::write_all(std::string_view bytes) const {
  // A write may take only part: if 4 of 10 bytes go, the next round sends the other 6. After an
  // error, earlier parts may already be in the file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> File::sync_data() const {
  if (::fdatasync(fd_) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<bool> File::try_lock_exclusive() const {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another open of the file holds the lock: an answer, not an error.
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(IoError::last_os_error());
  }
  return true;
}

}  // namespace vok_os::fs
