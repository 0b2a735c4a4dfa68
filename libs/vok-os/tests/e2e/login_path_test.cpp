// The login shell's PATH import with real shells: the last line, nothing usable, TERM set,
// and a hung shell killed with its group at the time limit.
#include "vok_os/process/login_path.hpp"

#include <gtest/gtest.h>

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

TEST_F(LoginPath, HungShellIsKilledWithItsGroupAtTheTimeLimit) {
  use_shell("printf '/too/late'\nsleep 30 &\necho $! > \"$0.pid\"\nwait");
  auto start = sync::Clock::now();
  detail::login_path_within(1s);
  EXPECT_LT(sync::Clock::now() - start, 5s);
  EXPECT_EQ(path(), "/original/bin:/usr/bin:/bin");
  pid_t sleeper = std::stoi(vok_test::read_file(dir / "shell.pid"));
  EXPECT_TRUE(testing::exits_within(sleeper, 10s));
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
