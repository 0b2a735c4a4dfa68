// The login shell's PATH, imported once at start-up: the shell runs in a group of its own,
// its answer is awaited for a limited time, and its output becomes text with the lossy UTF-8
// conversion. A shell slower than the limit is left running with its reader: the person's
// login scripts may be starting things that must outlive this import, and the late answer
// is simply dropped.
#include "vok_os/process/login_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vok_core/text/utf8.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/shell.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_os::process {

namespace {

constexpr const char* kPrintPath = "printf '%s' \"$PATH\"";

// Reads `file` to its end. Once `dropped` fires nobody waits for the text any more: what
// the shell still prints is read and thrown away, so the shell never blocks on a full pipe
// and a shell that prints on and on holds no growing buffer here.
std::string read_all(const fs::File& file, const sync::CancelToken& dropped) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto ready = sync::wait_readable(file.fd(), sync::CancelToken::never());
    if (!ready || *ready != sync::FdWait::ready) return out;
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return out;
    if (dropped.cancelled())
      std::string().swap(out);
    else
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
  // The shell leads a group of its own; nothing here ever signals it, so whatever its login
  // scripts start lives on, also when the shell is too slow.
  auto out = child->take_stdout();

  // The thread owns everything it uses (the pipe, the child, its own copy of the token), so
  // it can outlive this call: it ends when the shell does.
  sync::CancelToken dropped;
  auto [tx, rx] = sync::OneShot<std::string>::channel();
  auto reader = sync::spawn_named(
      "login-path",
      [dropped, out = std::move(out), child = std::move(*child), tx = std::move(tx)]() mutable {
        std::string text = out ? read_all(*out, dropped) : std::string();
        (void)child.wait(sync::CancelToken::never());  // reaps the shell
        (void)tx.send(std::move(text));  // handed back unread after a time-out: dropped
      });

  auto result = rx.recv_until(sync::CancelToken::never(), sync::Clock::now() + limit);
  if (!result) {
    // Too slow: the shell keeps running and the thread keeps reaping it; its answer is
    // dropped.
    dropped.cancel();
    reader.detach();
    return;
  }
  reader.join();
  auto line = last_line(vok_core::text::lossy_utf8(*result));
  if (line && line->find('/') != std::string::npos) ::setenv("PATH", line->c_str(), 1);
}

}  // namespace vok_os::process
