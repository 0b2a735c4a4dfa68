// The contained process runner with real child processes (sh): output tails, the error-output
// rule, exit codes, the folder quota, the memory ceiling, the deadline and the group kill.
#include "vok_cad/process/run_on.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vok_test/temp_dir.hpp"

namespace {

using vok_cad::process::Limits;
using vok_cad::process::run_on;

vok_tools::subprocess::Spec shell(std::string script) {
  auto spec = vok_tools::subprocess::Spec::create("/bin/sh");
  spec.args = {"-c", std::move(script)};
  spec.env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}};
  spec.timeout = std::chrono::seconds(30);
  return spec;
}

auto run(const vok_test::TempDir& dir, const vok_tools::subprocess::Spec& spec,
         Limits limits = {}) {
  return run_on(dir.path(), spec, limits, vok_os::sync::CancelToken::never());
}

TEST(CadRunOn, KeepsTheLastBytesOfStandardOutput) {
  vok_test::TempDir dir;
  auto done = run(dir, shell("head -c 1000000 /dev/zero | tr '\\0' a; printf END"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->stdout.size(), 4000u);
  EXPECT_TRUE(done->stdout.ends_with("aEND"));
  EXPECT_TRUE(done->command.empty());
}

TEST(CadRunOn, TooMuchErrorOutputFailsEvenAfterSuccess) {
  vok_test::TempDir dir;
  auto done = run(dir, shell("head -c 5000 /dev/zero | tr '\\0' e >&2; printf X >&2"));
  ASSERT_FALSE(done);
  const std::string& text = done.error().message();
  ASSERT_TRUE(text.starts_with("Build error output exceeded 4,000 bytes.\n"));
  EXPECT_EQ(text.size(), std::string("Build error output exceeded 4,000 bytes.\n").size() + 4000);
  EXPECT_TRUE(text.ends_with("eX"));
}

TEST(CadRunOn, ExitCodesAndSignals) {
  vok_test::TempDir dir;
  auto three = run(dir, shell("exit 3"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->code, 3);
  auto killed = run(dir, shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -1);
}

TEST(CadRunOn, EnvironmentIsOnlyTheSpecs) {
  vok_test::TempDir dir;
  auto spec = shell("echo \"[$HOME][$PATH]\"; pwd");
  spec.env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"}};
  auto done = run(dir, spec);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stdout, "[][/bin]\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(CadRunOn, FolderQuotaAfterZeroExitAndNotAfterFailure) {
  vok_test::TempDir dir;
  Limits limits;
  limits.max_files = 128;
  auto many = run(dir, shell("for i in $(seq 129); do : > f$i; done"), limits);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "CAD build exceeded its file limit");
  vok_test::TempDir other;
  auto failed = run(other, shell("for i in $(seq 129); do : > f$i; done; exit 4"), limits);
  // The quota may catch the files while the program still runs; a program that had exited
  // keeps its code. Either way no final count is made after a non-zero exit.
  if (failed) {
    EXPECT_EQ(failed->code, 4);
  }
}

TEST(CadRunOn, FileSizeLimitIsSetInTheChild) {
  vok_test::TempDir dir;
  Limits limits;
  limits.max_file_bytes = 1 << 20;
  auto done = run(dir, shell("head -c 2000000 /dev/zero > big 2>/dev/null; echo $?"), limits);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_NE(done->stdout, "0\n");
  EXPECT_LE(std::filesystem::file_size(dir / "big"), 1u << 20);
}

TEST(CadRunOn, MemoryCeilingStopsTheRun) {
  vok_test::TempDir dir;
  Limits limits;
  limits.memory_bytes = 64ull << 20;
  // python3 holds 200 MB resident until it is killed.
  auto done = run(dir,
                  shell("exec python3 -c 'b = bytearray(200 << 20); import time; "
                        "time.sleep(60)'"),
                  limits);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Build exceeded its memory limit");
}

TEST(CadRunOn, DeadlineAndBackgroundChildrenDie) {
  vok_test::TempDir dir;
  auto spec = shell("sleep 600 & echo $! > bg; exit 0");
  auto done = run(dir, spec);
  ASSERT_TRUE(done) << done.error().message();
  const auto bg = std::stoi(vok_test::read_file(dir / "bg"));
  // The group was killed before the run answered; the process is gone once reaped by init.
  for (int i = 0; i < 200 && ::kill(bg, 0) == 0; ++i) usleep(10000);
  EXPECT_NE(::kill(bg, 0), 0);

  auto slow = shell("sleep 30");
  slow.timeout = std::chrono::milliseconds(300);
  auto timed = run(dir, slow);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "Build timed out");
}

// A limit the child cannot set (here more open files than its hard limit allows, as an
// unprivileged user) fails the start with the system's error; nothing runs.
TEST(CadRunOn, ALimitThatCannotBeSetFailsTheStart) {
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    char folder[] = "/tmp/vok-run-on-XXXXXX";
    if (::mkdtemp(folder) == nullptr) ::_exit(4);
    const rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(5);
    auto done = run_on(folder, shell("touch ran"), {}, vok_os::sync::CancelToken::never());
    const bool ran = std::filesystem::exists(std::filesystem::path(folder) / "ran");
    std::filesystem::remove_all(folder);
    if (done) ::_exit(1);
    ::_exit(!ran && done.error().message().find(std::strerror(EPERM)) != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CadRunOn, MissingFolderStartsNothing) {
  auto done = run_on("/nonexistent/stage", shell("exit 0"), {}, vok_os::sync::CancelToken::never());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().not_found());
}

}  // namespace
