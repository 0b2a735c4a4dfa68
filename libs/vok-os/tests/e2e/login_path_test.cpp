// The login shell's PATH import with real shells: the last line, nothing usable, TERM set,
// and a shell slower than the time limit left running.
#include "vok_os/process/login_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "../process_support.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::process {
namespace {

using namespace std::chrono_literals;

class LoginPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TERM");
    ::setenv("PATH", "/original/bin:/usr/bin:/bin", 1);
  }
  // A fake login shell: checks its arguments, runs `body`, then the command it was given.
  void use_shell(const std::string& body) {
    auto shell =
        dir.write("shell",
                  "#!/bin/sh\n"
                  "[ \"$1\" = -ilc ] && [ \"$2\" = \"printf '%s' \\\"\\$PATH\\\"\" ] || exit 9\n" +
                      body + "\n",
                  0755);
    ::setenv("SHELL", shell.c_str(), 1);
  }
  std::string path() const { return std::getenv("PATH"); }

  vok_test::EnvGuard env{"TERM", "SHELL", "PATH"};
  vok_test::TempDir dir;
};

TEST_F(LoginPath, TakesTheLastLineOfTheShellsOutput) {
  struct Case {
    const char* body;
    const char* path;
  } cases[] = {
      {"echo 'Welcome back'\nPATH=/login/bin:/usr/bin\neval \"$2\"", "/login/bin:/usr/bin"},
      {"printf 'greeting\\r\\n/crlf/bin\\r\\n'", "/crlf/bin"},
      {"printf 'a\\n/ends/with/newline\\n'", "/ends/with/newline"},
      {"printf '/bad/\\377/bin'", "/bad/\uFFFD/bin"},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", "/original/bin:/usr/bin:/bin", 1);
    use_shell(c.body);
    login_path();
    EXPECT_EQ(path(), c.path) << c.body;
  }
}

TEST_F(LoginPath, LeavesPathAloneWhenThereIsNothingUsable) {
  for (const char* body : {":", "echo no slash here", "printf '/first/line\\nnoslash'", "exit 3"}) {
    use_shell(body);
    login_path();
    EXPECT_EQ(path(), "/original/bin:/usr/bin:/bin") << body;
  }
  ::setenv("SHELL", (dir / "missing-shell").c_str(), 1);
  login_path();
  EXPECT_EQ(path(), "/original/bin:/usr/bin:/bin");
}

TEST_F(LoginPath, StartsNoShellWhenTermIsSet) {
  use_shell("touch \"$0.ran\"\nprintf /from/shell");
  ::setenv("TERM", "", 1);
  login_path();
  EXPECT_FALSE(std::filesystem::exists(dir / "shell.ran"));
  EXPECT_EQ(path(), "/original/bin:/usr/bin:/bin");
}

TEST_F(LoginPath, AShellSlowerThanTheLimitRunsOnAndItsAnswerIsDropped) {
  // The shell waits for a word on one FIFO, so it cannot answer within any limit; told, it
  // writes the word back on another and prints a PATH. Each FIFO is held open read-write
  // here, so neither side's open blocks and the shell's write lands even if nobody reads.
  const auto go = dir / "go";
  const auto back = dir / "back";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(back.c_str(), 0600), 0);
  fs::File to_shell(::open(go.c_str(), O_RDWR | O_CLOEXEC));
  fs::File from_shell(::open(back.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(to_shell.is_open() && from_shell.is_open());
  use_shell("read word < '" + go.string() + "'\nprintf '%s' \"$word\" > '" + back.string() +
            "'\nprintf /late/bin");

  detail::login_path_within(100ms);
  EXPECT_EQ(path(), "/original/bin:/usr/bin:/bin");

  ASSERT_EQ(::write(to_shell.fd(), "alive\n", 6), 6);
  auto answered =
      sync::wait_readable(from_shell.fd(), sync::CancelToken::never(), sync::Clock::now() + 30s);
  ASSERT_TRUE(answered && *answered == sync::FdWait::ready) << "the shell was killed";
  char word[16];
  ASSERT_EQ(::read(from_shell.fd(), word, sizeof word), 5);
  EXPECT_EQ(std::string(word, 5), "alive");
  EXPECT_EQ(path(), "/original/bin:/usr/bin:/bin");
}

TEST_F(LoginPath, AShellThatAnswersInTimeLeavesWhatItStartedRunning) {
  use_shell(
      "sleep 30 </dev/null >/dev/null 2>&1 &\necho $! > \"$0.pid\"\nPATH=/login/bin\neval \"$2\"");
  detail::login_path_within(3s);
  EXPECT_EQ(path(), "/login/bin");
  pid_t helper = std::stoi(vok_test::read_file(dir / "shell.pid"));
  EXPECT_FALSE(testing::exits_within(helper, 300ms)) << "the login script's helper was killed";
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(testing::exits_within(helper, 10s));
}

}  // namespace
}  // namespace vok_os::process
