// One local program run with its output collected (run.hpp).
//
// Each piped stream has a reader thread that appends what it reads to a buffer of its own; the
// reader waits on its descriptor together with a token, so it can be told to stop. After the
// program exits the readers get 2 seconds to reach the end of their streams (a program that
// left a child holding them would otherwise keep the run waiting), then they are stopped and
// what they gathered is taken. The input is written by a thread of its own with SIGPIPE
// blocked: a program that stops reading makes the write fail, not this process end; once the
// program has exited the writer is stopped, whoever still holds the pipe.
#include "run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "vok_core/text/utf8.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_reach::detail {

namespace {

using vok_os::sync::CancelToken;
using Clock = vok_os::sync::Clock;

class Collect {
 public:
  explicit Collect(std::optional<vok_os::fs::File> stream) {
    if (!stream) {
      done_.cancel();
      return;
    }
    reader_ = vok_os::sync::spawn_named("vok-ssh-out", [this, f = std::move(*stream)]() mutable {
      char buf[8192];
      while (true) {
        auto ready = vok_os::sync::wait_readable(f.fd(), stop_);
        if (!ready || *ready != vok_os::sync::FdWait::ready) break;
        const ssize_t n = ::read(f.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        bytes_.append(buf, static_cast<std::size_t>(n));
      }
      done_.cancel();
    });
  }
  Collect(const Collect&) = delete;
  ~Collect() {
    stop_.cancel();
    if (reader_.joinable()) reader_.join();
  }

  std::string finish() {
    (void)vok_os::sync::wait_any({done_}, Clock::now() + std::chrono::seconds(2));
    stop_.cancel();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    return vok_core::text::lossy_utf8(std::exchange(bytes_, {}));
  }

 private:
  CancelToken stop_, done_;
  std::mutex mutex_;
  std::string bytes_;
  std::jthread reader_;
};

// Writes all of `bytes` to the non-blocking `fd`, waiting while the pipe is full; false when
// the reader is gone (the SIGPIPE it raised marked on `block`, so it is taken back), the
// write fails or `stop` fires.
bool write_until(int fd, std::string_view bytes, const CancelToken& stop,
                 vok_os::process::PipeSignalBlock& block) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) block.raised();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto ready = vok_os::sync::wait_writable(fd, stop);
    if (!ready || *ready != vok_os::sync::FdWait::ready) return false;
  }
  return true;
}

// The input's writer: stopped (its token fired, then joined) when the run is over, so that a
// process the program left holding its input never keeps the run waiting.
class Writer {
 public:
  Writer(vok_os::fs::File pipe, const ssh::Input& input) {
    const int flags = ::fcntl(pipe.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(pipe.fd(), F_SETFL, flags | O_NONBLOCK);
    thread_ = vok_os::sync::spawn_named(
        "vok-ssh-in", [this, pipe = std::move(pipe), input]() mutable { write(pipe, input); });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { stop(); }

  void stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void write(vok_os::fs::File& pipe, const ssh::Input& input) {
    vok_os::process::PipeSignalBlock block;
    if (const auto* bytes = std::get_if<std::string>(&input)) {
      (void)write_until(pipe.fd(), *bytes, stop_, block);  // a program that stopped reading ends it
    } else if (const auto* path = std::get_if<std::filesystem::path>(&input)) {
      auto file = vok_os::fs::File::open(*path, O_RDONLY);
      if (file) {
        char buf[65536];
        while (true) {
          const ssize_t n = ::read(file->fd(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          if (!write_until(pipe.fd(), std::string_view(buf, static_cast<std::size_t>(n)), stop_,
                           block))
            break;
        }
      }
    }
    (void)pipe.close();  // the end of input the remote command sees
  }

  CancelToken stop_;
  std::jthread thread_;
};

}  // namespace

vok_core::Expected<Finished, RunFailure> run_collect(vok_os::process::Command command,
                                                     const ssh::Input& input,
                                                     std::optional<std::chrono::seconds> limit,
                                                     const CancelToken& cancel) {
  using vok_os::process::Stdio;
  const bool has_input = !std::holds_alternative<ssh::NoInput>(input);
  command.streams({.input = has_input ? Stdio::piped : Stdio::null,
                   .output = Stdio::piped,
                   .error = Stdio::piped});
  const Clock::time_point started = Clock::now();
  auto child = command.spawn();
  if (!child) return std::unexpected(RunFailure{RunEnd::started_not, child.error().message()});
  vok_os::process::Tree tree(*child);
  Collect out(child->take_stdout());
  Collect err(child->take_stderr());
  std::optional<Writer> feed;
  if (has_input) {
    if (auto pipe = child->take_stdin()) feed.emplace(std::move(*pipe), input);
  }
  std::optional<vok_os::sync::Deadline> deadline;
  if (limit && *limit < std::chrono::hours(24 * 365 * 100)) deadline = started + *limit;
  auto status = deadline ? child->wait_until(cancel, *deadline) : child->wait(cancel);
  if (!status) {
    tree.terminate();
    (void)child->wait(CancelToken::never());  // reaped now that its group is killed
    const auto kind = status.error().kind();
    if (kind == vok_os::IoErrorKind::timed_out)
      return std::unexpected(RunFailure{RunEnd::timed_out, {}});
    if (kind == vok_os::IoErrorKind::interrupted)
      return std::unexpected(RunFailure{RunEnd::cancelled, {}});
    return std::unexpected(RunFailure{RunEnd::wait_failed, status.error().message()});
  }
  if (feed) feed->stop();  // what it has not written by now nobody reads
  Finished f{.out = out.finish(), .err = err.finish(), .code = status->code()};
  return f;
}

}  // namespace vok_reach::detail
