// The login shell's PATH, imported once at start-up: the shell runs in a group of its own
// under a time limit and its output becomes text with the lossy UTF-8 conversion.
#include "vok_os/process/login_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vok_core/text/utf8.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_os/shell.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_os::process {

namespace {

constexpr const char* kPrintPath = "printf '%s' \"$PATH\"";

// Reads `file` to its end, giving up when `token` fires.
std::string read_all(const fs::File& file, const sync::CancelToken& token) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto ready = sync::wait_readable(file.fd(), token);
    if (!ready || *ready != sync::FdWait::ready) return out;
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The last line of `text`: lines end at "\n", and a line's "\n" or "\r\n" is not part of it.
std::optional<std::string> last_line(std::string text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  auto nl = text.rfind('\n');
  std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
  return line;
}

}  // namespace

void login_path() {
  detail::login_path_within(std::chrono::seconds(3));
}

void detail::login_path_within(std::chrono::milliseconds limit) {
  if (std::getenv("TERM") != nullptr) return;
  const auto named = shell::named();
  std::string shell =
      named && vok_core::text::valid_utf8(named->native()) ? named->native() : "/bin/zsh";

  auto child = std_command(shell)
                   .env_public()
                   .arg("-ilc")
                   .arg(kPrintPath)
                   .streams({.input = Stdio::null, .output = Stdio::piped, .error = Stdio::null})
                   .spawn();
  if (!child) return;
  // The shell leads a group of its own. Only a shell still running at the time limit is
  // killed with its group; one that answered in time leaves whatever its login scripts
  // started alone.
  sys::Tree group(child->id());
  auto out = child->take_stdout();

  sync::CancelToken give_up;
  auto [tx, rx] = sync::OneShot<std::string>::channel();
  auto reader = sync::spawn_named(
      "login-path",
      [&give_up, out = std::move(out), child = std::move(*child), tx = std::move(tx)]() mutable {
        std::string text = out ? read_all(*out, give_up) : std::string();
        // After a time-out the group was killed first, but a shell stuck in the kernel
        // may outlive SIGKILL for a while: giving up ends this wait too, so the caller
        // never waits for the thread much beyond its limit.
        (void)child.wait(give_up);  // reaps the shell; a cancelled wait leaves it to the group kill
        (void)tx.send(std::move(text));  // nobody receives any more after a time-out
      });

  auto result = rx.recv_until(sync::CancelToken::never(), sync::Clock::now() + limit);
  if (!result) {
    // Too slow: the shell and everything it started go, and the reader is released.
    group.terminate();
    give_up.cancel();
    reader.join();
    return;
  }
  reader.join();
  auto line = last_line(vok_core::text::lossy_utf8(*result));
  if (line && line->find('/') != std::string::npos) ::setenv("PATH", line->c_str(), 1);
}

}  // namespace vok_os::process
