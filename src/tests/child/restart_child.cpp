// The self-update restart's test program (tests/e2e/restart_test.cpp): a fresh process, so that
// the exec replaces this one and never the test's.
//
// First run (VOK_RESTART_ROUND unset): opens a socket and a pipe that are not close-on-exec,
// sets VOK_RESTART_ROUND=2 and restarts as the program named by VOK_RESTART_INTO; a failure is
// printed on standard output and ends the run with status 3.
// Second run (VOK_RESTART_ROUND=2): writes to the file named by VOK_RESTART_REPORT its process
// id, each argument ("arg <text>") and each open descriptor ("fd <n>"), one per line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vok_desktop/error.hpp"
#include "vok_desktop/shell/restart.hpp"

int main(int argc, char** argv) {
  const char* round = std::getenv("VOK_RESTART_ROUND");
  if (round == nullptr) {
    const int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int leaky_pipe[2] = {-1, -1};
    if (leaky_socket < 0 || ::pipe(leaky_pipe) != 0) return 4;
    ::setenv("VOK_RESTART_ROUND", "2", 1);
    const char* into = std::getenv("VOK_RESTART_INTO");
    auto restarted = vok_desktop::shell::restart_as(into ? into : "");
    std::printf("%s\n", restarted ? "returned" : restarted.error().chain().c_str());
    // Still this process: the descriptors are still usable.
    return ::write(leaky_pipe[1], "x", 1) == 1 ? 3 : 5;
  }
  const char* report = std::getenv("VOK_RESTART_REPORT");
  if (report == nullptr) return 6;
  std::FILE* out = std::fopen(report, "w");
  if (out == nullptr) return 7;
  std::fprintf(out, "pid %d\n", static_cast<int>(::getpid()));
  for (int i = 1; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 8;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == own || std::stoi(name) == ::fileno(out))
      continue;
    std::fprintf(out, "fd %s\n", name.c_str());
  }
  ::closedir(fds);
  return std::fclose(out) == 0 ? 0 : 9;
}
