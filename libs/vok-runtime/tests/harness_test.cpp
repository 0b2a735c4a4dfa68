// The harness of one turn: settings read from the environment when it is made, the builder
// steps' acceptance rules, which event ends a stopped turn, the focus query and cancellable
// waits.
#include "vok_runtime/harness/harness.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "vok_model/mock/mock_provider.hpp"
#include "vok_os/env.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_runtime::harness {
namespace {

using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::action::RiskTier;

ModelRouter mock_router() {
  return ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
      std::deque<vok_model::Completion>{}, std::chrono::milliseconds(0)));
}

Harness fresh() {
  return Harness(mock_router());
}

TEST(Harness, Defaults) {
  Harness h = fresh();
  EXPECT_EQ(h.max_steps, 40u);
  EXPECT_FALSE(h.context_budget);
  EXPECT_EQ(h.preload, 2u);
  EXPECT_TRUE(h.ready_list);
  EXPECT_FALSE(h.planner);
  EXPECT_TRUE(h.critic);
  EXPECT_FALSE(h.allow_mutate);
  EXPECT_FALSE(h.present);
  EXPECT_TRUE(h.expects_work);
  EXPECT_EQ(h.mode, vok_core::action::ExecutionMode::Manual);
  EXPECT_TRUE(h.chat().empty());
  EXPECT_FALSE(h.goal() || h.conversation() || h.focus() || h.rules() || h.skills());
  EXPECT_FALSE(h.cancel() || h.stopping() || h.steering() || h.approvals() || h.guard());
}

TEST(Harness, PreloadFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  for (auto [value, expected] :
       {Case{"+3", 3}, Case{"0", 0}, Case{"17", 17}, Case{"-1", 2}, Case{"+", 2}, Case{" 3", 2},
        Case{"3 ", 2}, Case{"", 2}, Case{"x", 2}, Case{"18446744073709551616", 2},
        Case{"18446744073709551615", 18446744073709551615u}}) {
    const auto vars = vok_os::env::Vars::of({{"VOK_PRELOAD_ACTIONS", value}});
    EXPECT_EQ(preload_from(vars), expected) << '"' << value << '"';
  }
}

TEST(Harness, ReadyListIsOffOnlyForZero) {
  struct Case {
    std::optional<const char*> value;
    bool on;
  };
  for (auto [value, on] : {Case{"0", false}, Case{"00", true}, Case{"false", true}, Case{"", true},
                           Case{std::nullopt, true}, Case{"\xff", true}}) {
    vok_os::env::Vars::Map vars;
    if (value) vars.emplace("VOK_READY_LIST", *value);
    EXPECT_EQ(ready_list_from(vok_os::env::Vars::of(std::move(vars))), on)
        << (value ? *value : "unset");
  }
}

// A harness reads no environment: its settings come from its caller's composition.
TEST(Harness, ReadsNoEnvironment) {
  vok_test::EnvGuard env;
  env.set("VOK_CTX_BUDGET", "12000").set("VOK_PRELOAD_ACTIONS", "5").set("VOK_READY_LIST", "0");
  const Harness h(mock_router());
  EXPECT_FALSE(h.context_budget);
  EXPECT_EQ(h.preload, 2u);
  EXPECT_TRUE(h.ready_list);
}

Invocation call(RiskTier risk, InvocationStatus status, std::string action) {
  Invocation inv = Invocation::create(action, risk, vok_core::json::Value::object());
  inv.status = status;
  return inv;
}

TEST(Harness, DoneBeforeKeepsSuccessfulChangesAndCutShortKeepsEveryChange) {
  std::vector<Invocation> calls = {
      call(RiskTier::Mutate, InvocationStatus::Failed, "files.write"),
      call(RiskTier::Read, InvocationStatus::Ok, "files.read"),
      call(RiskTier::Mutate, InvocationStatus::Ok, "files.edit"),
      call(RiskTier::Observe, InvocationStatus::Ok, "files.stat"),
      call(RiskTier::Mutate, InvocationStatus::Running, "files.move"),
  };
  Harness h = fresh().done_before(calls).cut_short(calls);
  ASSERT_EQ(h.done_before().size(), 1u);
  EXPECT_EQ(h.done_before()[0].action, "files.edit");
  ASSERT_EQ(h.cut_short().size(), 3u);
  EXPECT_EQ(h.cut_short()[0].action, "files.write");
  EXPECT_EQ(h.cut_short()[1].action, "files.edit");
  EXPECT_EQ(h.cut_short()[2].action, "files.move");
}

TEST(Harness, BlankOrEmptyValuesLeaveTheirFieldsUnset) {
  Harness h = fresh()
                  .conversation(std::string("  "))
                  .skills(std::string(""))
                  .focus(vok_core::Focus{})
                  .rules(RuleSelection{.refs = {}, .text = "ignored", .omitted = 0});
  EXPECT_FALSE(h.conversation());
  EXPECT_FALSE(h.skills());
  EXPECT_FALSE(h.focus());
  EXPECT_FALSE(h.rules());

  // Unicode white space counts as blank too.
  EXPECT_FALSE(fresh().conversation(std::string("\u00a0\n")).conversation());
  // A selection that only held rules back is kept: the turn reports what it did not show.
  EXPECT_TRUE(fresh().rules(RuleSelection{.refs = {}, .text = "", .omitted = 2}).rules());

  Harness g = fresh().goal(Goal{.request = "fix it", .follow_ups = {}, .earlier = 0});
  ASSERT_TRUE(g.goal());
  g = std::move(g).goal(std::nullopt);
  EXPECT_FALSE(g.goal());

  Harness c = fresh().conversation(std::string(" earlier turns ")).chat("chat-1");
  EXPECT_EQ(c.conversation(), " earlier turns ");
  EXPECT_EQ(c.chat(), "chat-1");
}

TEST(Harness, StoppedEvent) {
  using Kind = events::HarnessEvent;
  struct Case {
    bool own;
    bool own_cancelled;
    bool stop;
    bool stop_cancelled;
    bool interrupted;
  };
  for (auto c : {Case{true, true, true, true, false}, Case{true, false, true, true, true},
                 Case{false, false, true, true, true}, Case{true, true, false, false, false},
                 Case{false, false, false, false, false}, Case{true, true, true, false, false}}) {
    Harness h = fresh();
    TurnToken own, stop;
    if (c.own) h = std::move(h).cancel(own);
    if (c.stop) h = std::move(h).stopping(stop);
    if (c.own_cancelled) own.cancel();
    if (c.stop_cancelled) stop.cancel();
    EXPECT_EQ(h.is_cancelled(), c.own_cancelled || c.stop_cancelled);
    auto event = h.stopped_event();
    EXPECT_EQ(std::holds_alternative<Kind::Interrupted>(event.kind), c.interrupted)
        << c.own << c.own_cancelled << c.stop << c.stop_cancelled;
    EXPECT_EQ(std::holds_alternative<Kind::Cancelled>(event.kind), !c.interrupted);
  }
}

TEST(Harness, WithFocusAppendsTheFocusedPath) {
  using vok_core::surface::Selection;
  using vok_core::surface::SurfaceRef;
  SurfaceRef file{
      .kind_tag = "file", .title = "", .artifact = {}, .path = "src/a.rs", .locator = {}};
  EXPECT_EQ(fresh().focus(vok_core::Focus{.surface = file, .selection = {}}).with_focus("fix"),
            "fix src/a.rs");
  SurfaceRef pathless = file;
  pathless.path.reset();
  pathless.title = "a page";
  EXPECT_EQ(fresh().focus(vok_core::Focus{.surface = pathless, .selection = {}}).with_focus("q"),
            "q");
  Selection selected;
  selected.text = "some lines";
  EXPECT_EQ(fresh().focus(vok_core::Focus{.surface = {}, .selection = selected}).with_focus("q"),
            "q");
  EXPECT_EQ(fresh().with_focus("q"), "q");
}

TEST(Harness, CancellableAnswersNoneOnceStopped) {
  // No tokens: always the work's result.
  EXPECT_EQ(fresh().cancellable([](const vok_os::sync::CancelToken&) { return 7; }), 7);

  // Already cancelled: none, and the work never runs.
  TurnToken own;
  own.cancel();
  bool ran = false;
  auto none = fresh().cancel(own).cancellable([&](const vok_os::sync::CancelToken&) {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(none);
  EXPECT_FALSE(ran);

  // A stop while the work waits ends the wait, and the result is dropped.
  TurnToken stop;
  Harness h = fresh().stopping(stop);
  std::latch waiting(1);
  std::jthread stopper([&] {
    waiting.wait();
    stop.cancel();
  });
  auto cut = h.cancellable([&](const vok_os::sync::CancelToken& token) {
    waiting.count_down();
    return token.sleep_for(std::chrono::minutes(10));  // true: woken by the stop
  });
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace vok_runtime::harness
