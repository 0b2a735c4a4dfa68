// Descriptor reads and writes retried on EINTR.
#include "fd_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "vok_core/result.hpp"

namespace vok_runtime::detail {

using vok_os::IoError;

// Wraps read(2) and write(2) so that an interrupting signal does not reach callers as an error.
// `read_some` may return fewer bytes than asked for; `read_up_to` repeats it to fill the buffer,
// and `write_whole` has its own loop for short writes. Other failures return the system error.
vok_os::IoResult<std::size_t> read_some(const vok_os::fs::File& file, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

vok_os::IoResult<std::size_t> read_up_to(const vok_os::fs::File& file, char* buf,
                                         std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = VOK_TRY(read_some(file, buf + got, size - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

vok_os::IoResult<void> write_whole(const vok_os::fs::File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // If 4 of 10 bytes were accepted, the next round writes the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vok_runtime::detail
