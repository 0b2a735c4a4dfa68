// An X server of a test's own (Xvfb on a free display), which the test may end under the
// connections it opened to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace drovik_test {

struct OwnXServer {
  pid_t pid = -1;
  std::string display;  // ":N", empty when the server did not start

  // Starts Xvfb (with `extra` arguments) and waits until it names its display.
  static OwnXServer start(const std::vector<std::string>& extra = {}) {
    OwnXServer s;
    int fds[2];
    if (::pipe(fds) != 0) return s;
    s.pid = ::fork();
    if (s.pid == 0) {
      ::close(fds[0]);
      // -noreset: a server that resets when its last client leaves closes the connections
      // it accepted meanwhile (see enter_desktop_session).
      std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                       "-nolisten", "tcp",        "-noreset",
                                       "-screen",   "0",          "640x480x24"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) s.display = ":" + number;
    return s;
  }

  // Ends the server with `signal` and reaps it.
  void end(int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

}  // namespace drovik_test
