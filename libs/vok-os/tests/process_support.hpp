// Helpers for tests with real child processes: read a pipe to its end, and wait for any
// process (not only our own children) to be gone, through its pidfd rather than sleeping.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "vok_os/fs/file.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_os::testing {

inline std::string read_to_end(const fs::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads one line (without its "\n").
inline std::string read_line(const fs::File& f) {
  std::string out;
  char c;
  while (::read(f.fd(), &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// True once `pid` has exited (a zombie counts as exited), waiting up to `limit`.
inline bool exits_within(pid_t pid, std::chrono::milliseconds limit) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH;  // already reaped
  fs::File pidfd(static_cast<int>(fd));
  auto r =
      sync::wait_child_exit(pidfd.fd(), sync::CancelToken::never(), sync::Clock::now() + limit);
  return r && *r == sync::FdWait::ready;
}

}  // namespace vok_os::testing
