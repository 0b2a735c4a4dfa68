// Waiting for a descriptor to become readable (or a child to exit) with poll, woken by a
// CancelToken through an eventfd.
#include "vok_os/sync/fd_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "vok_os/fs/file.hpp"

namespace vok_os::sync {

namespace {

// Milliseconds until `deadline` for poll, rounded up so a wait never ends early.
int poll_timeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Polls `fd` for `events` together with an eventfd that a waker on `token` writes to.
IoResult<FdWait> wait_fd(int fd, short events, const CancelToken& token,
                         std::optional<Deadline> deadline) {
  fs::File wake;
  Waker waker;
  if (token.stop_token().stop_possible()) {
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return std::unexpected(IoError::last_os_error());
    wake = fs::File(efd);
    waker = token.on_cancel([efd] {
      std::uint64_t one = 1;
      // A full counter (EAGAIN) already wakes the poll; nothing else can fail here.
      (void)!::write(efd, &one, sizeof one);
    });
  }
  pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  nfds_t count = wake.is_open() ? 2 : 1;
  for (;;) {
    int n = ::poll(fds, count, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (fds[0].revents != 0) {
      if (fds[0].revents & POLLNVAL) return std::unexpected(IoError::from_errno(EBADF));
      return FdWait::ready;
    }
    if (count == 2 && fds[1].revents != 0) return FdWait::cancelled;
    if (n == 0 && deadline && Clock::now() >= *deadline) return FdWait::timed_out;
  }
}

}  // namespace

IoResult<FdWait> wait_readable(int fd, const CancelToken& token, std::optional<Deadline> deadline) {
  return wait_fd(fd, POLLIN, token, deadline);
}

IoResult<FdWait> wait_writable(int fd, const CancelToken& token, std::optional<Deadline> deadline) {
  return wait_fd(fd, POLLOUT, token, deadline);
}

}  // namespace vok_os::sync
