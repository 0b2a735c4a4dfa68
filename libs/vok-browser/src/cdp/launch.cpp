// Finding the browser, its arguments, starting its process, and sweeping browsers that a
// killed program left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "cdp/start.hpp"
#include "vok_os/find.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/blocking_pool.hpp"

namespace vok_browser::cdp {

namespace fs = std::filesystem;

std::optional<fs::path> find_browser(const vok_os::env::Vars& vars) {
  if (const auto set = vars.get("VOK_BROWSER_BIN")) {
    std::error_code ec;
    if (!set->empty() && fs::is_regular_file(*set, ec)) return fs::path(*set);
    return std::nullopt;  // a set value that names no file means no browser
  }
  for (const char* name : {"google-chrome-stable", "google-chrome", "microsoft-edge-stable",
                           "brave-browser", "chromium", "chromium-browser"})
    if (auto found = vok_os::find::program(name)) return found;
  return std::nullopt;
}

std::vector<std::string> launch_arguments(const LaunchOptions& options, bool as_root) {
  std::vector<std::string> args{
      "--user-data-dir=" + options.profile.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-sync",
      "--password-store=basic",
  };
  if (options.headless) {
    args.emplace_back("--headless=new");
    args.emplace_back("--window-size=1280,900");
  }
  if (as_root) args.emplace_back("--no-sandbox");
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  args.emplace_back("about:blank");
  return args;
}

namespace {

// The parent-death signal belongs to the thread that started the child, so browsers are
// started from one thread that lasts as long as the program.
vok_os::sync::BlockingPool& starter() {
  static auto* pool = new vok_os::sync::BlockingPool("browser-start", 1, 64);
  return *pool;
}

// The pipe ends the browser keeps: made without close-on-exec trouble, since the command
// copies them onto descriptors 3 and 4.
Result<std::pair<vok_os::fs::File, vok_os::fs::File>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return std::unexpected(
        BrowserError(BrowserError::Kind::unavailable, std::system_category().message(errno)));
  return std::pair{vok_os::fs::File(p[0]), vok_os::fs::File(p[1])};
}

}  // namespace

Result<Started> start_browser(const LaunchOptions& options) {
  // The profile holds cookies and, for the signed-in browser, the person's sign-ins.
  if (auto made = vok_os::fs::private_dir(options.profile); !made)
    return std::unexpected(BrowserError(
        BrowserError::Kind::unavailable,
        fmt::format("profile folder {}: {}", options.profile.string(), made.error().to_string())));
  auto [to_read, to_write] = VOK_TRY(make_pipe());
  auto [from_read, from_write] = VOK_TRY(make_pipe());
  const bool as_root = ::geteuid() == 0;
  if (as_root)
    vok_os::log::info("vok_browser",
                      "the browser runs with --no-sandbox: Chromium refuses to start as root "
                      "with its sandbox");
  vok_os::process::Command command = vok_os::process::command(options.exe);
  // The browser and its helpers get none of the application's settings or keys.
  command.env_public()
      .args(launch_arguments(options, as_root))
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::null,
                .error = vok_os::process::Stdio::null})
      .pass_fd(3, to_read.fd())
      .pass_fd(4, from_write.fd())
      .parent_death_signal(SIGKILL)
      .kill_on_drop(true);
  auto job =
      starter().submit([&command] { return command.spawn(); }, vok_os::sync::CancelToken::never());
  if (!job)
    return std::unexpected(
        BrowserError(BrowserError::Kind::unavailable,
                     fmt::format("could not start {}: busy", options.exe.string())));
  auto spawned = job->recv(vok_os::sync::CancelToken::never());
  if (!spawned)
    return std::unexpected(
        BrowserError(BrowserError::Kind::unavailable,
                     fmt::format("could not start {}: stopped", options.exe.string())));
  if (!*spawned)
    return std::unexpected(BrowserError(
        BrowserError::Kind::unavailable,
        fmt::format("could not start {}: {}", options.exe.string(), spawned->error().to_string())));
  return Started{.child = std::move(**spawned),
                 .to_browser = std::move(to_write),
                 .from_browser = std::move(from_read)};
}

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parent process id of `pid` from /proc/<pid>/stat (after the command's closing
// parenthesis: state, then ppid); none when the process is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_all(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::size_t sweep_profiles(const fs::path& root) {
  const fs::path folder = root.lexically_normal();
  // A browser runs on a profile folder under the root: without one there is nothing to end,
  // and every process of the computer need not be read (a start that never used the browser).
  std::error_code ec;
  bool any_profile = false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !any_profile;
       it.increment(ec))
    any_profile = it->is_directory(ec) && !it->is_symlink(ec);
  if (!any_profile) return 0;
  std::vector<pid_t> groups;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string cmdline = read_all(fmt::format("/proc/{}/cmdline", pid));
    bool ours = false;
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t stop = cmdline.find('\0', at);
      const std::string_view arg = std::string_view(cmdline).substr(
          at, stop == std::string::npos ? std::string::npos : stop - at);
      constexpr std::string_view kFlag = "--user-data-dir=";
      if (arg.starts_with(kFlag) &&
          fs::path(arg.substr(kFlag.size())).lexically_normal().parent_path() == folder)
        ours = true;
      if (stop == std::string::npos) break;
      at = stop + 1;
    }
    if (!ours) continue;
    const pid_t group = ::getpgid(static_cast<pid_t>(pid));
    if (group <= 0 || group == ::getpgrp()) continue;
    // A group whose leader still has a living parent other than init belongs to a running
    // program (this one or another): it is not ours to end.
    const auto leader_parent = parent_of(group);
    if (leader_parent && *leader_parent != 1) continue;
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  ::closedir(proc);
  for (const pid_t group : groups) {
    ::killpg(group, SIGKILL);
    vok_os::log::info("vok_browser", "ended a browser left by an earlier run",
                      {{"group", std::to_string(group)}});
  }
  return groups.size();
}

}  // namespace vok_browser::cdp
