// The display of the window tests: a test program runs itself again under
// `xvfb-run -a dbus-run-session` (compositing off), so every window test has a virtual display
// and a session bus of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_desktop_test {

namespace fs = std::filesystem;

// The window needs a display. The test makes its own: it runs itself again under
// `xvfb-run -a dbus-run-session` (compositing off) and waits for that run; the run says
// through a pipe once it has a working display, and its exit status becomes this process's.
// Without xvfb-run (nor a display of the caller's), or when the virtual display cannot be
// made, the test is skipped with the reason.
inline fs::path fixtures() {
  return fs::path(VOK_DESKTOP_FIXTURES);
}

inline constexpr const char* kReadyFd = "VOK_WINDOW_TEST_READY_FD";
// Set for the whole run under xvfb-run (the ready pipe is said once, by the first test): a
// further test of the same program finds its display there and never starts another run.
inline constexpr const char* kUnderDisplay = "VOK_WINDOW_TEST_UNDER_DISPLAY";

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// None when this process may open windows; otherwise why it cannot.
inline std::optional<std::string> ensure_display() {
  if (std::getenv(kReadyFd) != nullptr || std::getenv(kUnderDisplay) != nullptr)
    return std::nullopt;  // the run under xvfb-run
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) {
    if (std::getenv("DISPLAY") != nullptr) {
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      return std::nullopt;
    }
    return "no display: the window tests need xvfb-run and dbus-run-session (scripts/setup "
           "installs xvfb, xauth and dbus) or a DISPLAY";
  }
  // `xvfb-run -a` takes the first display number that has no lock file yet, which two test
  // programs starting together can both take (the second then talks to the first's server and
  // is refused): each program starts its search at a number of its own.
  const std::string first_display = std::to_string(100 + ::getpid() % 20000);
  std::vector<std::string> words = {"xvfb-run",         "-a", "-n",
                                    first_display,      "-s", "-screen 0 1400x900x24",
                                    "dbus-run-session", "--"};
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(cmdline, arg, '\0')) {
    words.push_back(first ? fs::read_symlink("/proc/self/exe").string() : arg);
    first = false;
  }
  int ready[2];
  if (::pipe(ready) != 0) return "no display: no pipe to the virtual display's run";
  // Everything the child needs is made before the fork: the child of a process with other
  // threads may not allocate (one of them can hold the allocator's lock, which the child then
  // waits on for ever), so between fork and exec it only sets what is ready and runs.
  const std::string ready_fd = std::to_string(ready[1]);
  // Under the sanitizers: what the system libraries keep until the end is not ours.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const std::string options =
      (lsan && *lsan ? std::string(lsan) + ":" : std::string()) +
      "suppressions=" + fs::absolute(fixtures() / "window-leaks.supp").string();
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The child's environment: this one's, with the run's own four variables in place.
  std::vector<std::string> env_text = {
      std::string(kReadyFd) + "=" + ready_fd, std::string(kUnderDisplay) + "=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LSAN_OPTIONS=" + options};
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::ranges::none_of(env_text,
                             [&](const std::string& mine) { return mine.starts_with(name); }))
      env_text.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::execvpe("xvfb-run", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    return "no display: xvfb-run could not be started";
  }
  // One byte once the run has a display; end of file when it ended without one.
  char byte = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == 1) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  return "no display could be made: xvfb-run ended without one (its message is above)";
}

// In the run under xvfb-run: tells the waiting process that the display works.
inline void say_display_works() {
  const char* fd = std::getenv(kReadyFd);
  if (fd == nullptr) return;
  const int n = std::atoi(fd);
  if (::write(n, "1", 1) == 1) ::close(n);
  ::unsetenv(kReadyFd);
}

}  // namespace vok_desktop_test
