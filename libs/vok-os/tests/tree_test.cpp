// Process-group trees: killing on release, terminate, stop and emptiness.
#include "vok_os/process/tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "process_support.hpp"
#include "vok_os/process/alive.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/group_registry.hpp"

namespace vok_os::process {
namespace {

using namespace std::chrono_literals;
using sync::CancelToken;

// A shell in its own group that starts a grandchild (sleep) in the same group and prints
// the grandchild's pid.
struct Family {
  Child child;
  pid_t grandchild;
};
Family start_family() {
  auto child = std_command("sh")
                   .args({"-c", "sleep 30 & echo $!; wait"})
                   .streams({.output = Stdio::piped})
                   .spawn()
                   .value();
  auto out = child.take_stdout();
  pid_t grandchild = std::stoi(testing::read_line(*out));
  return {std::move(child), grandchild};
}

TEST(Tree, DroppingAnArmedTreeKillsTheWholeGroup) {
  auto family = start_family();
  std::size_t registered = registered_group_count();
  {
    Tree tree(family.child);
    EXPECT_TRUE(tree.armed());
    EXPECT_EQ(tree.group(), family.child.id());
    EXPECT_EQ(registered_group_count(), registered + 1);
    EXPECT_FALSE(tree.empty().value());
  }
  EXPECT_EQ(registered_group_count(), registered);
  EXPECT_TRUE(testing::exits_within(family.grandchild, 10s));
  EXPECT_EQ(family.child.wait(CancelToken())->signal(), SIGKILL);
}

TEST(Tree, DisarmLetsTheGroupLiveOn) {
  auto family = start_family();
  std::size_t registered = registered_group_count();
  {
    Tree tree(family.child);
    EXPECT_EQ(tree.disarm(), family.child.id());
    EXPECT_FALSE(tree.armed());
    EXPECT_EQ(tree.disarm(), std::nullopt);
    EXPECT_EQ(registered_group_count(), registered);
  }
  EXPECT_TRUE(alive(family.grandchild));
  ASSERT_EQ(::killpg(*family.child.id(), SIGKILL), 0);
  EXPECT_EQ(family.child.wait(CancelToken())->signal(), SIGKILL);
}

TEST(Tree, TerminateKillsTheGroupAndStaysArmed) {
  // Both members are children of this process, so both are reaped here.
  auto leader = std_command("sleep").arg("30").spawn().value();
  auto member = Command("sleep").arg("30").process_group(*leader.id()).spawn().value();
  std::size_t registered = registered_group_count();
  Tree tree(leader);
  tree.terminate();
  EXPECT_EQ(leader.wait(CancelToken())->signal(), SIGKILL);
  EXPECT_EQ(member.wait(CancelToken())->signal(), SIGKILL);
  EXPECT_TRUE(tree.armed());  // still held until stopped or dropped
  EXPECT_EQ(registered_group_count(), registered + 1);
  EXPECT_TRUE(tree.empty().value());
}

TEST(Tree, StopKillsWaitsForTheGroupAndDisarms) {
  // Two members, both children of this process, so both are reaped here: an orphaned
  // grandchild would be reaped by the system's init, on its own schedule.
  auto leader = std_command("sleep").arg("30").spawn().value();
  auto member = Command("sleep").arg("30").process_group(*leader.id()).spawn().value();
  EXPECT_EQ(::getpgid(*member.id()), *leader.id());
  Tree tree(leader);
  // The members are reaped while stop polls, as callers do.
  std::jthread reaper([&] {
    EXPECT_EQ(leader.wait(CancelToken())->signal(), SIGKILL);
    EXPECT_EQ(member.wait(CancelToken())->signal(), SIGKILL);
  });
  ASSERT_TRUE(tree.stop(CancelToken()).has_value());
  EXPECT_FALSE(tree.armed());
  EXPECT_TRUE(tree.empty().value());
}

TEST(Tree, StopOfAnEmptyGroupSucceedsAtOnce) {
  auto child = std_command("true").spawn().value();
  Tree tree(child);
  (void)child.wait(CancelToken());
  auto start = sync::Clock::now();
  ASSERT_TRUE(tree.stop(CancelToken()).has_value());
  EXPECT_LT(sync::Clock::now() - start, 1s);
  EXPECT_FALSE(tree.armed());
  // Moving and dropping a disarmed tree sends nothing and keeps the registry clean.
  Tree moved = std::move(tree);
  EXPECT_FALSE(moved.armed());
}

TEST(Tree, StopReturnsWhenCancelledAndStaysArmed) {
  // The leader is never reaped here, so the group stays non-empty.
  auto child = std_command("sleep").arg("30").spawn().value();
  Tree tree(child);
  CancelToken token;
  token.cancel();
  auto r = tree.stop(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::interrupted);
  EXPECT_TRUE(tree.armed());
  EXPECT_EQ(child.wait(CancelToken())->signal(), SIGKILL);  // stop sent SIGKILL
}

TEST(Tree, EmptinessOfUnarmedAndForeignGroups) {
  Tree none(std::nullopt);
  EXPECT_FALSE(none.armed());
  EXPECT_TRUE(none.empty().value());
  // The group of this test program holds a running process, this one. (Group 1 would not do:
  // killpg(1) signals every process, and in a container init may lead no group 1.)
  EXPECT_FALSE(sys::Tree(::getpgrp()).empty().value());
}

// A process of its own group that has exited and waits, unreaped, for `parent` to reap it.
pid_t exited_in_own_group() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::_exit(0);
  }
  ::setpgid(pid, pid);  // whichever of the two runs first
  siginfo_t info{};
  (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return pid;
}

TEST(Tree, AGroupOfZombiesAnotherProcessReapsIsEmpty) {
  // A helper that leaves its exited child unreaped for as long as it lives, as a slow init
  // leaves the orphans of a killed group.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    const pid_t zombie = exited_in_own_group();
    (void)!::write(fds[1], &zombie, sizeof zombie);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t zombie = 0;
  ASSERT_EQ(::read(fds[0], &zombie, sizeof zombie), static_cast<ssize_t>(sizeof zombie));
  ::close(fds[0]);
  // Signals still reach the group, yet nothing in it runs.
  EXPECT_EQ(::killpg(zombie, 0), 0);
  EXPECT_TRUE(sys::Tree(zombie).empty().value());
  Tree tree{std::optional<pid_t>(zombie)};
  EXPECT_TRUE(tree.stop(CancelToken()).has_value());
  EXPECT_FALSE(tree.armed());
  ::kill(helper, SIGKILL);
  (void)::waitpid(helper, nullptr, 0);

  // A zombie of this process's own, such as the leader before its Child reaps it, still counts.
  const pid_t own = exited_in_own_group();
  EXPECT_FALSE(sys::Tree(own).empty().value());
  (void)::waitpid(own, nullptr, 0);
  EXPECT_TRUE(sys::Tree(own).empty().value());
}

TEST(Alive, OwnForeignAndFreeIds) {
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_TRUE(alive(1));
  auto child = std_command("true").spawn().value();
  pid_t pid = *child.id();
  (void)child.wait(CancelToken());
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(alive(0));
  EXPECT_FALSE(alive(-1));
}

TEST(GroupRegistry, KillsEveryRegisteredGroup) {
  auto a = std_command("sleep").arg("30").spawn().value();
  auto b = std_command("sleep").arg("30").spawn().value();
  pid_t pa = *a.id(), pb = *b.id();
  std::size_t before = registered_group_count();
  register_group(pa);
  register_group(pb);
  EXPECT_EQ(registered_group_count(), before + 2);
  kill_registered_groups();
  EXPECT_EQ(a.wait(CancelToken())->signal(), SIGKILL);
  EXPECT_EQ(b.wait(CancelToken())->signal(), SIGKILL);
  unregister_group(pa);
  unregister_group(pb);
  EXPECT_EQ(registered_group_count(), before);
}

}  // namespace
}  // namespace vok_os::process
