// Reading a file and copying it (clone, else copy_file_range, else read/write) under a byte
// limit, noticing a file that grew or changed meanwhile.
#include "vok_os/fs/bounded.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "vok_core/result.hpp"

namespace vok_os::fs {

namespace {

// Reads or copies an open file under a byte limit and fails when the file turns out to have
// changed on the way. Both operations take the size first, refuse a file already over the limit,
// and check again once the bytes have moved, since another process may be writing meanwhile.
// read_bounded() collects into a string; copy_bounded() tries a clone and falls back to
// copy_data(), which itself falls back from copy_file_range to read_some() and write_all(). A copy
// that fails a later check is unlinked.
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The single callback of the process, empty until set_copy_observer() fills it.
std::function<void()>& copy_observer() {
  static std::function<void()> observer;
  return observer;
}

IoError snapshot_error(const char* message) {
  return IoError(IoErrorKind::other, message);
}

// read(2) retried on EINTR.
IoResult<std::size_t> read_some(int fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

// write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
IoResult<void> write_all(int fd, const char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies up to `limit` bytes from the source's current position; returns the count.
IoResult<std::uint64_t> copy_data(int from, int to, std::uint64_t limit) {
  std::uint64_t copied = 0;
  bool kernel_copy = true;
  std::string buf;
  while (copied < limit) {
    // At most 1 GiB is asked for in one call, and never more than the limit still allows.
    std::uint64_t want = std::min<std::uint64_t>(limit - copied, 1 << 30);
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return copied;
      if (errno == EINTR) continue;
      // These errors are taken to mean that the kernel cannot copy between these two files; any
      // other is a real failure. Null offsets made the earlier calls advance both file positions,
      // so the plain loop continues where they stopped.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM)
        return std::unexpected(IoError::last_os_error());
      kernel_copy = false;  // this pair of files needs a plain read/write loop
      buf.resize(64 * 1024);
    }
    auto n = VOK_TRY(read_some(from, buf.data(), std::min<std::uint64_t>(want, buf.size())));
    if (n == 0) return copied;
    VOK_TRY(write_all(to, buf.data(), n));
    copied += n;
  }
  return copied;
}

// Errors that mean a clone is not possible here, so the data must be copied. A filesystem that
// does not know the request answers ENOTTY.
bool clone_unsupported(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY || err == EINVAL;
}

}  // namespace

IoResult<std::string> read_bounded(File file, std::uint64_t limit) {
  auto st = VOK_TRY(file.status());
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit)
    return std::unexpected(IoError(IoErrorKind::other, "file exceeds the capture limit"));
  // With a limit of 10 the loop may read 11 bytes, and the eleventh proves the file too long. At
  // the largest limit the addition would wrap to 0, so it is left out.
  std::uint64_t cap = limit == kMax ? kMax : limit + 1;  // one more byte reveals growth
  std::string out;
  // The size is only a hint for the first allocation, held to 1 MiB so that a huge reported size
  // does not reserve memory at once.
  out.reserve(std::min(size, kMiB));
  for (;;) {
    if (out.size() >= cap) break;
    if (out.size() == out.capacity()) {
      // Grow by what is read so far, but never more than 1 MiB ahead of it.
      std::uint64_t ahead = std::clamp<std::uint64_t>(out.size(), 8192, kMiB);
      out.reserve(out.size() + std::min<std::uint64_t>(ahead, cap - out.size()));
    }
    std::size_t room = std::min<std::uint64_t>(out.capacity() - out.size(), cap - out.size());
    std::size_t old = out.size();
    // The string is lengthened to give read a place to write, then cut back to the bytes that
    // arrived.
    out.resize(old + room);
    const std::size_t n = VOK_TRY(read_some(file.fd(), out.data() + old, room));
    out.resize(old + n);
    if (n == 0) break;
  }
  if (out.size() > limit)
    return std::unexpected(IoError(IoErrorKind::other, "file grew past the capture limit"));
  return out;
}

IoResult<std::uint64_t> copy_bounded(File source, const std::filesystem::path& destination,
                                     std::uint64_t limit) {
  auto first = VOK_TRY(source.status());
  auto size = static_cast<std::uint64_t>(first.st_size);
  if (!S_ISREG(first.st_mode) || size > limit)
    return std::unexpected(snapshot_error("file exceeds the snapshot limit"));
  // Runs after the first status and before any byte is copied, so a change the observer makes to
  // the source meets the checks below.
  if (auto& observe = copy_observer()) observe();

  // The destination must be new: O_EXCL fails with EEXIST and nothing is created.
  File dest = VOK_TRY(File::open(destination, O_WRONLY | O_CREAT | O_EXCL, 0666));
  bool keep = false;
  // Declared only after the open succeeded, so a destination that already existed is not removed.
  // From here on each early return unlinks the new file.
  struct Cleanup {
    const std::filesystem::path& path;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());  // a failed removal is ignored
    }
  } cleanup{destination, keep};

  // The mode given to open is reduced by the umask; fchmod sets the source's permission bits
  // exactly.
  if (::fchmod(dest.fd(), first.st_mode & 07777) != 0)
    return std::unexpected(IoError::last_os_error());
  // A clone takes the whole source whatever the limit, so the size checks further down matter for
  // it too.
  if (::ioctl(dest.fd(), FICLONE, source.fd()) != 0) {
    if (!clone_unsupported(errno)) return std::unexpected(IoError::last_os_error());
    auto copied = VOK_TRY(copy_data(source.fd(), dest.fd(), limit));
    char extra;
    // copy_data() stops at the limit even when more follows; one more readable byte shows that the
    // source grew.
    if (VOK_TRY(read_some(source.fd(), &extra, 1)) == 1)
      return std::unexpected(snapshot_error("file grew past the snapshot limit"));
    // Also catches a source that was not positioned at its start, since fewer bytes than `size`
    // are then copied.
    if (copied != size) return std::unexpected(snapshot_error("file changed during snapshot"));
  }

  auto now = VOK_TRY(source.status());
  struct stat written {};
  if (::stat(destination.c_str(), &written) != 0) return std::unexpected(IoError::last_os_error());
  auto written_size = static_cast<std::uint64_t>(written.st_size);
  // Size alone would miss a rewrite of equal length, so the modification time must match to the
  // nanosecond as well.
  bool same_time =
      now.st_mtim.tv_sec == first.st_mtim.tv_sec && now.st_mtim.tv_nsec == first.st_mtim.tv_nsec;
  if (written_size > limit || written_size != size ||
      static_cast<std::uint64_t>(now.st_size) != size || !same_time)
    return std::unexpected(snapshot_error("file changed during snapshot"));
  // Closed before `keep` is set, so that an error reported by the close still removes the copy.
  VOK_TRY(dest.close());
  keep = true;
  return size;
}

void detail::set_copy_observer(std::function<void()> observer) {
  copy_observer() = std::move(observer);
}

}  // namespace vok_os::fs
