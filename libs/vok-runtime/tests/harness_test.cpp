// The harness of one turn: the environment settings its caller reads, how its settings are
// tidied when it is made, which event ends a stopped turn, the focus query and cancellable
// waits.
#include "vok_runtime/harness/harness.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_runtime::harness {
namespace {

using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::action::RiskTier;

// The provider gets an empty list of completions and a wait of zero. That is enough because the
// tests below build harnesses and read their settings, tokens and waits, but run no turn that
// would need a scripted answer.
ModelRouter mock_router() {
  return ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
      std::deque<vok_model::Completion>{}, std::chrono::milliseconds(0)));
}

// Takes the settings by value and moves them into the harness. Tokens placed in them still share
// their state with the test's own copies, which is how a test can cancel a turn after its harness
// exists.
Harness fresh(TurnSettings settings = {}) {
  return Harness(mock_router(), std::move(settings));
}

// These expected values are also the baseline for other tests: OtherSettingsAreKeptAsGiven passes
// different ones, and ReadsNoEnvironment expects these again.
TEST(Harness, Defaults) {
  const Harness h = fresh();
  const TurnSettings& s = h.settings();
  EXPECT_EQ(s.max_steps, 40u);
  // Asks whether a budget is present, not whether it is zero: an optional holding 0 would fail
  // here.
  EXPECT_FALSE(s.context_budget);
  EXPECT_EQ(s.preload, 2u);
  EXPECT_TRUE(s.ready_list);
  EXPECT_EQ(s.retry, vok_model::resilience::RetryPolicy{});
  EXPECT_FALSE(s.planner);
  EXPECT_TRUE(s.critic);
  EXPECT_FALSE(s.allow_mutate);
  EXPECT_FALSE(s.present);
  EXPECT_TRUE(s.expects_work);
  EXPECT_EQ(s.mode, vok_core::action::ExecutionMode::Manual);
  EXPECT_TRUE(s.chat.empty());
  EXPECT_FALSE(s.goal || s.conversation || s.focus || s.rules || s.skills);
  EXPECT_TRUE(s.pictures.empty() && s.done_before.empty() && s.cut_short.empty());
  EXPECT_FALSE(s.cancel || s.stopping || s.steering || s.approvals || s.guard);
}

// A value counts only if the whole text is an unsigned decimal that fits 64 bits, with one leading
// plus allowed. Anything else gives the default of 2: spaces on either side, a lone sign, a
// negative number. 18446744073709551615 is the largest value that fits and is taken as it is; one
// more falls back to 2 instead of wrapping to 0.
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

// The comparison is with the exact text "0", not with a number or a word for false, so "00" and
// "false" leave the list on. A byte that is not valid UTF-8 does too.
TEST(Harness, ReadyListIsOffOnlyForZero) {
  struct Case {
    // Optional so that a variable that is not set and one set to empty text are separate cases.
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
  // Each value differs from the default it would replace: a budget against none, 5 against 2, "0"
  // against on. A harness that read any one of them would fail the matching check below.
  env.set("VOK_CTX_BUDGET", "12000").set("VOK_PRELOAD_ACTIONS", "5").set("VOK_READY_LIST", "0");
  const Harness h(mock_router());
  EXPECT_FALSE(h.settings().context_budget);
  EXPECT_EQ(h.settings().preload, 2u);
  EXPECT_TRUE(h.settings().ready_list);
}

// The status is written straight into the new invocation, so a table can hold failed, running or
// finished calls without any action being run.
Invocation call(RiskTier risk, InvocationStatus status, std::string action) {
  Invocation inv = Invocation::create(action, risk, vok_core::json::Value::object());
  inv.status = status;
  return inv;
}

// The settings a harness keeps of `given`, in one line: the tidied members only.
std::string tidied(TurnSettings given) {
  const Harness h = fresh(std::move(given));
  const TurnSettings& s = h.settings();
  // Brackets mark a text that is present, so one kept though empty would print as [] and not as
  // the dash for none. They also make leading and trailing spaces visible in a failed comparison.
  const auto text = [](const std::optional<std::string>& t) { return t ? "[" + *t + "]" : "-"; };
  // Joins the action names in list order, so a row checks the order of the kept calls as well as
  // which ones were kept.
  const auto actions = [](const std::vector<Invocation>& calls) {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : ",") + c.action;
    return out;
  };
  return "conversation=" + text(s.conversation) + " skills=" + text(s.skills) +
         " focus=" + (s.focus ? "kept" : "-") +
         " rules=" + (s.rules ? "omitted " + std::to_string(s.rules->omitted) : "-") +
         " goal=" + (s.goal ? s.goal->request : "-") + " done=" + actions(s.done_before) +
         " cut=" + actions(s.cut_short);
}

// Every rule that tidies the settings when a harness is made, from one table.
TEST(Harness, TheSettingsAreTidiedWhenItIsMade) {
  // Risk and status are mixed so that the two filters give different answers. done_before keeps a
  // Mutate call only when it is Ok, which leaves files.edit. cut_short keeps Mutate calls of any
  // status here: files.write (Failed), files.edit (Ok) and files.move (Running). The Read and
  // Observe calls are dropped from both, although they succeeded.
  const std::vector<Invocation> calls = {
      call(RiskTier::Mutate, InvocationStatus::Failed, "files.write"),
      call(RiskTier::Read, InvocationStatus::Ok, "files.read"),
      call(RiskTier::Mutate, InvocationStatus::Ok, "files.edit"),
      call(RiskTier::Observe, InvocationStatus::Ok, "files.stat"),
      call(RiskTier::Mutate, InvocationStatus::Running, "files.move"),
  };
  vok_core::surface::Selection selected;
  selected.text = "some lines";
  // What tidied() prints when nothing was kept. Rows whose input must be dropped all expect this
  // same line.
  const std::string none = "conversation=- skills=- focus=- rules=- goal=- done= cut=";
  struct Case {
    const char* name;
    TurnSettings given;
    std::string kept;
  };
  // Each row fills only the members it is about and leaves the rest at their defaults, so its
  // expected line also shows that tidying one member does not touch the others.
  const Case cases[] = {
      {"nothing given", {}, none},
      {"a blank conversation", {.conversation = "  "}, none},
      {"Unicode white space is blank", {.conversation = "\u00a0\n"}, none},
      {"a conversation, kept as given",
       {.conversation = " earlier turns "},
       "conversation=[ earlier turns ] skills=- focus=- rules=- goal=- done= cut="},
      {"an empty skills catalog", {.skills = ""}, none},
      {"a blank skills catalog", {.skills = "\t\n"}, none},
      {"a skills catalog",
       {.skills = "- skill one"},
       "conversation=- skills=[- skill one] focus=- rules=- goal=- done= cut="},
      {"an empty focus", {.focus = vok_core::Focus{}}, none},
      {"a focus on a selection",
       {.focus = vok_core::Focus{.surface = {}, .selection = selected}},
       "conversation=- skills=- focus=kept rules=- goal=- done= cut="},
      {"a selection with nothing in it",
       {.rules = RuleSelection{.refs = {}, .text = "ignored", .omitted = 0}},
       none},
      // A selection that only held rules back is kept: the turn reports what it did not show.
      {"a selection that held rules back",
       {.rules = RuleSelection{.refs = {}, .text = "", .omitted = 2}},
       "conversation=- skills=- focus=- rules=omitted 2 goal=- done= cut="},
      {"a goal",
       {.goal = Goal{.request = "fix it", .follow_ups = {}, .earlier = 0}},
       "conversation=- skills=- focus=- rules=- goal=fix it done= cut="},
      {"no goal", {.goal = std::nullopt}, none},
      // Only the changes that succeeded were done before; every change may have been cut
      // short.
      {"earlier calls",
       {.done_before = calls, .cut_short = calls},
       "conversation=- skills=- focus=- rules=- goal=- done=files.edit "
       "cut=files.write,files.edit,files.move"},
  };
  // The rows are const, so tidied() gets a copy of the settings and may move from it.
  for (const auto& c : cases) EXPECT_EQ(tidied(c.given), c.kept) << c.name;
}

// An approver never asked here.
class Unasked final : public approval::Approver {
 public:
  // ADD_FAILURE records the failure without leaving the function, so an answer must still be
  // returned; none stands for no decision.
  std::optional<approval::ApprovalDecision> decide(const approval::ApprovalRequest&,
                                                   const vok_os::sync::CancelToken&) override {
    ADD_FAILURE() << "the approver was asked";
    return std::nullopt;
  }
};

// What is not tidied comes back exactly as given.
TEST(Harness, OtherSettingsAreKeptAsGiven) {
  auto gate = std::make_shared<ApprovalGate>(std::make_shared<Unasked>());
  TurnToken own, stop;
  // Switches and counts are set away from what the Defaults test expects, so a harness that put a
  // default back would be noticed. The zeros for context_budget and preload matter most: they must
  // not be taken for "not given".
  const Harness h = fresh({.chat = "chat-1",
                           .max_steps = 3,
                           .context_budget = 0,
                           .preload = 0,
                           .ready_list = false,
                           .retry = {.max_retries = 1},
                           .planner = true,
                           .critic = false,
                           .allow_mutate = true,
                           .present = true,
                           .expects_work = false,
                           .mode = vok_core::action::ExecutionMode::Plan,
                           .approvals = gate,
                           .cancel = own,
                           .stopping = stop});
  const TurnSettings& s = h.settings();
  EXPECT_EQ(s.chat, "chat-1");
  EXPECT_EQ(s.max_steps, 3u);
  // Compared as an optional, so a budget of 0 has to come back as present and not as none.
  EXPECT_EQ(s.context_budget, std::optional<std::uint32_t>(0));
  EXPECT_EQ(s.preload, 0u);
  EXPECT_FALSE(s.ready_list);
  EXPECT_EQ(s.retry.max_retries, 1u);
  EXPECT_TRUE(s.planner);
  EXPECT_FALSE(s.critic);
  EXPECT_TRUE(s.allow_mutate);
  EXPECT_TRUE(s.present);
  EXPECT_FALSE(s.expects_work);
  EXPECT_EQ(s.mode, vok_core::action::ExecutionMode::Plan);
  EXPECT_EQ(s.approvals, gate);
  ASSERT_TRUE(s.cancel && s.stopping);
  // Cancelled only after the harness was made, so the check passes only if the harness shares the
  // token's state. The other token must stay uncancelled, which shows that the two are not mixed
  // up.
  own.cancel();
  EXPECT_TRUE(s.cancel->is_cancelled());  // the caller's own token, shared
  EXPECT_FALSE(s.stopping->is_cancelled());
}

// The event is Interrupted only when the stopping token is cancelled and the turn's own token is
// not. If both are cancelled, the own token wins and the event is Cancelled. Cancelled is also the
// answer when neither token is cancelled or even given, so callers must ask is_cancelled() to
// learn whether the turn was stopped at all.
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
    // New tokens for each row, so a cancel in one row cannot carry over into the next.
    TurnToken own, stop;
    TurnSettings settings;
    if (c.own) settings.cancel = own;
    if (c.stop) settings.stopping = stop;
    const Harness h = fresh(std::move(settings));
    // Cancelling comes after the harness is made, so the harness has to look at the tokens when
    // asked rather than remember their state from the start.
    if (c.own_cancelled) own.cancel();
    if (c.stop_cancelled) stop.cancel();
    EXPECT_EQ(h.is_cancelled(), c.own_cancelled || c.stop_cancelled);
    auto event = h.stopped_event();
    EXPECT_EQ(std::holds_alternative<Kind::Interrupted>(event.kind), c.interrupted)
        << c.own << c.own_cancelled << c.stop << c.stop_cancelled;
    EXPECT_EQ(std::holds_alternative<Kind::Cancelled>(event.kind), !c.interrupted);
  }
}

// Only a path on the focused surface changes the query: it is added after one space, so "fix"
// becomes "fix src/a.rs". In the other cases the query comes back unchanged.
TEST(Harness, WithFocusAppendsTheFocusedPath) {
  using vok_core::surface::Selection;
  using vok_core::surface::SurfaceRef;
  SurfaceRef file{
      .kind_tag = "file", .title = "", .artifact = {}, .path = "src/a.rs", .locator = {}};
  // Calls with_focus on bare settings, without a harness, so the tidying done at construction
  // plays no part here.
  const auto focused = [](vok_core::Focus focus) {
    return TurnSettings{.focus = std::move(focus)};
  };
  EXPECT_EQ(focused({.surface = file, .selection = {}}).with_focus("fix"), "fix src/a.rs");
  SurfaceRef pathless = file;
  pathless.path.reset();
  // The title is set to show that it does not stand in for the missing path.
  pathless.title = "a page";
  EXPECT_EQ(focused({.surface = pathless, .selection = {}}).with_focus("q"), "q");
  Selection selected;
  selected.text = "some lines";
  EXPECT_EQ(focused({.surface = {}, .selection = selected}).with_focus("q"), "q");
  EXPECT_EQ(TurnSettings().with_focus("q"), "q");
}

TEST(Harness, CancellableAnswersNoneOnceStopped) {
  // No tokens: always the work's result.
  EXPECT_EQ(fresh().cancellable([](const vok_os::sync::CancelToken&) { return 7; }), 7);

  // Already cancelled: none, and the work never runs.
  TurnToken own;
  own.cancel();
  bool ran = false;
  // The harness is given a token that is already cancelled, so it has to check before it calls the
  // work; ran would turn true otherwise.
  auto none = fresh({.cancel = own}).cancellable([&](const vok_os::sync::CancelToken&) {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(none);
  EXPECT_FALSE(ran);

  // A stop while the work waits ends the wait, and the result is dropped.
  TurnToken stop;
  const Harness h = fresh({.stopping = stop});
  // Holds the stopper back until the work has begun. Without it the stop could come first, and the
  // test would only repeat the already cancelled case above.
  std::latch waiting(1);
  // Declared after the token and the latch it uses, so its destructor joins the thread before
  // either of them is destroyed.
  std::jthread stopper([&] {
    waiting.wait();
    stop.cancel();
  });
  // The token handed to the work must react to the harness's stopping token; otherwise the sleep
  // would run its full ten minutes.
  auto cut = h.cancellable([&](const vok_os::sync::CancelToken& token) {
    waiting.count_down();
    return token.sleep_for(std::chrono::minutes(10));  // true: woken by the stop
  });
  // Tests that the optional is empty. The work itself returned true, so this shows that a result
  // that arrives after the stop is thrown away.
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace vok_runtime::harness
