// The turn's cancel token as commit fence (lifecycle registration and the end-of-turn
// hooks), its children and waits, the engine's stop state with its run guards, the stop
// grace period and the agent profile's approval class.
#include <gtest/gtest.h>

#include <thread>

#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_runtime::cancel {
namespace {

using vok_tools::TurnLifecycle;
using Journal = std::vector<std::string>;

std::shared_ptr<TurnLifecycle> lifecycle(std::string identity, Journal& journal) {
  auto l = std::make_shared<TurnLifecycle>();
  l->identity = identity;
  l->start = [&journal, identity]() -> TurnLifecycle::Hook::result_type {
    journal.push_back(identity + ".start");
    return {};
  };
  l->cancelled = [&journal, identity]() -> TurnLifecycle::Hook::result_type {
    journal.push_back(identity + ".cancelled");
    return {};
  };
  l->finished = [&journal, identity]() -> TurnLifecycle::Hook::result_type {
    journal.push_back(identity + ".finished");
    return {};
  };
  return l;
}

TEST(TurnToken, FreshTokensHaveTheirOwnTurnIds) {
  CancelToken a, b;
  EXPECT_EQ(a.turn_id().size(), 36u);
  EXPECT_NE(a.turn_id(), b.turn_id());
  CancelToken copy = a;
  EXPECT_EQ(copy.turn_id(), a.turn_id());
  EXPECT_FALSE(a.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a.sync().cancelled());
}

TEST(TurnToken, IdentityLengthIsChecked) {
  Journal journal;
  CancelToken t;
  EXPECT_EQ(t.register_lifecycle(lifecycle("", journal)).error(), "Invalid lifecycle identity");
  EXPECT_EQ(t.register_lifecycle(lifecycle(std::string(257, 'x'), journal)).error(),
            "Invalid lifecycle identity");
  EXPECT_EQ(t.register_lifecycle(lifecycle(std::string(256, 'x'), journal)), true);
  t.cancel();
  // The identity is checked before the turn's state.
  EXPECT_EQ(t.register_lifecycle(lifecycle("", journal)).error(), "Invalid lifecycle identity");
}

TEST(TurnToken, StartRunsOnceAndIdentitiesBindOneObject) {
  Journal journal;
  CancelToken t;
  auto a = lifecycle("a", journal);
  EXPECT_EQ(t.register_lifecycle(a), true);
  EXPECT_EQ(t.register_lifecycle(a), true);
  EXPECT_EQ(journal, (Journal{"a.start"}));
  EXPECT_EQ(t.register_lifecycle(lifecycle("a", journal)).error(),
            "Lifecycle identity is already bound");
}

TEST(TurnToken, FailedStartIsRetriedAndCrashedStartCancels) {
  Journal journal;
  CancelToken t;
  auto a = lifecycle("a", journal);
  int tries = 0;
  a->start = [&]() -> TurnLifecycle::Hook::result_type {
    if (++tries == 1) return std::unexpected(std::string("not yet"));
    return {};
  };
  EXPECT_EQ(t.register_lifecycle(a).error(), "not yet");
  EXPECT_EQ(t.register_lifecycle(a), true);
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(t.is_cancelled());

  auto b = lifecycle("b", journal);
  b->start = []() -> TurnLifecycle::Hook::result_type { throw std::runtime_error("boom"); };
  EXPECT_EQ(t.register_lifecycle(b).error(), "Lifecycle initialization panicked");
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(t.register_lifecycle(lifecycle("c", journal)), false);
}

TEST(TurnToken, EndRunsFinishedInIdentityOrder) {
  Journal journal;
  CancelToken t;
  ASSERT_TRUE(t.register_lifecycle(lifecycle("b", journal)));
  ASSERT_TRUE(t.register_lifecycle(lifecycle("a", journal)));
  journal.clear();
  EXPECT_TRUE(t.end());
  EXPECT_EQ(journal, (Journal{"a.finished", "b.finished"}));
  EXPECT_TRUE(t.has_ended());
  EXPECT_EQ(t.register_lifecycle(lifecycle("c", journal)), false);
  bool called = false;
  EXPECT_FALSE(t.if_active([&] { called = true; }));
  EXPECT_FALSE(called);
}

TEST(TurnToken, EndOfACancelledTurnRunsCancelled) {
  Journal journal;
  CancelToken t;
  ASSERT_TRUE(t.register_lifecycle(lifecycle("a", journal)));
  ASSERT_TRUE(t.register_lifecycle(lifecycle("b", journal)));
  journal.clear();
  t.cancel();
  EXPECT_TRUE(t.end());
  EXPECT_EQ(journal, (Journal{"a.cancelled", "b.cancelled"}));
}

TEST(TurnToken, AFailingEndHookCancelsTheRest) {
  for (bool crash : {false, true}) {
    Journal journal;
    CancelToken t;
    auto a = lifecycle("a", journal);
    a->finished = [&journal, crash]() -> TurnLifecycle::Hook::result_type {
      journal.push_back("a.finished");
      if (crash) throw std::runtime_error("boom");
      return std::unexpected(std::string("commit refused"));
    };
    ASSERT_TRUE(t.register_lifecycle(a));
    ASSERT_TRUE(t.register_lifecycle(lifecycle("b", journal)));
    ASSERT_TRUE(t.register_lifecycle(lifecycle("c", journal)));
    journal.clear();
    auto ended = t.end();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), crash ? "Turn lifecycle panicked" : "commit refused");
    EXPECT_EQ(journal, (Journal{"a.finished", "b.cancelled", "c.cancelled"}));
    EXPECT_TRUE(t.is_cancelled());
    EXPECT_FALSE(t.has_ended());
    EXPECT_EQ(t.register_lifecycle(lifecycle("d", journal)), false);
  }
}

TEST(TurnToken, IfActiveRunsTheCallbackWhileActive) {
  CancelToken t;
  int commits = 0;
  EXPECT_TRUE(t.if_active([&] { ++commits; }));
  t.cancel();
  EXPECT_FALSE(t.if_active([&] { ++commits; }));
  EXPECT_EQ(commits, 1);
}

TEST(TurnToken, ACommitOrHookMayCancelTheTurn) {
  Journal journal;
  CancelToken t;
  EXPECT_TRUE(t.if_active([&] { t.cancel(); }));
  EXPECT_TRUE(t.is_cancelled());

  CancelToken u;
  auto a = lifecycle("a", journal);
  a->finished = [&]() -> TurnLifecycle::Hook::result_type {
    journal.push_back("a.finished");
    u.cancel();
    return {};
  };
  ASSERT_TRUE(u.register_lifecycle(a));
  ASSERT_TRUE(u.register_lifecycle(lifecycle("b", journal)));
  journal.clear();
  // "b" is reached after the cancellation: it hears `cancelled`.
  EXPECT_TRUE(u.end());
  EXPECT_EQ(journal, (Journal{"a.finished", "b.cancelled"}));
}

TEST(TurnToken, ChildrenFollowTheirParentOnly) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  EXPECT_NE(child.turn_id(), parent.turn_id());
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  CancelToken other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_FALSE(other.if_active([] {}));
  // A child made after the cancellation starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(TurnToken, CancelledWakesAWaiter) {
  CancelToken t;
  std::thread waiter([t] { t.cancelled(); });
  t.cancel();
  waiter.join();
  EXPECT_TRUE(t.is_cancelled());
}

TEST(TurnToken, FenceSharesTheTurn) {
  CancelToken t;
  auto fence = t.fence();
  EXPECT_EQ(fence->turn_id(), t.turn_id());
  t.cancel();
  EXPECT_FALSE(fence->if_active([] {}));
}

TEST(Stopping, IdleWaitsForTheLastRunGuard) {
  auto stopping = std::make_shared<Stopping>();
  auto never = vok_os::sync::CancelToken::never();
  EXPECT_TRUE(stopping->idle(never));

  std::optional<RunGuard> first(std::in_place, stopping);
  std::optional<RunGuard> second(std::in_place, stopping);
  EXPECT_EQ(stopping->running(), 2u);
  EXPECT_EQ(stopping->idle(never, vok_os::sync::Clock::now()).error(),
            vok_os::sync::WaitError::timed_out);
  vok_os::sync::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(stopping->idle(cancelled).error(), vok_os::sync::WaitError::cancelled);

  std::thread waiter([&] { EXPECT_TRUE(stopping->idle(never)); });
  RunGuard moved(std::move(*first));
  first.reset();  // moved from: does not count down
  EXPECT_EQ(stopping->running(), 2u);
  second.reset();
  EXPECT_EQ(stopping->running(), 1u);
  { RunGuard last = std::move(moved); }
  waiter.join();
  EXPECT_EQ(stopping->running(), 0u);
}

TEST(Stopping, StopGraceReadsWholeSeconds) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::optional<std::string_view>, seconds>> cases = {
      {std::nullopt, seconds(25)}, {"5", seconds(5)},    {"+7", seconds(7)},
      {"0", seconds(0)},           {"", seconds(25)},    {"+", seconds(25)},
      {"-3", seconds(25)},         {"++3", seconds(25)}, {" 3", seconds(25)},
      {"3s", seconds(25)},         {"2.5", seconds(25)}, {"99999999999999999999", seconds(25)},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(stop_grace_from(value), expected) << (value ? *value : "(unset)");
}

TEST(AgentProfile, ApprovalClassFallsBackToTheActionName) {
  profile::AgentProfile plain;
  EXPECT_EQ(plain.approval_class("shell.run", vok_core::json::Value::object()), "shell.run");
  profile::AgentProfile classified{
      .approval_classifier = [](std::string_view action, const vok_core::json::Value& input) {
        return std::string(action) + ":" + input.value("host", std::string());
      }};
  EXPECT_EQ(classified.approval_class("ssh.run", {{"host", "a"}}), "ssh.run:a");
}

}  // namespace
}  // namespace vok_runtime::cancel
