// Starting commands (arguments, pipes, environment, folder, process group, descriptors) and
// waiting for, cancelling and reaping children.
#include "vok_os/process/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "process_support.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::process {
namespace {

using namespace std::chrono_literals;
using sync::CancelToken;

TEST(Command, RunsWithArgumentsPipesAndExitStatus) {
  auto child =
      std_command("sh")
          .args({"-c", "read line; echo \"out:$line:$1\"; echo err >&2; exit 3", "sh", "arg one"})
          .streams({.input = Stdio::piped, .output = Stdio::piped, .error = Stdio::piped})
          .spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  auto in = child->take_stdin();
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(::write(in->fd(), "hi\n", 3), 3);
  in.reset();
  auto out = child->take_stdout(), err = child->take_stderr();
  EXPECT_EQ(testing::read_to_end(*out), "out:hi:arg one\n");
  EXPECT_EQ(testing::read_to_end(*err), "err\n");
  auto status = child->wait(CancelToken());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->to_string(), "exit status: 3");
  EXPECT_EQ(child->id(), std::nullopt);
  EXPECT_EQ(child->wait(CancelToken())->code(), 3);  // remembered
}

// A later `streams` changes only the streams it names: the input set first stays a pipe when
// the output and error are set after it, and a stream never named stays inherited.
TEST(Command, AStreamLeftOutKeepsWhatItWasSetTo) {
  auto command = std_command("sh").args({"-c", "read line; echo \"got:$line\"; echo err >&2"});
  command.streams({.input = Stdio::piped});
  command.streams({.output = Stdio::piped, .error = Stdio::null});
  command.streams({.error = Stdio::piped});
  auto child = command.spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  auto in = child->take_stdin();
  ASSERT_TRUE(in.has_value());
  ASSERT_EQ(::write(in->fd(), "hi\n", 3), 3);
  in.reset();
  EXPECT_EQ(testing::read_to_end(*child->take_stdout()), "got:hi\n");
  EXPECT_EQ(testing::read_to_end(*child->take_stderr()), "err\n");
  EXPECT_TRUE(child->wait(CancelToken())->success());

  auto inherited = std_command("true").streams({.output = Stdio::piped}).spawn();
  ASSERT_TRUE(inherited.has_value());
  EXPECT_FALSE(inherited->take_stdin().has_value());
  EXPECT_FALSE(inherited->take_stderr().has_value());
  EXPECT_TRUE(inherited->wait(CancelToken())->success());
}

TEST(Command, EnvironmentAndWorkingFolder) {
  vok_test::TempDir dir;
  ::setenv("VOK_OS_TEST_INHERITED", "yes", 1);
  auto child = std_command("/bin/sh")
                   .args({"-c", "echo \"$PWD|$VOK_A|${VOK_OS_TEST_INHERITED-unset}\""})
                   .env("VOK_A", "1")
                   .env("VOK_A", "2")
                   .env_remove("VOK_OS_TEST_INHERITED")
                   .current_dir(dir.path())
                   .streams({.output = Stdio::piped})
                   .spawn();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(testing::read_to_end(*child->take_stdout()),
            std::filesystem::canonical(dir.path()).string() + "|2|unset\n");
  EXPECT_TRUE(child->wait(CancelToken())->success());

  auto bare = std_command("/bin/sh")
                  .args({"-c", "echo \"${VOK_OS_TEST_INHERITED-unset}\""})
                  .env_clear()
                  .streams({.output = Stdio::piped})
                  .spawn();
  EXPECT_EQ(testing::read_to_end(*bare->take_stdout()), "unset\n");
  (void)bare->wait(CancelToken());
}

TEST(Command, ThePublicEnvironmentLeavesOutTheApplicationsSettingsAndKeys) {
  ::setenv("VOK_OS_TEST_SECRET", "s", 1);
  ::setenv("VOK_OS_TEST_API_KEY", "k", 1);
  ::setenv("OS_TEST_PLAIN", "p", 1);
  auto child = std_command("/bin/sh")
                   .env("OS_TEST_BEFORE", "dropped")
                   .env_public()
                   .env("OWN_API_KEY", "own")
                   .args({"-c",
                          "echo \"${VOK_OS_TEST_SECRET-unset}|${VOK_OS_TEST_API_KEY-unset}|"
                          "${OS_TEST_PLAIN-unset}|${OS_TEST_BEFORE-unset}|${OWN_API_KEY-unset}\""})
                   .streams({.output = Stdio::piped})
                   .spawn();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(testing::read_to_end(*child->take_stdout()), "unset|unset|p|unset|own\n");
  EXPECT_TRUE(child->wait(CancelToken())->success());
  ::unsetenv("VOK_OS_TEST_SECRET");
  ::unsetenv("VOK_OS_TEST_API_KEY");
  ::unsetenv("OS_TEST_PLAIN");
}

TEST(Command, ChildLeadsItsOwnGroupAndInheritsNoStrayDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto child = std_command("sh")
                   .args({"-c", "test -e /proc/$$/fd/" + std::to_string(leaked) +
                                    " && exit 7; "
                                    "read x"})
                   .streams({.input = Stdio::piped})
                   .spawn();
  ASSERT_TRUE(child.has_value());
  pid_t pid = *child->id();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_EQ(child->wait(CancelToken())->code(), 1);  // stdin closed by wait: read fails
  ::close(leaked);
  EXPECT_EQ(Command("true").spawn()->wait(CancelToken())->code(), 0);
}

// Passed descriptors arrive at their numbers, in both ways of starting (posix_spawn, and
// fork for a parent-death signal), with nothing else beyond them.
TEST(Command, PassedDescriptorsArriveAtTheirNumbers) {
  for (const bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked" : "spawned");
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    fs::File to_read{to_child[0]}, to_write{to_child[1]};
    fs::File from_read{from_child[0]}, from_write{from_child[1]};
    int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC: must not reach it
    auto cmd = std_command("sh").args(
        {"-c", "read line <&3; echo \"got:$line\" >&4; test -e /proc/$$/fd/" +
                   std::to_string(leaked) + " && echo leak >&4; true"});
    // Crossed on purpose: each source may sit on the other's target number.
    cmd.pass_fd(3, to_read.fd()).pass_fd(4, from_write.fd());
    if (forked) cmd.parent_death_signal(SIGKILL);
    auto child = cmd.spawn();
    ::close(leaked);
    ASSERT_TRUE(child.has_value()) << child.error();
    to_read = fs::File();
    from_write = fs::File();
    ASSERT_EQ(::write(to_write.fd(), "hi\n", 3), 3);
    to_write = fs::File();
    EXPECT_EQ(testing::read_to_end(from_read), "got:hi\n");
    EXPECT_TRUE(child->wait(CancelToken())->success());
  }
}

// A child with a parent-death signal gets it when the thread that started it ends.
TEST(Command, ParentDeathSignalFollowsTheStartingThread) {
  std::optional<Child> child;
  std::jthread([&] {
    child.emplace(command("sleep").arg("30").parent_death_signal(SIGKILL).spawn().value());
  }).join();
  EXPECT_EQ(child->wait(CancelToken())->signal(), SIGKILL);

  auto missing = command("/nonexistent/vok-program").parent_death_signal(SIGKILL).spawn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
}

// Started tied, the child keeps running when the thread that asked for it ends: the signal
// belongs to the lasting starter thread (the served program's test kills the runtime).
TEST(Command, ATiedChildOutlivesTheThreadThatAskedForIt) {
  std::optional<Child> child;
  std::jthread([&] {
    child.emplace(spawn_tied(command("sleep").arg("30"), SIGKILL).value());
  }).join();
  const auto status = ::kill(*child->id(), 0);
  EXPECT_EQ(status, 0) << "the child ended with the thread that asked for it";
  ::kill(*child->id(), SIGTERM);
  EXPECT_EQ(child->wait(CancelToken())->signal(), SIGTERM);

  auto missing = spawn_tied(command("/nonexistent/vok-program"), SIGKILL);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::not_found);
}

TEST(Command, MissingProgramFailsToStart) {
  auto child = std_command("/nonexistent/vok-program").spawn();
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind(), IoErrorKind::not_found);
}

TEST(Child, WaitsCanBeCancelledOrTimeOutAndKillEndsTheChild) {
  auto child = command("sleep").arg("30").spawn();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait_until(CancelToken(), sync::Clock::now() + 5ms).error().kind(),
            IoErrorKind::timed_out);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(child->wait(token).error().kind(), IoErrorKind::interrupted);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait(CancelToken());
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->kill().has_value());  // reaped: nothing to do
}

TEST(Child, DroppedUnreapedChildIsReapedLater) {
  pid_t pid;
  {
    auto child = command("sh").args({"-c", "read x"}).streams({.input = Stdio::piped}).spawn();
    ASSERT_TRUE(child.has_value());
    pid = *child->id();
  }  // dropped while running; its stdin closes, so it ends by itself
  ASSERT_TRUE(testing::exits_within(pid, 10s));
  // The next spawn reaps it: no zombie is left.
  (void)Command("true").spawn()->wait(CancelToken());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Child, KillOnDropEndsARunningChild) {
  pid_t pid;
  {
    auto child = command("sleep").arg("30").kill_on_drop(true).spawn();
    ASSERT_TRUE(child.has_value());
    pid = *child->id();
  }
  ASSERT_TRUE(testing::exits_within(pid, 10s));
  (void)Command("true").spawn()->wait(CancelToken());  // reaps the dropped child
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  // Moved handles keep the setting; a reaped child is not signalled again.
  auto moved = command("sleep").arg("30").kill_on_drop(true).spawn().value();
  Child holder = std::move(moved);
  pid = *holder.id();
  { Child last = std::move(holder); }
  EXPECT_TRUE(testing::exits_within(pid, 10s));
}

}  // namespace
}  // namespace vok_os::process
