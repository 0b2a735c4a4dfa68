// Process instance tokens: their form, parsing, live matching, and a pid reused by a new
// process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovik_macos/process/process_identity.hpp"
#include "vok_core/json/value.hpp"

namespace process_identity_test {

using namespace drovik_macos::process;
using drovik_core::ErrorCode;

// Captures the identities of real processes (the test binary itself and forked children), writes
// them as tokens and checks which later lookups accept them. capture() yields an identity and
// token() joins tag, boot id and start ticks into text; parse_token(), matches_instance(),
// require_core() and ProcessHandle::open() then take the text or the identity back and must turn
// away another instance. Ended children are reaped with waitpid before a pid is expected to be
// gone, since a zombie still has its process record. Expected tokens are built from this helper's
// live boot id, because that id changes with each boot.
std::string boot() {
  return *boot_id();
}

TEST(ProcessTokens, HaveTheTagTheBootIdAndTheStartTicks) {
  auto me = capture(::getpid());
  ASSERT_TRUE(me);
  ASSERT_TRUE(me->has_value());
  const std::string t = token(**me);
  EXPECT_EQ(t, "linux-proc-v1:" + boot() + ":" + std::to_string((*me)->start_ticks));
  EXPECT_EQ(boot().size(), 36u);
  // The token text holds no pid, so the caller passes one in; equality with the captured identity
  // shows that nothing is lost on the way through text.
  auto parsed = parse_token(::getpid(), t);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, **me);
  EXPECT_TRUE(*matches_instance(::getpid(), t));
}

TEST(ProcessTokens, ALeadingPlusAndLeadingZerosAreAccepted) {
  // The number is read leniently: +00042 gives 42, although token() itself writes plain decimal
  // digits. Different texts can therefore carry the same start ticks.
  auto p = parse_token(1, "linux-proc-v1:" + boot() + ":+00042");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start_ticks, 42u);
}

TEST(ProcessTokens, MalformedTokens) {
  const std::string b = boot();
  // The texts spoil the tag (also by case alone), the boot id, or the number: missing, empty,
  // signed, after a space, or followed by another field. 18446744073709551616 is 2^64, one more
  // than 64 bits hold, and must be refused rather than wrapped to 0.
  for (const std::string& bad : std::vector<std::string>{
           "macos-proc-v1:1:2", "LINUX-PROC-V1:" + b + ":1", "linux-proc-v1:" + b,
           "linux-proc-v1:" + b + ":", "linux-proc-v1:" + b + ":-1", "linux-proc-v1:" + b + ":1:2",
           "linux-proc-v1:" + b + ": 1", "linux-proc-v1:" + b + ":18446744073709551616",
           "linux-proc-v1:not-a-boot-id:1", "linux-proc-v1::1", ""}) {
    auto p = parse_token(1, bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(p.error().message(), "Malformed Linux process instance token");
  }
  // 2^64 - 1 is the largest start tick value that still parses.
  EXPECT_TRUE(parse_token(1, "linux-proc-v1:" + b + ":18446744073709551615"));
}

TEST(ProcessTokens, ATokenOfAnotherBootNeverMatches) {
  auto me = *capture(::getpid());
  // The start ticks are this process's own, so the boot id alone has to make the match fail. Ticks
  // count from boot, and the same number can turn up again after a restart.
  std::string other =
      "linux-proc-v1:00000000-0000-0000-0000-000000000000:" + std::to_string(me->start_ticks);
  EXPECT_FALSE(*matches_instance(::getpid(), other));
}

TEST(ProcessIds, Conversions) {
  // Zero converts here, yet capture() refuses it: the two have different lower bounds.
  EXPECT_EQ(*from_pid_t(0), 0u);
  auto negative = from_pid_t(-1);
  ASSERT_FALSE(negative);
  // A negative pid came from the system and is app_unresponsive; one that is too large came from
  // the caller and is invalid_args.
  EXPECT_EQ(negative.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(negative.error().message(), "Linux returned invalid process id -1");
  // 2147483647 is 2^31 - 1, the largest value a 32-bit pid_t holds.
  EXPECT_EQ(*to_pid_t(2147483647u), 2147483647);
  auto big = to_pid_t(2147483648u);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(big.error().message(), "Process id 2147483648 exceeds the Linux pid_t range");
}

TEST(ProcessCapture, RefusesPidsBelowOneAndFindsNothingForAGonePid) {
  auto zero = capture(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Process identity requires a positive PID");
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers that the child
  // copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // A pid without a process is a successful capture holding no identity, not an error. Callers
  // have to test both layers.
  auto gone = capture(child);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// A failed read of a process's record: gone or refused as the read says; any other failure
// asks the kernel whether the process is there, and fails only when it is.
TEST(ProcessCapture, AFailedReadAsksWhetherTheProcessIsLive) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  struct Case {
    const char* what;
    pid_t pid;
    int read_error;
    std::optional<ErrorCode> code;  // none: no process found
    std::string message;
  };
  const std::string me = std::to_string(::getpid());
  // The first two rows use a live pid, so the read error alone must decide them. The last two
  // share EIO and differ only in the pid, so there the liveness check must decide.
  const std::vector<Case> cases = {
      {"no record", ::getpid(), ENOENT, std::nullopt, ""},
      {"refused", ::getpid(), EACCES, ErrorCode::perm_denied,
       "Permission denied reading process identity for pid " + me},
      {"a live process", ::getpid(), EIO, ErrorCode::app_unresponsive,
       "Linux could not read the live process identity for pid " + me},
      {"a gone process", child, EIO, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto r = capture_failure(c.pid, c.read_error);
    if (!c.code) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_FALSE(r->has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), *c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(ProcessCapture, ExecutableName) {
  // This is the name of the test binary itself; renaming the build target breaks the check.
  EXPECT_EQ(*executable_name(::getpid()), "drovik_macos_tests");
}

// An executable's file name is any bytes the installer chose: the name an application is
// listed and matched by is valid UTF-8 without control characters.
TEST(ProcessCapture, ExecutableNameIsCleanText) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drovik-name-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The literal is split because e is a hex digit: written in one piece, \x1be would be read as
  // one longer escape.
  const std::filesystem::path program = dir / std::string(
                                                  "sl\xff\x1b"
                                                  "ep\x7f");
  std::filesystem::copy_file("/bin/sleep", program,
                             std::filesystem::copy_options::overwrite_existing);
  int ready[2];
  // The pipe tells the parent when the exec has happened. O_CLOEXEC makes the exec close the
  // child's write end, and the parent closes its own copy, or the read below would never see the
  // end.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 0);  // closed by the exec
  ::close(ready[0]);
  // The name is read while the child still runs. Killing, reaping and removing the directory come
  // before the assertions, because a failed ASSERT leaves the test at once.
  const auto name = executable_name(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(name);
  // The byte ff is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd; the control characters
  // 1b and 7f are dropped.
  EXPECT_EQ(*name,
            "sl\xef\xbf\xbd"
            "ep");
}

TEST(RequireCore, AnExitedInstanceIsNoLongerRunning) {
  const pid_t child = ::fork();
  // The child sleeps in pause() so that it stays alive until the test kills it.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto live = *capture(child);
  ASSERT_TRUE(live);
  const drovik_core::ProcessIdentity target{static_cast<drovik_core::ProcessId>(child),
                                            token(*live)};
  EXPECT_TRUE(require_core(target));
  // open() also answers in two layers: a result, and inside it a handle that is empty when the
  // instance is gone.
  auto handle = *ProcessHandle::open(*live);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->exited());
  ::kill(child, SIGKILL);
  // The pidfd says so before the parent reaps the zombie.
  for (int i = 0; i < 500 && !handle->exited(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(handle->exited());
  ::waitpid(child, nullptr, 0);
  auto gone = require_core(target);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(gone.error().message(), "Target process instance is no longer running");
  // The pid is one past the pid_t range, so this is an argument error and not a report that the
  // process has ended.
  auto pid_big = require_core({2147483648u, target.instance});
  ASSERT_FALSE(pid_big);
  EXPECT_EQ(pid_big.error().code(), ErrorCode::invalid_args);
}

// The kernel hands out pids in a cycle; writing ns_last_pid makes the next fork take the pid
// of a process that just ended, as a busy system eventually would.
pid_t fork_with_pid(pid_t wanted) {
  // Another process may fork between the write and the fork below and take the wanted pid, so one
  // try is not enough.
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      // The inner block ends the stream's life before the fork: closing it flushes the number,
      // which would otherwise still sit in the buffer.
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!last) return -1;
      last << (wanted - 1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    if (child == wanted) return child;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return -1;
}

TEST(ProcessReuse, AReusedPidIsAnotherInstance) {
  const pid_t first = ::fork();
  if (first == 0) {
    ::pause();
    ::_exit(0);
  }
  auto before = *capture(first);
  ASSERT_TRUE(before);
  const std::string old_token = token(*before);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // Past the clock tick the first one started in.
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Start times are counted in clock ticks, so a successor started within the same tick would get
  // an equal token. With 100 ticks a second and a start at 5000, the loop ends once the uptime
  // reaches 50.02 seconds.
  for (;;) {
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    if (static_cast<std::uint64_t>(seconds * static_cast<double>(hz)) > before->start_ticks + 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t second = fork_with_pid(first);
  // fork_with_pid gives -1 when the kernel file cannot be opened for writing or when no try hit
  // the pid; the test is then skipped, not failed.
  if (second < 0) GTEST_SKIP() << "cannot choose the next pid here";
  auto after = *capture(second);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_NE(token(*after), old_token);
  // The pid is live and the boot id is the same, so only the start ticks can tell the two
  // instances apart.
  EXPECT_FALSE(*matches_instance(second, old_token));
  auto old = require_core({static_cast<drovik_core::ProcessId>(first), old_token});
  EXPECT_FALSE(old);
  // A handle opened on the old identity finds that instance gone.
  auto handle = ProcessHandle::open(*before);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->has_value());
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
}

TEST(ProcessPermission, TheErrorNamesTheProcessAndTheSource) {
  const auto e = permission_error(42, EACCES);
  EXPECT_EQ(e.code(), ErrorCode::perm_denied);
  EXPECT_EQ(e.message(), "Permission denied reading process identity for pid 42");
  EXPECT_EQ((*e.details())["kind"], "process_identity_permission");
  EXPECT_EQ((*e.details())["source"], "procfs");
  // The retry disposition is part of the error, so callers can see that a plain retry is not
  // offered for a refused read.
  EXPECT_EQ(e.retry(), drovik_core::RetryDisposition::unsafe);
}

}  // namespace process_identity_test
