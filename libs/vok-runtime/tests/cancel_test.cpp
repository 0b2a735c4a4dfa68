// The turn's cancel token as commit fence (lifecycle registration and the end-of-turn
// hooks), its children and waits, the engine's stop state with its run guards, the stop
// grace period and the agent profile's approval class.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "vok_os/env.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/harness/harness.hpp"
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
  const std::string id = a.turn_id();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
  EXPECT_EQ(id[14], '4') << id;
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
  EXPECT_EQ(t.register_lifecycle(lifecycle("", journal)).error().message(),
            "Invalid lifecycle identity");
  EXPECT_EQ(t.register_lifecycle(lifecycle(std::string(257, 'x'), journal)).error().message(),
            "Invalid lifecycle identity");
  EXPECT_EQ(t.register_lifecycle(lifecycle(std::string(256, 'x'), journal)), true);
  t.cancel();
  // The identity is checked before the turn's state.
  EXPECT_EQ(t.register_lifecycle(lifecycle("", journal)).error().message(),
            "Invalid lifecycle identity");
}

TEST(TurnToken, StartRunsOnceAndIdentitiesBindOneObject) {
  Journal journal;
  CancelToken t;
  auto a = lifecycle("a", journal);
  EXPECT_EQ(t.register_lifecycle(a), true);
  EXPECT_EQ(t.register_lifecycle(a), true);
  EXPECT_EQ(journal, (Journal{"a.start"}));
  EXPECT_EQ(t.register_lifecycle(lifecycle("a", journal)).error().message(),
            "Lifecycle identity is already bound");
}

TEST(TurnToken, FailedStartIsRetriedAndCrashedStartCancels) {
  Journal journal;
  CancelToken t;
  auto a = lifecycle("a", journal);
  int tries = 0;
  a->start = [&]() -> TurnLifecycle::Hook::result_type {
    if (++tries == 1) return std::unexpected(vok_tools::AdapterError::Lifecycle{"not yet"});
    return {};
  };
  EXPECT_EQ(t.register_lifecycle(a).error().message(), "not yet");
  EXPECT_EQ(t.register_lifecycle(a), true);
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(t.is_cancelled());

  auto b = lifecycle("b", journal);
  b->start = []() -> TurnLifecycle::Hook::result_type { throw std::runtime_error("boom"); };
  EXPECT_EQ(t.register_lifecycle(b).error().message(), "Lifecycle initialization panicked");
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_EQ(t.register_lifecycle(lifecycle("c", journal)), false);
}

TEST(TurnToken, ACrashedStartCancelsTheChildrenToo) {
  Journal journal;
  CancelToken t;
  CancelToken child = t.child().value();
  CancelToken grandchild = child.child().value();
  auto a = lifecycle("a", journal);
  a->start = []() -> TurnLifecycle::Hook::result_type { throw std::runtime_error("boom"); };
  EXPECT_EQ(t.register_lifecycle(a).error().message(), "Lifecycle initialization panicked");
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(grandchild.sync().cancelled());
}

// A cancel never waits for a lifecycle hook: each hook below waits (for at most ten seconds)
// for a token that is cancelled only after the turn's own cancel has returned.
TEST(TurnToken, ACancelDoesNotWaitForARunningHook) {
  using vok_os::sync::Clock;
  enum class Hook { start, finished, cancelled };
  for (Hook which : {Hook::start, Hook::finished, Hook::cancelled}) {
    CancelToken t;
    // A "cancelled" hook runs once the turn is cancelled: it waits for another token.
    CancelToken release = which == Hook::cancelled ? CancelToken() : t;
    std::promise<void> entered;
    bool released = false;
    auto l = std::make_shared<TurnLifecycle>();
    l->identity = "slow";
    TurnLifecycle::Hook hook = [&]() -> TurnLifecycle::Hook::result_type {
      entered.set_value();
      released = wait(release, Clock::now() + std::chrono::seconds(10));
      return {};
    };
    (which == Hook::start ? l->start : which == Hook::finished ? l->finished : l->cancelled) = hook;

    std::future<void> running;
    if (which == Hook::start) {
      running = std::async(std::launch::async, [&] { (void)t.register_lifecycle(l); });
    } else {
      ASSERT_EQ(t.register_lifecycle(l), true);
      if (which == Hook::cancelled) t.cancel();
      running = std::async(std::launch::async, [&] { (void)t.end(); });
    }
    entered.get_future().wait();
    t.cancel();
    release.cancel();
    running.get();
    EXPECT_TRUE(released) << static_cast<int>(which);
  }
}

TEST(TurnToken, EndRunsFinishedInIdentityOrder) {
  Journal journal;
  CancelToken t;
  ASSERT_TRUE(t.register_lifecycle(lifecycle("b", journal)));
  ASSERT_TRUE(t.register_lifecycle(lifecycle("ab", journal)));
  ASSERT_TRUE(t.register_lifecycle(lifecycle("a", journal)));
  journal.clear();
  EXPECT_TRUE(t.wait_for_commit());
  EXPECT_EQ(journal, (Journal{"a.finished", "ab.finished", "b.finished"}));
  EXPECT_TRUE(t.has_ended());
  EXPECT_EQ(t.register_lifecycle(lifecycle("c", journal)), false);
  bool called = false;
  EXPECT_FALSE(t.if_active([&] { called = true; }));
  EXPECT_FALSE(called);

  // A second drain runs nothing; a cancel after the end aborts every entry.
  journal.clear();
  EXPECT_TRUE(t.wait_for_commit());
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(t.cancel_and_wait());
  EXPECT_EQ(journal, (Journal{"a.cancelled", "ab.cancelled", "b.cancelled"}));
  journal.clear();
  EXPECT_TRUE(t.cancel_and_wait());
  EXPECT_TRUE(journal.empty());
}

TEST(TurnToken, EndOfACancelledTurnRunsCancelled) {
  Journal journal;
  CancelToken t;
  ASSERT_TRUE(t.register_lifecycle(lifecycle("a", journal)));
  ASSERT_TRUE(t.register_lifecycle(lifecycle("b", journal)));
  auto child = t.child();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->register_lifecycle(lifecycle("c", journal)));
  journal.clear();
  t.cancel();
  EXPECT_TRUE(t.wait_for_commit());
  // The children are cancelled and drained after the token's own entries.
  EXPECT_EQ(journal, (Journal{"a.cancelled", "b.cancelled", "c.cancelled"}));
  EXPECT_TRUE(child->has_ended());
}

TEST(TurnToken, AFailingEndHookCancelsTheRest) {
  for (bool crash : {false, true}) {
    Journal journal;
    CancelToken t;
    auto a = lifecycle("a", journal);
    a->finished = [&journal, crash]() -> TurnLifecycle::Hook::result_type {
      journal.push_back("a.finished");
      if (crash) throw std::runtime_error("boom");
      return std::unexpected(vok_tools::AdapterError::Lifecycle{"commit refused"});
    };
    ASSERT_TRUE(t.register_lifecycle(a));
    ASSERT_TRUE(t.register_lifecycle(lifecycle("b", journal)));
    ASSERT_TRUE(t.register_lifecycle(lifecycle("c", journal)));
    auto child = t.child();
    ASSERT_TRUE(child);
    journal.clear();
    auto ended = t.wait_for_commit();
    ASSERT_FALSE(ended);
    ASSERT_TRUE(ended.error().is<AgentError::Io>());
    EXPECT_EQ(ended.error().get<AgentError::Io>()->error.kind(), vok_os::IoErrorKind::other);
    EXPECT_EQ(ended.error().message(),
              crash ? "io: Turn lifecycle panicked" : "io: commit refused");
    // The drain stopped at the failing hook; the token and its children are cancelled.
    EXPECT_EQ(journal, (Journal{"a.finished"}));
    EXPECT_TRUE(t.is_cancelled());
    EXPECT_TRUE(child->is_cancelled());
    EXPECT_FALSE(t.has_ended());
    EXPECT_EQ(t.register_lifecycle(lifecycle("d", journal)), false);

    // The next drain aborts every entry, the failed one included.
    journal.clear();
    EXPECT_TRUE(t.wait_for_commit());
    EXPECT_EQ(journal, (Journal{"a.cancelled", "b.cancelled", "c.cancelled"}));
    EXPECT_TRUE(t.has_ended());
  }
}

// A drain or a registration waiting for the lifecycle lock while a hook fails finds the turn
// cancelled once it has the lock: the second caller is run, to its end, at the moment the
// failing caller lets the lock go.
TEST(TurnToken, ACallerBehindAFailingHookFindsTheTurnCancelled) {
  for (bool draining : {true, false}) {
    SCOPED_TRACE(draining ? "drain" : "registration");
    Journal journal;
    CancelToken t;
    std::atomic<bool> armed = false;
    std::optional<Status> second_drain;
    std::optional<vok_tools::Result<bool>> second_registration;
    auto b = lifecycle("b", journal);
    testing::on_lifecycle_release(t, [&] {
      if (!armed.exchange(false)) return;
      std::thread([&] {
        if (draining)
          second_drain = t.end();
        else
          second_registration = t.register_lifecycle(b);
      }).join();
    });
    auto a = lifecycle("a", journal);
    int commits = 0;
    a->finished = [&]() -> TurnLifecycle::Hook::result_type {
      journal.push_back("a.finished");
      if (++commits > 1) return {};
      armed = true;
      return std::unexpected(vok_tools::AdapterError::Lifecycle{"commit refused"});
    };
    if (draining) {
      ASSERT_TRUE(t.register_lifecycle(a));
      ASSERT_TRUE(t.register_lifecycle(b));
      journal.clear();
      const Status first = t.end();
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().message(), "adapter: commit refused");
      ASSERT_TRUE(second_drain.has_value());
      EXPECT_TRUE(*second_drain);
      // The second drain aborted both entries and committed none.
      EXPECT_EQ(journal, (Journal{"a.finished", "a.cancelled", "b.cancelled"}));
      EXPECT_TRUE(t.has_ended());
    } else {
      a->start = [&]() -> TurnLifecycle::Hook::result_type {
        armed = true;
        throw std::runtime_error("boom");
      };
      EXPECT_EQ(t.register_lifecycle(a).error().message(), "Lifecycle initialization panicked");
      ASSERT_TRUE(second_registration.has_value());
      ASSERT_TRUE(second_registration->has_value());
      EXPECT_FALSE(**second_registration);
      EXPECT_TRUE(journal.empty());  // "b" was never begun
    }
    EXPECT_TRUE(t.is_cancelled());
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
  // "b" is reached after the cancellation: it is aborted, and so is "a", finished before.
  EXPECT_TRUE(u.end());
  EXPECT_EQ(journal, (Journal{"a.finished", "b.cancelled", "a.cancelled"}));
}

TEST(TurnToken, ChildrenFollowTheirParentOnly) {
  CancelToken parent;
  CancelToken child = parent.child().value();
  CancelToken grandchild = child.child().value();
  EXPECT_NE(child.turn_id(), parent.turn_id());
  EXPECT_NE(grandchild.turn_id(), child.turn_id());
  child.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(grandchild.sync().cancelled());
  // A cancelled token has no new children.
  EXPECT_FALSE(child.child());

  CancelToken other = parent.child().value();
  CancelToken other_grandchild = other.child().value();
  parent.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(other_grandchild.is_cancelled());
  EXPECT_FALSE(other.if_active([] {}));
  EXPECT_FALSE(parent.child());
}

TEST(TurnToken, DrainedChildrenAreReleased) {
  CancelToken parent;
  CancelToken drained = parent.child().value();
  CancelToken live = parent.child().value();
  ASSERT_TRUE(drained.wait_for_commit());
  parent.release_drained_children();
  parent.cancel();
  EXPECT_TRUE(live.is_cancelled());
  EXPECT_FALSE(drained.is_cancelled());  // no longer listed
}

TEST(TurnToken, WaitsEndOnTheirTokens) {
  using vok_os::sync::Clock;
  // No token: only the deadline ends the wait.
  EXPECT_FALSE(wait(std::nullopt, Clock::now() + std::chrono::milliseconds(5)));
  EXPECT_FALSE(
      wait_either(std::nullopt, std::nullopt, Clock::now() + std::chrono::milliseconds(5)));
  CancelToken done;
  done.cancel();
  EXPECT_TRUE(wait(done));
  CancelToken later;
  std::thread canceller([later] { later.cancel(); });
  EXPECT_TRUE(wait_either(std::nullopt, later));
  canceller.join();
  CancelToken live;
  EXPECT_TRUE(wait_either(live, done));
}

TEST(TurnToken, CancelledWakesAWaiter) {
  CancelToken already;
  already.cancel();
  already.cancelled();  // returns at once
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
  const auto timed_out = stopping->idle(never, vok_os::sync::Clock::now());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().get<AgentError::Io>()->error.kind(), vok_os::IoErrorKind::timed_out);
  vok_os::sync::CancelToken cancelled;
  cancelled.cancel();
  const auto stopped = stopping->idle(cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().get<AgentError::Io>()->error.kind(), vok_os::IoErrorKind::interrupted);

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
      {std::nullopt, seconds(25)}, {"5", seconds(5)},
      {"+7", seconds(7)},          {"0", seconds(0)},
      {"", seconds(25)},           {"+", seconds(25)},
      {"-3", seconds(25)},         {"++3", seconds(25)},
      {" 7 ", seconds(7)},         {"\t+7\n", seconds(7)},
      {"word", seconds(25)},       {" ", seconds(25)},
      {"+ 7", seconds(25)},        {"3s", seconds(25)},
      {"2.5", seconds(25)},        {"99999999999999999999", seconds(25)},
  };
  for (const auto& [value, expected] : cases) {
    vok_os::env::Vars::Map vars;
    if (value) vars.emplace("VOK_STOP_GRACE_SECS", std::string(*value));
    EXPECT_EQ(stop_grace_from(vok_os::env::Vars::of(std::move(vars))), expected)
        << (value ? *value : "(unset)");
  }
}

// The waits of a turn raced against its two tokens.
TEST(Cancellable, AStoppedTurnDropsTheWorkAndItsResult) {
  using harness::Harness;
  const auto ready = [](const vok_os::sync::CancelToken&) { return 42; };
  {
    // Neither token: the work's result, always.
    Harness h{router::ModelRouter(nullptr)};
    EXPECT_EQ(h.cancellable(ready), 42);
  }
  for (bool own : {true, false}) {
    CancelToken turn, application;
    const Harness h(router::ModelRouter(nullptr), {.cancel = turn, .stopping = application});
    EXPECT_EQ(h.cancellable(ready), 42);
    // A stop while the work runs: the work sees its token fire and its result is dropped.
    auto stopped = h.cancellable([&](const vok_os::sync::CancelToken& stop) {
      std::thread([t = own ? turn : application] { t.cancel(); }).detach();
      return stop.sleep_for(std::chrono::minutes(10)) ? 1 : 2;
    });
    EXPECT_FALSE(stopped);
    // Already stopped: none, even for work that is ready at once, and the work is not run.
    bool ran = false;
    EXPECT_FALSE(h.cancellable([&](const vok_os::sync::CancelToken&) {
      ran = true;
      return 42;
    }));
    EXPECT_FALSE(ran);
  }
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
