// Long-lived child programs: line exchange under time limits, the standard-error tail,
// stopping the whole group, and the bounded parking of idle ones.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "vok_core/text/utf8.hpp"
#include "vok_model/cli/live_process.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_model {
namespace {

using namespace std::chrono_literals;
using cli::LiveProcess;
using cli::OutputLine;

LiveProcess cli_live_sh(const std::string& script) {
  vok_os::process::Command cmd = vok_os::process::command("/bin/sh");
  cmd.arg("-c").arg(script);
  auto p = LiveProcess::spawn(std::move(cmd));
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

std::string cli_live_line(LiveProcess& p) {
  auto line = p.next_line(10s);
  if (!line) return "error: " + line.error().message();
  if (line->kind == OutputLine::Kind::end) return "<end>";
  if (line->kind == OutputLine::Kind::timed_out) return "<timed out>";
  return line->text;
}

// Whether the process `pid` ends within ten seconds (waited on through its pidfd).
bool cli_live_ends(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already gone
  vok_os::fs::File pidfd(fd);
  auto ready = vok_os::sync::wait_child_exit(pidfd.fd(), vok_os::sync::CancelToken::never(),
                                             vok_os::sync::Clock::now() + 10s);
  return ready && *ready == vok_os::sync::FdWait::ready;
}

TEST(CliLiveProcess, LinesAndEndings) {
  auto p = cli_live_sh("printf 'a\\r\\nb\\n\\nlast'");
  EXPECT_EQ(cli_live_line(p), "a");
  EXPECT_EQ(cli_live_line(p), "b");
  EXPECT_EQ(cli_live_line(p), "");
  EXPECT_EQ(cli_live_line(p), "last");
  EXPECT_EQ(cli_live_line(p), "<end>");
  EXPECT_EQ(cli_live_line(p), "<end>");
}

TEST(CliLiveProcess, TimeOutKeepsThePartOfALine) {
  auto p = cli_live_sh("printf 'par'; read x; printf 'tial %s\\n' \"$x\"; cat");
  auto early = p.next_line(20ms);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, OutputLine::Kind::timed_out);
  ASSERT_TRUE(p.send("go"));
  EXPECT_EQ(cli_live_line(p), "partial go");
  // A zero limit still hands out a line that is already there.
  ASSERT_TRUE(p.send("echo"));
  EXPECT_EQ(cli_live_line(p), "echo");
  std::move(p).stop();
}

TEST(CliLiveProcess, BadOutputAndCancelledReads) {
  auto bad = cli_live_sh("printf 'ok\\n\\377\\376\\n'");
  EXPECT_EQ(cli_live_line(bad), "ok");
  auto line = bad.next_line(10s);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind(), vok_os::IoErrorKind::invalid_data);

  auto quiet = cli_live_sh("cat");
  vok_os::sync::CancelToken token;
  token.cancel();
  auto cancelled = quiet.next_line(10s, token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), vok_os::IoErrorKind::interrupted);
}

TEST(CliLiveProcess, WritingToAProgramThatLeftFails) {
  auto p = cli_live_sh("exec 0<&-; echo closed");
  EXPECT_EQ(cli_live_line(p), "closed");
  EXPECT_EQ(cli_live_line(p), "<end>");
  // The pipe's reader is gone: an error, and this process lives on (no SIGPIPE death).
  auto sent = p.send(std::string(200000, 'x'));
  ASSERT_FALSE(sent);
  // Its output ends a little before it has exited: wait for the exit, then it reads as gone.
  ASSERT_TRUE(p.id());
  ASSERT_TRUE(cli_live_ends(*p.id()));
  EXPECT_TRUE(p.exited());
}

TEST(CliLiveProcess, StderrTailIsItsLastLine) {
  auto p = cli_live_sh("printf 'warning: slow\\nerror: it broke\\n\\n\\n' >&2");
  EXPECT_EQ(cli_live_line(p), "<end>");
  EXPECT_EQ(p.stderr_tail_after_exit(10s), "error: it broke");
  auto silent = cli_live_sh("true");
  EXPECT_EQ(cli_live_line(silent), "<end>");
  EXPECT_EQ(silent.stderr_tail_after_exit(10s), "");
}

TEST(CliLiveProcess, StderrTailIsBoundedAtCharacterBoundaries) {
  std::string tail;
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "\xC3\xA9";    // 10,000 bytes of "é"
  cli::append_stderr_tail(tail, two_byte.substr(0, 1001));  // a character split in two
  cli::append_stderr_tail(tail, two_byte.substr(1001));
  EXPECT_LE(tail.size(), cli::kStderrTailBytes);
  EXPECT_GE(tail.size(), cli::kStderrTailBytes - 1);
  EXPECT_TRUE(vok_core::text::valid_utf8(tail));
  EXPECT_TRUE(tail.ends_with("\xC3\xA9"));
  EXPECT_EQ(cli::last_stderr_line(" a\r\nb\r\n \n"), "b");
}

TEST(CliLiveProcess, DropAndStopEndTheWholeGroup) {
  for (bool stop : {false, true}) {
    pid_t grandchild = 0;
    {
      auto p = cli_live_sh("sleep 1000 & echo $!; cat");
      grandchild = static_cast<pid_t>(std::stol(cli_live_line(p)));
      ASSERT_GT(grandchild, 0);
      if (stop) std::move(p).stop();
    }
    EXPECT_TRUE(cli_live_ends(grandchild)) << (stop ? "stop" : "drop");
  }
  // Stopping one that already ended returns.
  auto done = cli_live_sh("true");
  EXPECT_EQ(cli_live_line(done), "<end>");
  std::move(done).stop();
}

// A program that left the group keeps standard error open after the group is gone: dropping
// the process still returns, its reader's wait cancelled rather than left blocked.
TEST(CliLiveProcess, DropReturnsWhileAnEscapedProgramHoldsStandardError) {
  pid_t escaped = 0;
  {
    auto p = cli_live_sh("setsid sleep 1000 & echo $!; cat");
    escaped = static_cast<pid_t>(std::stol(cli_live_line(p)));
    ASSERT_GT(escaped, 0);
  }
  ASSERT_EQ(::kill(escaped, SIGKILL), 0);  // still there: only the drop's wait was given up
  EXPECT_TRUE(cli_live_ends(escaped));
}

TEST(CliLiveProcess, ParkingIsBoundedOldestFirst) {
  cli::IdleProcesses a({.per_table = 2, .total = 3});
  cli::IdleProcesses b({.per_table = 2, .total = 3});
  auto park = [](cli::IdleProcesses& table, const std::string& key) {
    auto p = cli_live_sh("cat");
    const pid_t pid = *p.id();
    table.put(key, std::move(p));
    return pid;
  };
  const pid_t first = park(a, "s1");
  const pid_t replaced_by = park(a, "s1");  // the same key: the first one goes
  EXPECT_TRUE(cli_live_ends(first));
  EXPECT_EQ(a.size(), 1u);
  park(a, "s2");
  park(a, "s3");  // over the table's bound: its oldest ("s1") goes
  EXPECT_TRUE(cli_live_ends(replaced_by));
  EXPECT_FALSE(a.take("s1"));
  EXPECT_EQ(a.size(), 2u);
  park(b, "t1");
  park(b, "t2");  // four in all, over the total of three: the oldest of all ("s2") goes
  EXPECT_FALSE(a.take("s2"));
  EXPECT_EQ(a.size() + b.size(), 3u);

  auto taken = a.take("s3");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->send("still here"));
  EXPECT_EQ(cli_live_line(*taken), "still here");
  b.stop_all();
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace
}  // namespace vok_model
