// Child, a started process: its pipes, non-blocking and blocking waits (pidfd + poll,
// woken by a CancelToken, with a polling fallback) and kill.
#include "vok_os/process/child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "process/orphans.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_os::process {

Child::Child(pid_t pid, fs::File pidfd, std::optional<fs::File> in, std::optional<fs::File> out,
             std::optional<fs::File> err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

// The source ends with pid -1 and no status, so its destructor neither kills nor reaps the child
// that moved. Each optional is exchanged for nullopt because a plain move would leave it engaged,
// holding a moved-from value.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      kill_on_drop_(other.kill_on_drop_),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));  // the previous child is released when `old` goes
    pid_ = std::exchange(other.pid_, -1);
    kill_on_drop_ = other.kill_on_drop_;
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so nothing is signalled or waited for then.
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_) (void)kill();  // a child already gone answers ESRCH, which kill() accepts
    // The destructor never blocks on the child: one that is still running, or whose status could
    // not be read, is handed over by pid to be reaped later.
    if (auto done = try_wait(); !done || !*done) detail::adopt_orphan(pid_);
  }
}

std::optional<pid_t> Child::id() const {
  // The pid is withheld once the status is collected, since the kernel may reuse it from then on.
  // kill() relies on this check.
  if (pid_ <= 0 || status_) return std::nullopt;
  return pid_;
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  // The status can be collected from the kernel only once; a second waitpid would fail, so later
  // calls answer from the stored copy.
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(IoError::last_os_error());
  // With WNOHANG, 0 means the child is still running: a success holding an empty optional, not an
  // error.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus(raw);
  pidfd_ = fs::File();
  return status_;
}

IoResult<ExitStatus> Child::wait(const sync::CancelToken& token) {
  return wait_impl(token, std::nullopt);
}

IoResult<ExitStatus> Child::wait_until(const sync::CancelToken& token, sync::Deadline deadline) {
  return wait_impl(token, deadline);
}

IoResult<ExitStatus> Child::wait_impl(const sync::CancelToken& token,
                                      std::optional<sync::Deadline> deadline) {
  // A child that reads its input to the end would never exit while this pipe end stays open, so it
  // is closed before waiting.
  stdin_.reset();
  auto timed_out = [] {
    return IoError(IoErrorKind::timed_out, "the child process did not exit in time");
  };
  for (auto backoff = std::chrono::milliseconds(1);;) {
    // Checked before the deadline and the token, so a child that has already exited yields its
    // status even when time is up. A ready pidfd also comes back here to be reaped.
    if (auto done = VOK_TRY(try_wait())) return *done;
    if (pidfd_.is_open()) {
      const auto ready = VOK_TRY(sync::wait_child_exit(pidfd_.fd(), token, deadline));
      if (ready == sync::FdWait::cancelled) return std::unexpected(IoError::cancelled());
      if (ready == sync::FdWait::timed_out) return std::unexpected(timed_out());
    } else {
      // Without a pidfd there is nothing to poll: check again after a short, growing nap.
      if (deadline && sync::Clock::now() >= *deadline) return std::unexpected(timed_out());
      auto until = sync::Clock::now() + backoff;
      if (deadline) until = std::min(until, *deadline);
      if (token.sleep_until(until)) return std::unexpected(IoError::cancelled());
      // The naps run 1, 2, 4, 8, 16, 32 and then 50 ms, as doubling 32 to 64 hits the cap.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
  }
}

// Waits for the exit without reaping, and leaves stdin open, unlike wait_impl(). False covers both
// cancellation and a passed deadline.
IoResult<bool> Child::wait_ended(const sync::CancelToken& token,
                                 std::optional<sync::Deadline> deadline) {
  for (auto backoff = std::chrono::milliseconds(1);;) {
    if (status_) return true;
    if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the child a zombie, so its pid stays reserved and a later try_wait() can
    // still collect the status.
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(IoError::last_os_error());
    // waitid also returns 0 when nothing has exited; si_pid then stays 0, which is how the two
    // cases are told apart.
    if (info.si_pid == pid_) return true;
    if (pidfd_.is_open()) {
      const auto ready = VOK_TRY(sync::wait_child_exit(pidfd_.fd(), token, deadline));
      if (ready != sync::FdWait::ready) return false;
    } else {
      if (deadline && sync::Clock::now() >= *deadline) return false;
      auto until = sync::Clock::now() + backoff;
      if (deadline) until = std::min(until, *deadline);
      if (token.sleep_until(until)) return false;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
  }
}

// Only sends the signal; the child must still be waited for. Without a live pid it succeeds and
// does nothing.
IoResult<void> Child::kill() {
  if (!id()) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace vok_os::process
