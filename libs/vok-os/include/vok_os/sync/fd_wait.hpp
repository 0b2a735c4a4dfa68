// Waits on file descriptors that also wake when a CancelToken fires: the blocking form of
// "await this pipe / this child process" used throughout the system.
//
// A wait polls the descriptor together with an eventfd that a Waker on the token writes
// to, so cancellation interrupts a poll that could otherwise block for ever. Child
// processes are waited on through their pidfd (pidfd_open), which becomes readable when
// the process exits; reaping it (waitpid) is left to the caller, who owns the child.
#pragma once

#include <optional>

#include "vok_os/io_error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_os::sync {

enum class FdWait { ready, cancelled, timed_out };

// Ready when `fd` is readable, at end of file, or in error (the next read tells which).
// A ready descriptor wins over a cancelled token.
IoResult<FdWait> wait_readable(int fd, const CancelToken& token,
                               std::optional<Deadline> deadline = std::nullopt);

// Ready when `fd` can take a write without blocking, or in error (the next write tells
// which: a pipe whose reader is gone gives EPIPE). For writers that keep a descriptor in
// non-blocking mode and must give up when their token fires.
IoResult<FdWait> wait_writable(int fd, const CancelToken& token,
                               std::optional<Deadline> deadline = std::nullopt);

// Ready when the process behind `pidfd` has exited.
inline IoResult<FdWait> wait_child_exit(int pidfd, const CancelToken& token,
                                        std::optional<Deadline> deadline = std::nullopt) {
  return wait_readable(pidfd, token, deadline);
}

}  // namespace vok_os::sync
