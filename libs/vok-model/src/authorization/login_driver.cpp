// The login driver (login_driver.hpp): "claude auth login --claudeai" or "codex login
// --device-auth" in a process group of its own, its output read into one bounded buffer until
// the link or device prompt shows, a pasted code written to claude, every tick a look at the
// cancel signal, the clock and the program's exit, and a status check when it exits cleanly.
#include "authorization/login_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "cli/bounded_run.hpp"
#include "cli/programs.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/pipe_signal.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_model::authorization {

namespace {

namespace sync = vok_os::sync;
namespace process = vok_os::process;

constexpr std::size_t kLoginOutput = 65536;
constexpr std::size_t kLoginPiece = 4096;

void login_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes all of `bytes`, waiting for room while the pipe is full; false on any failure.
bool login_write_all(const vok_os::fs::File& in, std::string_view bytes) {
  process::PipeSignalBlock block;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(in.fd(), bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{in.fd(), POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    if (wrote < 0 && errno == EPIPE) block.raised();
    return false;
  }
  return true;
}

class LoginDriver {
 public:
  LoginDriver(ClaudeAuthorization tracker, std::string id, cli::Cli cli,
              sync::OneShot<std::string>::Receiver code, sync::OneShot<Unit>::Receiver cancel)
      : tracker_(std::move(tracker)),
        id_(std::move(id)),
        cli_(cli),
        code_(std::move(code)),
        cancel_(std::move(cancel)) {}

  void run() {
    const cli::ProgramFacts& facts = cli::program_of(cli_).facts();
    const bool takes_code = facts.sign_in_takes_code;
    const auto program = cli::locate(cli_);
    if (!program) return tracker_.finish(id_, AttemptState::Failed);
    auto cmd = private_command(*program);
    for (const char* arg : facts.sign_in_args) cmd.arg(arg);
    cmd.streams({.input = takes_code ? process::Stdio::piped : process::Stdio::null,
                 .output = process::Stdio::piped,
                 .error = process::Stdio::piped})
        .kill_on_drop(true);
    // Ended with this process, also a killed one, as every agent program is.
    auto child = process::spawn_tied(std::move(cmd), SIGKILL);
    if (!child) return tracker_.finish(id_, AttemptState::Failed);
    process::Tree group(*child);
    std::optional<vok_os::fs::File> in = child->take_stdin();
    std::optional<vok_os::fs::File> out = child->take_stdout();
    std::optional<vok_os::fs::File> err = child->take_stderr();
    for (auto* f : {&in, &out, &err})
      if (*f) login_nonblocking((*f)->fd());

    auto stop = [&](AttemptState state) {
      const bool cleaned = cli::detail::stop_and_reap(group, *child);
      tracker_.finish_after_cleanup(id_, state, cleaned);
    };
    const Limits& limits = tracker_.limits();
    const auto start = tracker_.now();
    const auto deadline = start + limits.lifetime;
    bool shown = false;
    bool sent = false;
    char piece[kLoginPiece];
    for (;;) {
      // The cancel signal, or its sender dropped (every terminal mark drops it).
      if (auto c = cancel_.try_recv(); c || c.error() == sync::WaitError::closed)
        return stop(AttemptState::Cancelled);
      if (takes_code && shown && !sent) {
        auto got = code_.try_recv();
        if (!got && got.error() == sync::WaitError::closed) return stop(AttemptState::Cancelled);
        if (got) {
          if (!in || !login_write_all(*in, *got) || !login_write_all(*in, "\n"))
            return stop(AttemptState::Failed);
          in.reset();  // the program sees the end of its input
          sent = true;
        }
      }

      // Output, waiting at most one tick for it.
      pollfd fds[2];
      nfds_t n = 0;
      if (out) fds[n++] = {out->fd(), POLLIN, 0};
      if (err) fds[n++] = {err->fd(), POLLIN, 0};
      const int tick = static_cast<int>(limits.tick.count());
      if (n == 0) {
        (void)sync::CancelToken::never().sleep_for(limits.tick);
      } else if (::poll(fds, n, tick) > 0) {
        bool grew = false;
        for (auto* stream : {&out, &err}) {
          if (!*stream) continue;
          for (;;) {
            const ssize_t got = ::read((*stream)->fd(), piece, sizeof piece);
            if (got > 0) {
              if (buffer_.size() + static_cast<std::size_t>(got) > kLoginOutput)
                return stop(AttemptState::Failed);
              buffer_.append(piece, static_cast<std::size_t>(got));
              grew = true;
              continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got < 0 && errno == EINTR) continue;
            stream->reset();  // its end, or a failed read
            break;
          }
        }
        if (grew && !shown) shown = show();
      }

      const auto now = tracker_.now();
      if (!shown && now - start >= limits.link_wait)
        return stop(now >= deadline ? AttemptState::Expired : AttemptState::Failed);
      if (now >= deadline) return stop(AttemptState::Expired);
      auto exited = child->try_wait();
      if (!exited) return stop(AttemptState::Failed);
      if (!*exited) continue;
      const bool cleaned = cli::detail::stop_and_reap(group, *child);
      if (cleaned && (takes_code ? sent : shown) && (*exited)->success()) {
        const SignInStatus status = tracker_.check_login(cli_);
        return tracker_.finish(
            id_, status == SignInStatus::SignedIn ? AttemptState::Connected : AttemptState::Failed);
      }
      return tracker_.finish_after_cleanup(id_, AttemptState::Failed, cleaned);
    }
  }

 private:
  // Looks for the link (claude) or the device prompt (codex) in all the output so far; when
  // found, a starting attempt shows it. True once shown.
  bool show() {
    auto prompt = cli::program_of(cli_).sign_in_prompt(buffer_);
    if (!prompt) return false;
    std::optional<std::string> url = std::move(prompt->url);
    std::optional<std::string> code = std::move(prompt->code);
    return tracker_.with_state([&](State& state) {
      const auto found = state.attempts.find(id_);
      if (found == state.attempts.end() || found->second.state != AttemptState::Starting)
        return false;
      Attempt& a = found->second;
      a.state = code ? AttemptState::AwaitingBrowser : AttemptState::AwaitingCode;
      a.url = std::move(url);
      a.code = std::move(code);
      wake(a);
      return true;
    });
  }
  ClaudeAuthorization tracker_;
  std::string id_;
  cli::Cli cli_;
  sync::OneShot<std::string>::Receiver code_;
  sync::OneShot<Unit>::Receiver cancel_;
  std::string buffer_;  // both streams' output, at most kLoginOutput bytes
};

}  // namespace

std::jthread start_login(const ClaudeAuthorization& tracker, std::string id, cli::Cli cli,
                         sync::OneShot<std::string>::Receiver code,
                         sync::OneShot<Unit>::Receiver cancel) {
  return sync::spawn_named("vok-sign-in",
                           [driver = LoginDriver(tracker, std::move(id), cli, std::move(code),
                                                 std::move(cancel))]() mutable { driver.run(); });
}

}  // namespace vok_model::authorization
