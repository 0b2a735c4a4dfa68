// Bounded runs of a program: input, capped output, deadline, cancellation.
#include "cli/bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "vok_os/fs/file.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_model::cli::detail {

namespace {

namespace sync = vok_os::sync;
using vok_os::IoError;

using Failed = std::unexpected<RunFailure>;

// Runs a program with its three streams piped and serves them all from one poll loop, so that
// input and output cannot wait on each other. Each pass checks the token and the time limits, and
// a cancellation wakes the loop through an eventfd. When the run is to end with the program, the
// loop also looks for its exit, stops its group and reads on for a short time. Failures after the
// start try to stop the group before they are reported.
constexpr int kExitLook = 25;  // ms between looks for the program's exit
constexpr auto kDrain = std::chrono::milliseconds(250);

// The loop offers all the remaining input in one write. On a blocking pipe that write could stall
// while the program itself waits for its output to be read.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int poll_timeout(sync::Deadline deadline) {
  const auto now = sync::Clock::now();
  if (deadline <= now) return 0;
  // Rounded up: 0.4 ms left gives 1, where 0 would make the loop spin until the deadline. The 60 s
  // cap keeps the value within an int, and the loop works it out anew on each pass.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

// The deadline counts from this call, not from the program's start, so the bounds should be made
// just before the run and not reused.
RunBounds short_command_bounds(std::size_t output) {
  return RunBounds{.max_stdout = output,
                   .max_stderr = output,
                   .deadline = sync::Clock::now() + std::chrono::seconds(5),
                   .ends_with_program = true,
                   .max_total = output,
                   .reap_wait = std::chrono::seconds(1)};
}

bool stop_and_reap(vok_os::process::Tree& group, vok_os::process::Child& child,
                   std::chrono::milliseconds child_wait) {
  group.terminate();
  // A group stays while its leader is an unreaped zombie: the two waits run together.
  bool reaped = false;
  bool emptied = false;
  {
    // The jthread joins at the end of the block, so `reaped` is written before it is read and
    // needs no lock. Together the waits last as long as the longer one, not their sum.
    const std::jthread waiting([&] {
      reaped =
          child.wait_until(sync::CancelToken::never(), sync::Clock::now() + child_wait).has_value();
    });
    emptied = group.stop(sync::CancelToken::never()).has_value();
  }
  // A group that stays is killed once more (and again when the tree goes).
  if (!emptied) group.terminate();
  if (!reaped) (void)child.kill();
  return reaped && emptied;
}

vok_core::Expected<RunOutput, RunFailure> run_bounded(vok_os::process::Command cmd,
                                                      std::string_view input,
                                                      const RunBounds& bounds,
                                                      const sync::CancelToken& token) {
  using vok_os::process::Stdio;
  cmd.streams({.input = Stdio::piped, .output = Stdio::piped, .error = Stdio::piped})
      .kill_on_drop(true);
  // Ended with this process, also a killed one: a program never outlives the runtime.
  auto child = vok_os::process::spawn_tied(std::move(cmd), SIGKILL);
  // Nothing runs yet, so there is nothing to stop and `stopped` keeps its default of true.
  if (!child) return Failed(RunFailure{RunFailure::Kind::start, child.error()});
  vok_os::process::Tree tree(*child);
  // Stops the group before the failure is built, so a caller that sees `stopped` as true knows
  // that nothing is left running.
  auto fail = [&](RunFailure::Kind kind, std::optional<IoError> io = std::nullopt) {
    const bool stopped = stop_and_reap(tree, *child, bounds.reap_wait);
    return Failed(RunFailure{kind, std::move(io), stopped});
  };

  std::optional<vok_os::fs::File> in = child->take_stdin();
  vok_os::fs::File out = *child->take_stdout();
  vok_os::fs::File err = *child->take_stderr();
  set_nonblocking(in->fd());
  set_nonblocking(out.fd());
  set_nonblocking(err.fd());
  vok_os::fs::File wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.is_open()) return fail(RunFailure::Kind::wait, IoError::last_os_error());
  const int wake_fd = wake.fd();
  // The callback only makes the eventfd readable, which ends the poll; the check at the top of the
  // loop does the rest. It holds the bare descriptor number, and since waker is declared after
  // wake, it is destroyed before the descriptor closes.
  auto waker = token.on_cancel([wake_fd] {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  RunOutput result;
  std::optional<vok_os::process::ExitStatus> exited;  // ends_with_program: seen, group stopped
  std::optional<sync::Deadline> drain_by;
  std::string_view pending = input;
  sync::Deadline deadline = bounds.deadline;
  // Closes the input: the program sees its end, and the time after the input begins.
  auto input_done = [&] {
    in.reset();
    if (bounds.after_input) deadline = sync::Clock::now() + *bounds.after_input;
  };
  // Without this, a program that reads to the end of its input would wait for bytes that never
  // come.
  if (pending.empty()) input_done();
  bool out_open = true;
  bool err_open = true;
  char buf[65536];
  while (out_open || err_open || in) {
    if (token.cancelled()) return fail(RunFailure::Kind::cancelled);
    pollfd fds[4];
    nfds_t n = 0;
    // Each position is noted before n moves on, and -1 marks a closed stream. With output closed
    // and the other two open, error sits at 0, input at 1 and the eventfd at 2.
    const int out_at = out_open ? static_cast<int>(n) : -1;
    if (out_open) fds[n++] = {out.fd(), POLLIN, 0};
    const int err_at = err_open ? static_cast<int>(n) : -1;
    if (err_open) fds[n++] = {err.fd(), POLLIN, 0};
    const int in_at = in ? static_cast<int>(n) : -1;
    if (in) fds[n++] = {in->fd(), POLLOUT, 0};
    fds[n++] = {wake_fd, POLLIN, 0};
    if (sync::Clock::now() >= deadline) return fail(RunFailure::Kind::timed_out);
    // After the exit, a pipe still open at the end of the drain time fails the run as timed out.
    if (drain_by && sync::Clock::now() >= *drain_by) return fail(RunFailure::Kind::timed_out);
    int timeout = poll_timeout(deadline);
    // The program's exit does not wake the poll by itself, hence the short looks: with 4 s left
    // the poll lasts at most 25 ms.
    if (drain_by)
      timeout = std::min(timeout, poll_timeout(*drain_by));
    else if (bounds.ends_with_program)
      timeout = std::min(timeout, kExitLook);
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(RunFailure::Kind::wait, IoError::last_os_error());
    }
    if (bounds.ends_with_program && !exited) {
      auto done = child->try_wait();
      if (!done) return fail(RunFailure::Kind::wait, done.error());
      if (*done) {
        exited = **done;
        // Nobody is left to read the input, so what was not yet written is dropped without
        // counting as a failure.
        in.reset();
        // Whatever the program left running goes with it, and so do the pipe ends it held.
        if (!tree.stop(sync::CancelToken::never()))
          return Failed(RunFailure{RunFailure::Kind::wait, std::nullopt, false});
        drain_by = sync::Clock::now() + kDrain;
        // The poll results are out of date now that the input is closed, so a new pass builds the
        // set again.
        continue;
      }
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    // Any event counts, also an error or hang-up: the write then reports the cause, where ignoring
    // it would leave the poll returning at once for ever.
    if (in_at >= 0 && fds[in_at].revents) {
      // A write to a pipe whose reader has gone raises SIGPIPE, which would by default end this
      // process; the block covers the write so that EPIPE comes back as an error instead.
      vok_os::process::PipeSignalBlock block;
      const ssize_t wrote = ::write(in->fd(), pending.data(), pending.size());
      if (wrote > 0) {
        // A pipe may take only part: of 100,000 bytes with 65,536 taken, 34,464 stay for the next
        // pass.
        pending.remove_prefix(static_cast<std::size_t>(wrote));
        if (pending.empty()) input_done();
      } else if (wrote == 0) {
        return fail(RunFailure::Kind::write,
                    IoError(vok_os::IoErrorKind::other, "failed to write whole buffer"));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Saved first, since the calls that follow may change errno.
        const int e = errno;
        if (e == EPIPE) block.raised();
        return fail(RunFailure::Kind::write, IoError::from_errno(e));
      }
    }
    for (auto [at, file, text, cap, open] :
         {std::tuple{out_at, &out, &result.out, bounds.max_stdout, &out_open},
          std::tuple{err_at, &err, &result.err, bounds.max_stderr, &err_open}}) {
      // A hang-up also leads to a read, which delivers what is still in the pipe and then 0, the
      // sign to close this side.
      if (at < 0 || !fds[at].revents) continue;
      const ssize_t got = ::read(file->fd(), buf, sizeof buf);
      if (got > 0) {
        text->append(buf, static_cast<std::size_t>(got));
        // Reaching a cap exactly is allowed. With both caps and max_total at 100, 60 bytes of
        // output and 50 of error fail, though each is under its own cap.
        if (text->size() > cap || result.out.size() + result.err.size() > bounds.max_total)
          return fail(RunFailure::Kind::too_large);
      } else if (got == 0) {
        *open = false;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(RunFailure::Kind::wait, IoError::last_os_error());
      }
    }
  }
  // The loop has already collected the exit status and stopped the group, so there is nothing more
  // to wait for.
  if (exited) {
    result.status = *exited;
    return result;
  }
  // Both outputs can close while the program still runs, so its exit is awaited under the same
  // token and deadline.
  auto status = child->wait_until(token, deadline);
  if (!status) {
    if (status.error().kind() == vok_os::IoErrorKind::timed_out)
      return fail(RunFailure::Kind::timed_out);
    if (status.error().kind() == vok_os::IoErrorKind::interrupted)
      return fail(RunFailure::Kind::cancelled);
    return fail(RunFailure::Kind::wait, status.error());
  }
  if (!bounds.ends_with_program)
    tree.disarm();  // it ended: nothing is killed
  else if (!tree.stop(sync::CancelToken::never()))
    return Failed(RunFailure{RunFailure::Kind::wait, std::nullopt, false});
  result.status = *status;
  return result;
}

}  // namespace vok_model::cli::detail
