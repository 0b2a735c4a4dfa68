// Helper processes of tests (see child_process.hpp).
#include "vok_test/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

// Starts a helper program with pipes on its standard input and output, so a test can read its
// answers, end its input and collect its wait status. The constructor spawns the child; finish()
// and kill() both go through wait(), which reaps it and sets the pid to -1. The path helpers start
// from /proc/self/exe, so the working directory does not matter to them.
extern char** environ;

namespace vok_test {

std::filesystem::path beside_test(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / name;
}

std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& relative) {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return std::nullopt;
  for (;;) {
    auto candidate = dir / relative;
    if (std::filesystem::exists(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the test's own pipe ends out of the child, which would otherwise hold its
  // input open itself; the dup2 copies at 0 and 1 do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill();
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

std::string ChildProcess::line() {
  // Read byte by byte, so nothing after the newline is taken from the pipe. An empty result is a
  // blank line or the end of the output.
  std::string text;
  char c;
  while (stdout_ >= 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') text.push_back(c);
  return text;
}

int ChildProcess::finish() {
  if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  return wait();
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  wait();
}

int ChildProcess::wait() {
  // The raw waitpid status, not an exit code: exit(3) gives 768, SIGKILL gives 9.
  int status = 0;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  return status;
}

}  // namespace vok_test
