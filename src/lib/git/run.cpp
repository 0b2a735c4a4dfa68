// Running git and gh (see git.hpp). One thread reads both outputs in one poll, together with
// the cancellation eventfd and the deadline: standard output up to one byte past the bound
// (the rest is read and dropped, and once the program has exited the result is refused, unless
// its exit failed, which is told first), standard error up to its last 64 KiB.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_desktop/git/git.hpp"
#include "vok_os/env.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_desktop::git {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kMostError = 64 * 1024;

struct Output {
  std::string out;
  std::string err;
  bool too_large = false;
  bool timed_out = false;
  bool cancelled = false;
};

int poll_ms(Steady::time_point deadline) {
  const auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Reads both pipes to their ends, the bound or the deadline.
Output drain(vok_os::fs::File out, vok_os::fs::File err, Steady::time_point deadline,
             const vok_os::sync::CancelToken& cancel) {
  Output o;
  vok_os::fs::File wake;
  vok_os::sync::Waker waker;
  if (cancel.stop_token().stop_possible()) {
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd >= 0) {
      wake = vok_os::fs::File(efd);
      waker = cancel.on_cancel([efd] {
        std::uint64_t one = 1;
        (void)!::write(efd, &one, sizeof one);
      });
    }
  }
  bool out_open = out.is_open(), err_open = err.is_open();
  std::array<char, 65536> buffer{};
  while (out_open || err_open) {
    if (cancel.cancelled()) {
      o.cancelled = true;
      return o;
    }
    std::array<pollfd, 3> fds{pollfd{out_open ? out.fd() : -1, POLLIN, 0},
                              pollfd{err_open ? err.fd() : -1, POLLIN, 0},
                              pollfd{wake.is_open() ? wake.fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), poll_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && Steady::now() >= deadline) {
      o.timed_out = true;
      return o;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = ::read(fds[k].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      // Past the bound the output is read and dropped: the exit is still to be told first.
      if (k == 0 && o.too_large) continue;
      std::string& into = k == 0 ? o.out : o.err;
      into.append(buffer.data(), static_cast<std::size_t>(got));
      if (k == 0 && o.out.size() > kMostOutput) {
        o.too_large = true;
        o.out.clear();
      }
      if (k == 1 && o.err.size() > kMostError) o.err.erase(0, o.err.size() - kMostError);
    }
  }
  return o;
}

// The last line of the error output, trimmed; none when it holds only white space.
std::optional<std::string> last_line(std::string_view err) {
  std::string text = vok_core::text::lossy_utf8(err);
  std::string_view rest = vok_core::text::trim_white_space(text);
  if (rest.empty()) return std::nullopt;
  const auto feed = rest.rfind('\n');
  std::string_view line = feed == std::string_view::npos ? rest : rest.substr(feed + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(vok_core::text::trim_white_space(line));
}

// Config keys whose values are commands git may run while it only reads: the clean, smudge and
// process filters a repository's attributes can name for any file, and the external diff and
// text conversion programs of its diff drivers.
constexpr std::string_view kCommandKeys =
    R"(^(filter|diff)\..+\.(clean|smudge|process|command|textconv)$)";

DesktopResult<std::string> run_until(const Run& r, Steady::time_point deadline,
                                     const vok_os::sync::CancelToken& cancel);

// The "-c" settings that keep a reading git from running anything the repository's config
// names: the file system monitor, the external diff, signature checks by the log (and so the
// signature program), and each filter or diff driver command the config holds, cleared (a
// filter with no command is no filter; one marked required no longer is). The config is read
// by `git config`, which itself runs nothing, within the command's own time limit: a listing
// cut short by that limit or a cancel ends the command, which never runs without its settings.
// Submodules are read only for their commits, never by a git started inside them under their
// own config.
DesktopResult<std::vector<std::string>> reading_settings(const std::filesystem::path& folder,
                                                         Steady::time_point deadline,
                                                         const vok_os::sync::CancelToken& cancel) {
  std::vector<std::string> out{
      "-c", "core.fsmonitor=false",         "-c", "diff.external=",
      "-c", "log.showSignature=false",      "-c", "diff.ignoreSubmodules=dirty",
      "-c", "status.submoduleSummary=false"};
  auto listed = run_until(
      Run{.program = Program::git,
          .folder = folder,
          .args = {"config", "-z", "--name-only", "--get-regexp", std::string(kCommandKeys)},
          .read_only = false},
      deadline, cancel);
  if (!listed) {
    if (cancel.cancelled()) return std::unexpected(DesktopError("Git was stopped"));
    if (Steady::now() >= deadline) return std::unexpected(DesktopError("Git took too long"));
    // None found is a failed run (status 1) with no output: nothing to clear.
    return out;
  }
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view key = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (key.empty() || key.find('=') != std::string_view::npos) continue;
    out.push_back("-c");
    out.push_back(std::string(key) + "=");
    if (key.starts_with("filter.")) {
      const auto last = key.rfind('.');
      out.push_back("-c");
      out.push_back(std::string(key.substr(0, last)) + ".required=false");
    }
  }
  return out;
}

// One run whose time limit ends at `deadline`, taken once when the caller's run began, so the
// reading settings' own git counts within the caller's limit.
DesktopResult<std::string> run_until(const Run& r, Steady::time_point deadline,
                                     const vok_os::sync::CancelToken& cancel) {
  const bool is_git = r.program == Program::git;
  const std::string_view who = is_git ? "Git" : "GitHub";
  auto command = vok_os::process::command(is_git ? "git" : "gh");
  if (is_git) {
    command.env("GIT_PAGER", "cat").env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "never");
    // A path is the file of that name: ":(glob)*" or ":!x" in a repository's file names is no
    // pathspec magic that widens a diff or a commit to other files.
    command.env("GIT_LITERAL_PATHSPECS", "1");
    // ssh would ask on the terminal for a passphrase or an unknown host key: it may not ask.
    if (!vok_os::env::get("GIT_SSH_COMMAND"))
      command.env("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
    if (r.read_only) {
      command.args(VOK_TRY(reading_settings(r.folder, deadline, cancel)));
      command.env("GIT_OPTIONAL_LOCKS", "0");
    }
  } else {
    command.env("GH_PROMPT_DISABLED", "1").env("PAGER", "cat");
  }
  command.args(r.args)
      .current_dir(r.folder)
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  auto child = command.spawn();
  if (!child) return std::unexpected(DesktopError(child.error().message()));
  vok_os::process::Tree tree(*child);
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Output o = drain(out ? std::move(*out) : vok_os::fs::File(),
                   err ? std::move(*err) : vok_os::fs::File(), deadline, cancel);
  if (o.timed_out) return std::unexpected(DesktopError(fmt::format("{} took too long", who)));
  if (o.cancelled) return std::unexpected(DesktopError(fmt::format("{} was stopped", who)));
  auto status = child->wait_until(cancel, deadline);
  if (!status) {
    if (status.error().kind() == vok_os::IoErrorKind::timed_out)
      return std::unexpected(DesktopError(fmt::format("{} took too long", who)));
    return std::unexpected(DesktopError(status.error().message()));
  }
  if (!status->success())
    return std::unexpected(
        DesktopError(last_line(o.err).value_or(fmt::format("{} stopped with an error", who))));
  if (o.too_large)
    return std::unexpected(DesktopError(fmt::format("the {} result is too large to show", who)));
  return vok_core::text::lossy_utf8(o.out);
}

}  // namespace

DesktopResult<std::string> run(const Run& r, const vok_os::sync::CancelToken& cancel) {
  return run_until(r, Steady::now() + r.limit, cancel);
}

DesktopResult<std::string> git(const std::filesystem::path& folder, std::vector<std::string> args,
                               std::chrono::milliseconds limit,
                               const vok_os::sync::CancelToken& cancel) {
  return run(Run{.program = Program::git,
                 .folder = folder,
                 .args = std::move(args),
                 .limit = limit,
                 .read_only = true},
             cancel);
}

DesktopResult<std::string> git_write(const std::filesystem::path& folder,
                                     std::vector<std::string> args, std::chrono::milliseconds limit,
                                     const vok_os::sync::CancelToken& cancel) {
  return run(Run{.program = Program::git,
                 .folder = folder,
                 .args = std::move(args),
                 .limit = limit,
                 .read_only = false},
             cancel);
}

DesktopResult<std::string> gh(const std::filesystem::path& folder, std::vector<std::string> args,
                              std::chrono::milliseconds limit,
                              const vok_os::sync::CancelToken& cancel) {
  return run(Run{.program = Program::gh,
                 .folder = folder,
                 .args = std::move(args),
                 .limit = limit,
                 .read_only = false},
             cancel);
}

}  // namespace vok_desktop::git
