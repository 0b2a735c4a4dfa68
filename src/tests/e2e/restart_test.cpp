// The self-update's restart in a process of its own (tests/child/restart_child.cpp): the exec
// replaces that process in place with its own arguments and leaves it only standard input,
// output and error; an exec that fails comes back with why and leaves the process as it was.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vok_test/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path restart_child() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "vok_desktop_restart_child";
}

struct ChildRun {
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// The child with `args` after its name and `env` added to this process's environment.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> words{restart_child().string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = env;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  ChildRun run;
  const int spawned = ::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  ::close(pipe_fds[0]);
  ::waitpid(run.pid, &run.status, 0);
  return run;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Restart, TheProgramStartsAgainInPlaceWithItsArgumentsAndNoOtherDescriptor) {
  vok_test::TempDir dir;
  const fs::path report = dir / "report.txt";
  const ChildRun run = run_child(
      {"--store", "two words", "", "last"},
      {"VOK_RESTART_INTO=" + restart_child().string(), "VOK_RESTART_REPORT=" + report.string()});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  EXPECT_EQ(lines_of(report), (std::vector<std::string>{"pid " + std::to_string(run.pid),
                                                        "arg --store", "arg two words", "arg ",
                                                        "arg last", "fd 0", "fd 1", "fd 2"}));
}

TEST(Restart, AnExecThatFailsComesBackWithWhy) {
  vok_test::TempDir dir;
  const fs::path missing = dir / "gone" / "vok-desktop";
  const ChildRun run =
      run_child({"--local"}, {"VOK_RESTART_INTO=" + missing.string(),
                              "VOK_RESTART_REPORT=" + (dir / "report.txt").string()});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  // 3: the process went on, its descriptors still open.
  EXPECT_EQ(WEXITSTATUS(run.status), 3) << run.out;
  EXPECT_EQ(run.out, missing.string() + " could not be started again: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "report.txt"));
}

}  // namespace
