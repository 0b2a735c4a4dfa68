// Connection reads and writes over vok_os::sync waits (conn.hpp).
#include "conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "vok_os/sync/fd_wait.hpp"

namespace vok_server::serve {

namespace {

using vok_os::IoError;
using vok_os::IoErrorKind;
using vok_os::sync::FdWait;

IoError timed_out() {
  return IoError(IoErrorKind::timed_out, "connection timed out");
}

}  // namespace

Conn::Conn(vok_os::fs::File socket, std::string peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {
  // Without the flag, recv and sendmsg could block in the kernel, where neither the cancel token
  // nor a deadline is looked at. The current flags are read first so that setting this one keeps
  // the others.
  const int flags = ::fcntl(socket_.fd(), F_GETFL);
  if (flags >= 0) (void)::fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);  // best effort
}

vok_os::IoResult<std::size_t> Conn::read_some(char* out, std::size_t size,
                                              const vok_os::sync::CancelToken& cancel,
                                              std::optional<vok_os::sync::Deadline> deadline,
                                              const std::function<void()>& before_waiting) {
  // Tries the socket before waiting, so bytes already there are returned even when the deadline
  // has passed. A ready result only leads back to recv, and a wake that finds nothing waits again
  // towards the same absolute deadline. `size` must be above zero, since a 0 result means the peer
  // closed.
  while (true) {
    const ssize_t n = ::recv(socket_.fd(), out, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::last_os_error());
    if (before_waiting) before_waiting();
    const FdWait waited = VOK_TRY(vok_os::sync::wait_readable(socket_.fd(), cancel, deadline));
    if (waited == FdWait::cancelled) return std::unexpected(IoError::cancelled());
    if (waited == FdWait::timed_out) return std::unexpected(timed_out());
  }
}

vok_os::IoResult<void> Conn::write_all(std::string_view bytes,
                                       const vok_os::sync::CancelToken& cancel,
                                       std::chrono::milliseconds slice,
                                       const std::function<bool()>& waiting) {
  return write_all(bytes, std::string_view(), cancel, slice, waiting);
}

vok_os::IoResult<void> Conn::write_all(std::string_view first, std::string_view second,
                                       const vok_os::sync::CancelToken& cancel,
                                       std::chrono::milliseconds slice,
                                       const std::function<bool()>& waiting) {
  // Two empty views succeed without a system call.
  while (!first.empty() || !second.empty()) {
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    for (const std::string_view piece : {first, second}) {
      // Skipping empty pieces keeps the array packed: once `first` is sent, `second` moves to
      // index 0.
      if (piece.empty()) continue;
      pieces[message.msg_iovlen++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    const ssize_t n = ::sendmsg(socket_.fd(), &message, MSG_NOSIGNAL);
    if (n > 0) {
      const auto sent = static_cast<std::size_t>(n);
      // A send may stop anywhere. With 100 and 1000 bytes left, 300 sent drops all of `first` and
      // 200 of `second`; 60 sent leaves 40 of `first` and `second` whole.
      const std::size_t from_first = std::min(sent, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(sent - from_first);
      continue;
    }
    if (n == 0) return std::unexpected(IoError(IoErrorKind::other, "failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::last_os_error());
    // The slice starts anew at each wait. When it runs out and `waiting` is unset or returns true,
    // the loop simply tries the send again.
    const FdWait waited = VOK_TRY(
        vok_os::sync::wait_writable(socket_.fd(), cancel, vok_os::sync::Clock::now() + slice));
    if (waited == FdWait::cancelled) return std::unexpected(IoError::cancelled());
    if (waited == FdWait::timed_out && waiting && !waiting())
      return std::unexpected(IoError::cancelled());
  }
  return {};
}

bool Conn::peer_spoke() const {
  pollfd p{socket_.fd(), POLLIN, 0};
  // poll reports hang-ups and errors even though only POLLIN is requested, and it consumes
  // nothing. A failing poll (-1) counts as silence.
  return ::poll(&p, 1, 0) > 0;
}

void Conn::end_writes() {
  (void)::shutdown(socket_.fd(), SHUT_WR);  // a peer already gone is no concern here
}

void Conn::finish(const vok_os::sync::CancelToken& cancel, vok_os::sync::Deadline deadline) {
  // Must come before the reads: a peer waiting for the end of the answer might not close until it
  // sees it.
  end_writes();
  char scratch[4096];
  while (true) {
    const auto n = read_some(scratch, sizeof scratch, cancel, deadline);
    // End of input, cancellation, timeout and a read error all end the drain alike; the bytes read
    // are discarded.
    if (!n || *n == 0) return;
  }
}

}  // namespace vok_server::serve
