// The fault-injectable system calls of the project files.
#include "file_calls.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace vok_design::atomic::calls {

namespace {

constexpr std::size_t kPiece = 1 << 20;

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

// The errno the hook fails `call` with, 0 to run it.
int injected(Call call) {
  const auto& hook = fault_hook();
  return hook ? hook(call) : 0;
}

}  // namespace

void set_fault_hook(FaultHook hook) {
  fault_hook() = std::move(hook);
}

vok_os::IoResult<void> write_all(const vok_os::fs::File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    if (int e = injected(Call::write)) return std::unexpected(vok_os::IoError::from_errno(e));
    const ssize_t n = ::write(file.fd(), bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vok_os::IoError::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

vok_os::IoResult<void> flush(const vok_os::fs::File& file, Call call) {
  if (int e = injected(call)) return std::unexpected(vok_os::IoError::from_errno(e));
  while (::fsync(file.fd()) != 0) {
    if (errno != EINTR) return std::unexpected(vok_os::IoError::last_os_error());
  }
  return {};
}

vok_os::IoResult<void> exchange(const vok_os::fs::File& dir, const std::string& a,
                                const std::string& b) {
  if (int e = injected(Call::exchange)) return std::unexpected(vok_os::IoError::from_errno(e));
  if (::renameat2(dir.fd(), a.c_str(), dir.fd(), b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(vok_os::IoError::last_os_error());
  return {};
}

vok_os::IoResult<std::string> read_most(const vok_os::fs::File& file, std::uint64_t most) {
  if (int e = injected(Call::read)) return std::unexpected(vok_os::IoError::from_errno(e));
  // A regular file is read into a buffer of its size and one byte more (where the end shows),
  // not a piece of a mebibyte zeroed for every small file; one that grows meanwhile, or
  // anything else, grows the buffer a piece at a time.
  std::uint64_t first = kPiece;
  if (struct stat st{}; ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode))
    first = static_cast<std::uint64_t>(st.st_size) + 1;
  std::string out;
  std::size_t have = 0;
  for (;;) {
    if (have >= most) break;
    if (have == out.size()) {
      const std::uint64_t room = have == 0 ? first : kPiece;
      out.resize(have + static_cast<std::size_t>(std::min<std::uint64_t>(most - have, room)));
    }
    const ssize_t n = ::read(file.fd(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vok_os::IoError::last_os_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace vok_design::atomic::calls
