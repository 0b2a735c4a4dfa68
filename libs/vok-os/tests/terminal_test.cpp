// Programs on a pseudo-terminal: the terminal is their controlling terminal and standard
// streams, they lead a session and process group of their own, inherit no descriptor, see the
// size they were given and every resize, and a failed start is an error, not a child.
#include "vok_os/process/terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vok_os/process/command.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_os::process {
namespace {

using namespace std::chrono_literals;
using sync::CancelToken;

// Reads the terminal until `until` is in what was read (or the terminal ends); fails after 10 s.
std::string read_until(const fs::File& master, std::string_view until) {
  std::string out;
  const auto deadline = sync::Clock::now() + 10s;
  while (out.find(until) == std::string::npos) {
    auto ready = sync::wait_readable(master.fd(), CancelToken::never(), deadline);
    if (!ready || *ready != sync::FdWait::ready) break;
    char buf[4096];
    const ssize_t n = ::read(master.fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(Terminal, IsTheControllingTerminalOfASessionOfItsOwn) {
  auto started = std_command("/bin/sh")
                     .args({"-c",
                            "tty -s && echo tty:yes; echo ids:$$:$(ps -o sid= -p $$ | tr -d ' '):"
                            "$(ps -o pgid= -p $$ | tr -d ' '); ls /proc/self/fd | tr '\\n' ' '; "
                            "echo; stty size; read line; echo got:$line"})
                     .spawn_terminal({.cols = 97, .rows = 31});
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = *started->child.id();
  const std::string out = read_until(started->master, "31 97");
  EXPECT_NE(out.find("tty:yes"), std::string::npos) << out;
  const std::string ids =
      "ids:" + std::to_string(pid) + ":" + std::to_string(pid) + ":" + std::to_string(pid);
  EXPECT_NE(out.find(ids), std::string::npos) << out;
  // ls sees its three streams and the folder it reads: nothing of this process leaked in.
  EXPECT_NE(out.find("0 1 2 3 \r\n"), std::string::npos) << out;
  ASSERT_TRUE(started->master.write_all("hello\n"));
  EXPECT_NE(read_until(started->master, "got:hello").find("got:hello"), std::string::npos);
  auto status = started->child.wait(CancelToken::never());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Terminal, ResizesAndEndsInputWithTheEndOfFileCharacter) {
  auto started = std_command("/bin/sh")
                     .args({"-c", "echo ready; read a; stty size; cat; echo cat-ended"})
                     .spawn_terminal({});
  ASSERT_TRUE(started) << started.error();
  read_until(started->master, "ready");
  ASSERT_TRUE(resize_terminal(started->master, {.cols = 120, .rows = 40}));
  ASSERT_TRUE(started->master.write_all("go\n"));
  EXPECT_NE(read_until(started->master, "40 120").find("40 120"), std::string::npos);
  // cat ends on the terminal's end-of-file character: the shell goes on after it.
  send_end_of_input(started->master);
  EXPECT_NE(read_until(started->master, "cat-ended").find("cat-ended"), std::string::npos);
  EXPECT_TRUE(started->child.wait(CancelToken::never()));
}

TEST(Terminal, AProgramThatCannotStartIsAnError) {
  auto started = std_command("/no/such/program").spawn_terminal({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_error(), ENOENT);
  vok_os::fs::File none;
  EXPECT_FALSE(resize_terminal(none, {}));
}

// How many processes of `session` are not zombies, from /proc.
int running_in_session(pid_t session) {
  int running = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // not a process, or one gone meanwhile
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, sid = 0;
    if ((fields >> state >> parent >> group >> sid) && sid == session && state != 'Z') ++running;
  }
  return running;
}

// Killing a session reaches every process of it, also ones it started in the background, while
// processes elsewhere start and end all the time: one that ends while the scan reads its line
// is passed over, never an error.
TEST(Terminal, KillingASessionKillsItsMembersWhileOtherProcessesComeAndGo) {
  std::vector<Child> churn;
  for (int i = 0; i < 3; ++i) {
    auto c = std_command("/bin/sh").args({"-c", "while :; do /bin/true; done"}).spawn();
    ASSERT_TRUE(c) << c.error();
    churn.push_back(std::move(*c));
  }
  for (int round = 0; round < 60; ++round) {
    auto started =
        std_command("/bin/sh").args({"-c", "sleep 300 & echo started; wait"}).spawn_terminal({});
    ASSERT_TRUE(started) << started.error();
    ASSERT_NE(read_until(started->master, "started").find("started"), std::string::npos);
    const pid_t session = *started->child.id();
    kill_session(session);
    ::kill(session, SIGKILL);
    auto status = started->child.wait(CancelToken::never());
    ASSERT_TRUE(status);
    // No process of the session is left running: its background sleep was killed with it
    // (what is left is at most a zombie until the system reaps it).
    // SIGKILL is delivered at once but a process ends when it next runs: wait for that.
    const auto deadline = sync::Clock::now() + 10s;
    while (running_in_session(session) > 0 && sync::Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(running_in_session(session), 0) << "round " << round;
  }
  for (auto& c : churn) {
    (void)c.kill();
    (void)c.wait(CancelToken::never());
  }
}

TEST(Terminal, AnEndedChildKeepsItsIdUntilItIsReaped) {
  auto started = std_command("/bin/sh").args({"-c", "exit 4"}).spawn_terminal({});
  ASSERT_TRUE(started) << started.error();
  auto ended = started->child.wait_ended(CancelToken::never());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  // Not reaped: the number is still this child's, as a zombie.
  ASSERT_TRUE(started->child.id());
  EXPECT_EQ(::getpgid(*started->child.id()), *started->child.id());
  auto status = started->child.wait(CancelToken::never());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 4);
  EXPECT_TRUE(*started->child.wait_ended(CancelToken::never()));
}

TEST(Terminal, WaitingForAnEndGivesUpAtItsDeadline) {
  auto started = std_command("/bin/sh").args({"-c", "read x"}).spawn_terminal({});
  ASSERT_TRUE(started) << started.error();
  auto ended = started->child.wait_ended(CancelToken::never(), sync::Clock::now() + 20ms);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  ASSERT_TRUE(started->child.kill());
  EXPECT_TRUE(started->child.wait(CancelToken::never()));
}

}  // namespace
}  // namespace vok_os::process
