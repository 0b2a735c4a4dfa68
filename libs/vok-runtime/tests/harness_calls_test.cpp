// The call stage of a step on a real engine and store folder with a scripted tool: the
// gate's answers, the order of events and tool messages, batches and their runs, repeated
// calls, approvals, stops, pictures, and the delivery of steering messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_runtime/harness/calls.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/steering_delivery.hpp"
#include "vok_runtime/memory/memory_tool.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/workspace/pictures.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::testing {
namespace {

using namespace std::chrono_literals;
using approval::ApprovalDecision;
using approval::ApprovalRequest;
using engine::Engine;
using events::HarnessEvent;
using harness::CallFlow;
using harness::Harness;
using harness::TurnSettings;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::json::Value;
using vok_model::Message;
using vok_model::ToolCall;
using vok_tools::ActionOutput;
namespace answers = harness::answers;

// A one-use latch whose wait gives up after a long safety limit instead of hanging a test
// whose code under test went wrong.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--count_ <= 0) cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

// The tool "t": its actions are declared by the test, every run is recorded, and a run
// answers what `script` says (by default its action and input).
class Tool final : public Adapter {
 public:
  using Script = std::function<vok_tools::Result<ActionOutput>(std::string_view, const Value&,
                                                               const vok_os::sync::CancelToken&)>;
  std::vector<ActionDescriptor> offered;
  Script script = [](std::string_view action, const Value& input,
                     const vok_os::sync::CancelToken&) {
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value{{"action", std::string(action)}, {"input", input}}));
  };

  std::string name() override { return "t"; }
  std::vector<ActionDescriptor> actions() override { return offered; }
  // What a run reports while it runs, through its context (none by default).
  std::function<void(const vok_tools::RunCtx&)> reporting;

  vok_tools::Result<ActionOutput> run(std::string_view action, Value input,
                                      const vok_tools::RunCtx& ctx,
                                      const vok_os::sync::CancelToken& cancel) override {
    {
      std::lock_guard lock(mutex);
      ran.push_back(std::string(action) + vok_core::json::dump(input));
    }
    if (reporting) reporting(ctx);
    return script(action, input, cancel);
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mutex);
    return ran;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> ran;
};

// An approver that answers from a script, counting what it was asked.
class ScriptedApprover final : public approval::Approver {
 public:
  std::function<std::optional<ApprovalDecision>(const ApprovalRequest&,
                                                const vok_os::sync::CancelToken&)>
      answer = [](const ApprovalRequest&, const vok_os::sync::CancelToken&) {
        return ApprovalDecision::AllowOnce;
      };
  std::vector<ApprovalRequest> asked;
  std::optional<ApprovalDecision> decide(const ApprovalRequest& request,
                                         const vok_os::sync::CancelToken& cancel) override {
    asked.push_back(request);
    return answer(request, cancel);
  }
};

// A call guard with one fixed verdict, for every call or only for one action (the others
// allowed), and nothing to book.
class ScriptedGuardFor final : public guard::CallGuard {
 public:
  explicit ScriptedGuardFor(guard::Verdict verdict, std::string only = {})
      : verdict_(std::move(verdict)), only_(std::move(only)) {}
  guard::Verdict check(std::string_view action, const Value&, const ActionDescriptor*) override {
    if (!only_.empty() && action != only_) return guard::Verdict::allow();
    return verdict_;
  }
  guard::GuardStatus prepare(std::string_view, const Invocation&) override { return {}; }
  guard::GuardStatus started(std::string_view, const Invocation&) override { return {}; }
  guard::GuardStatus ended(std::string_view, const Invocation&) override { return {}; }
  guard::GuardStatus aborted(std::string_view, const Invocation&, bool) override { return {}; }

 private:
  guard::Verdict verdict_;
  std::string only_;
};

ActionDescriptor described(std::string name, RiskTier risk,
                           std::function<void(ActionDescriptor&)> tweak = {}) {
  auto d = ActionDescriptor::create(std::move(name), "test action", risk);
  if (tweak) tweak(d);
  return d;
}

ToolCall call(std::string id, std::string action, Value input = Value::object()) {
  return ToolCall{std::move(id), std::move(action), std::move(input)};
}

// The tag of each event, with the call id or action where the event has one.
std::string brief(const HarnessEvent& e) {
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        std::string tag(e.tag());
        if constexpr (std::is_same_v<K, HarnessEvent::ToolCall> ||
                      std::is_same_v<K, HarnessEvent::ToolResult>)
          return tag + ":" + k.id;
        else if constexpr (std::is_same_v<K, HarnessEvent::Duplicate> ||
                           std::is_same_v<K, HarnessEvent::NeedsApproval> ||
                           std::is_same_v<K, HarnessEvent::ApprovalResolved>)
          return tag + ":" + k.action;
        else
          return tag;
      },
      e.kind);
}

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.store);
    project = vok_core::Project::create("p", "target").id.str();
    tool->offered = {
        described("t.read", RiskTier::Read),
        described("t.look", RiskTier::Observe),
        described("t.fresh", RiskTier::Read,
                  [](auto& d) { d.reuse = vok_core::action::Reuse::Volatile; }),
        described("t.change", RiskTier::Mutate),
        described("t.mine", RiskTier::Mutate, [](auto& d) { d.person_only = true; }),
        described("t.once", RiskTier::Mutate, [](auto& d) { d.once_a_turn = true; }),
        described("t.keep", RiskTier::Mutate, [](auto& d) { d.stays_in_plan = true; }),
        described("t.ask", RiskTier::Mutate, [](auto& d) { d.ask_each_time = true; }),
        described("t.elig", RiskTier::Mutate, [](auto& d) { d.auto_eligible = true; }),
    };
    vok_tools::Registry registry;
    registry.register_adapter(tool);
    engine.emplace(Engine::create(folder.store, std::move(registry)));
    tallies = harness::start_tallies(turn(), *engine, project, vok_core::time::DateTime::now());
  }

  // The harness of the turn, with the settings the test gave.
  Harness turn() const { return Harness(model, settings); }

  // Makes the tallies again after the test changed the harness's carried-over calls.
  void restart() {
    tallies = harness::start_tallies(turn(), *engine, project, vok_core::time::DateTime::now());
  }

  Result<CallFlow> run(std::vector<ToolCall> calls, const Engine* view = nullptr) {
    const Harness h = turn();
    harness::CallStep step{.harness = h,
                           .engine = view ? *view : *engine,
                           .profile = profile,
                           .project = project,
                           .reads_pictures = reads_pictures,
                           .sink = sink};
    return harness::run_tool_calls(step, calls, meta, books(), round);
  }
  harness::CallBooks books() { return {.tallies = tallies, .cited = cited, .metrics = metrics}; }

  std::vector<std::string> briefs() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }
  template <class K>
  std::vector<K> all() const {
    std::vector<K> out;
    for (const auto& e : events)
      if (auto k = std::get_if<K>(&e.kind)) out.push_back(*k);
    return out;
  }
  // The (call id, text) of each tool message of the round.
  std::vector<std::pair<std::string, std::string>> messages() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : round) out.emplace_back(m.tool_call_id.value_or(""), m.content);
    return out;
  }
  std::string text_of(std::string_view id) const {
    for (const auto& m : round)
      if (m.tool_call_id == id) return m.content;
    return "<none>";
  }
  std::shared_ptr<approval::ApprovalGate> with_gate() {
    auto gate = std::make_shared<approval::ApprovalGate>(approver);
    settings.approvals = gate;
    return gate;
  }

  StoreFolder folder;
  std::string project;
  std::shared_ptr<Tool> tool = std::make_shared<Tool>();
  std::shared_ptr<ScriptedApprover> approver = std::make_shared<ScriptedApprover>();
  std::optional<Engine> engine;
  router::ModelRouter model{
      std::make_shared<vok_model::mock::MockProvider>(std::deque<vok_model::Completion>{}, 0ms)};
  TurnSettings settings;
  profile::AgentProfile profile;
  bool reads_pictures = false;
  std::vector<HarnessEvent> events;
  events::EventSink sink = [this](HarnessEvent e) { events.push_back(std::move(e)); };
  std::vector<std::string> meta_asked;
  harness::MetaAnswerer meta = [this](const ToolCall& c) -> harness::MetaAnswer {
    meta_asked.push_back(c.name);
    return std::optional<std::string>("meta says " + c.name);
  };
  harness::TurnTallies tallies;
  std::vector<vok_core::InvocationId> cited;
  events::Metrics metrics = events::Metrics::start();
  std::vector<Message> round;
};

// Every answer of the gate, byte for byte.
TEST(CallAnswers, TextsAreExact) {
  const std::pair<std::string_view, std::string_view> golden[] = {
      {answers::kGuardedMeta, "refused: this operation has no guarded effect contract"},
      {answers::kGuardRefuses, "refused: {}. This run cannot broaden its authority."},
      {answers::kUnknownAction,
       "error: unknown tool `{}`. Call load_action(name) first, or check the capability index."},
      {answers::kPlanMode, "unavailable in Plan: answer with a plan and do not change state."},
      {answers::kRanTwice,
       "not run: this exact call already ran twice in this task, with the results above. "
       "Running it again gives the same result. Change the input to fix what went wrong (for a "
       "program, fix the error it reported), or answer from what you have."},
      {answers::kDoneBefore,
       "not run again: this exact change already ran before the work was interrupted, so "
       "running it again would make it twice. Its result"},
      {answers::kDoneBeforeFormat, "{} [{}]: {}"},
      {answers::kCutShort,
       "not run: this exact change was under way when the work was interrupted, so it may "
       "already have happened, and only the person can tell. Do not try it again; say in your "
       "answer that it was cut short and may need to be checked."},
      {answers::kFailedTwice,
       "not run: this exact call already failed twice in this turn. VOK already gave it one "
       "retry. Use a different tool or input, or answer from what you know."},
      {answers::kNoApprover,
       "denied: this action changes state and needs human approval, and no one can approve it "
       "in this run, so it did not run. Do not retry. Say in your answer what you would have "
       "changed and that it needs approval; work from what you can read."},
      {answers::kDeclined,
       "denied: the user declined this action. Do not retry it; continue from read-only "
       "evidence or ask the user."},
      {answers::kPictureNote, "\n(a picture was taken, but this model is not sent pictures)"},
      {harness::kSteeringMessage,
       "The user added this while you were working. Take it into account and continue:\n{}"},
  };
  for (const auto& [have, want] : golden) EXPECT_EQ(have, want);
  EXPECT_EQ(answers::no_approval_route(), "refused: this operation has no guarded approval route");
}

// Three reads run side by side; the last one finishes first, yet the results, their events
// and their messages keep the order of the calls.
TEST_F(CallsTest, ReadsAnswerInCallOrderWhenTheLastFinishesFirst) {
  Latch last_done(1);
  tool->script = [&](std::string_view, const Value& input, const vok_os::sync::CancelToken&) {
    if (input["n"] != 3 && !last_done.wait()) ADD_FAILURE() << "the reads did not overlap";
    if (input["n"] == 3) last_done.count_down();
    return vok_tools::Result<ActionOutput>(ActionOutput(input));
  };
  auto flow = run({call("a", "t.read", {{"n", 1}}), call("b", "t.read", {{"n", 2}}),
                   call("c", "t.read", {{"n", 3}})});
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, CallFlow::Ran);
  EXPECT_EQ(briefs(),
            (std::vector<std::string>{"tool_call:a", "tool_call:b", "tool_call:c", "tool_result:a",
                                      "tool_result:b", "tool_result:c"}));
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[0].tool_call_id, "a");
  EXPECT_EQ(round[1].tool_call_id, "b");
  EXPECT_EQ(round[2].tool_call_id, "c");
  EXPECT_EQ(metrics.tool_calls, 3u);
  EXPECT_EQ(metrics.cards_created, 3u);
  ASSERT_EQ(cited.size(), 3u);
  EXPECT_EQ(all<HarnessEvent::ToolResult>()[2].invocation, cited[2].str());
  EXPECT_EQ(tallies.call_number, 3u);
  EXPECT_EQ(tallies.last_check, 3u);
  // The stored cards are stamped in call order too, so the newest card of a digest is the
  // one of the latest call.
  std::vector<std::pair<std::int64_t, std::uint32_t>> stamped;
  for (const auto& id : cited) {
    auto card = engine->store()->research().get_card(project, id.str());
    ASSERT_TRUE(card && *card);
    stamped.emplace_back((**card).created_at.unix_seconds, (**card).created_at.nanos);
  }
  EXPECT_TRUE(std::ranges::is_sorted(stamped));
}

// A change splits the reads around it: the first read is answered before the change is even
// announced, the change runs alone, the second read after it.
// What a call reports while it runs reaches the turn's watcher with the call's id, as whole
// UTF-8 (a sequence cut between two pieces waits for its end), and nothing after the call ended.
TEST_F(CallsTest, WhatARunningCallReportsReachesTheWatcherWhileItRuns) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex seen_mutex;
  settings.tool_output = [&](std::string_view call, std::string_view text) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(std::string(call), std::string(text));
  };
  std::function<void(std::string_view)> kept;
  tool->reporting = [&](const vok_tools::RunCtx& ctx) {
    ASSERT_TRUE(ctx.reports);
    ctx.reports("line 1\n");
    ctx.reports("costs 5 \xE2\x82");
    ctx.reports("\xAC\n");
    ctx.reports("\xFF!");
    kept = ctx.reports;
  };
  ASSERT_EQ(run({call("c1", "t.read")}), CallFlow::Ran);
  kept("too late\n");
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {"c1", "line 1\n"}, {"c1", "costs 5 "}, {"c1", "\u20ac\n"}, {"c1", "\uFFFD!"}}));

  // Without a watcher a run is given nothing to report to.
  settings.tool_output = nullptr;
  tool->reporting = [](const vok_tools::RunCtx& ctx) { EXPECT_FALSE(ctx.reports); };
  ASSERT_EQ(run({call("c2", "t.look")}), CallFlow::Ran);
}

TEST_F(CallsTest, ChangeRunsAloneBetweenReads) {
  settings.allow_mutate = true;
  auto flow = run({call("r1", "t.read", {{"n", 1}}), call("c", "t.change", {{"x", 1}}),
                   call("r2", "t.read", {{"n", 2}})});
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(briefs(),
            (std::vector<std::string>{"tool_call:r1", "tool_result:r1", "tool_call:c",
                                      "tool_result:c", "tool_call:r2", "tool_result:r2"}));
  EXPECT_EQ(tool->runs(), (std::vector<std::string>{R"(t.read{"n":1})", R"(t.change{"x":1})",
                                                    R"(t.read{"n":2})"}));
  // "t" offers an observing action, so the change can be checked; the read after it did.
  EXPECT_EQ(tallies.checkable_changes, 1u);
  EXPECT_EQ(tallies.last_checkable_change, 2u);
  EXPECT_EQ(tallies.last_check, 3u);
  EXPECT_EQ(tallies.change_runs.at(R"(t.change|{x:1})"), 1u);
  EXPECT_NE(tallies.last_change_at, tallies.started);
  EXPECT_GE(vok_core::time::millis_between(tallies.started, tallies.last_change_at), 0);
}

TEST_F(CallsTest, CheckableNeedsAnObservingActionOfTheSameTool) {
  EXPECT_TRUE(harness::checkable(engine->registry(), "t.change"));
  EXPECT_FALSE(harness::checkable(engine->registry(), "u.change"));
  EXPECT_FALSE(harness::checkable(engine->registry(), "tt.change"));
  vok_tools::Registry plain;
  plain.register_adapter(NamedAdapter::of("t", {"read", "change"}));
  EXPECT_FALSE(harness::checkable(plain, "t.change"));
}

// The same read twice in one reply: the first runs before the second is judged, so the
// second is answered from the first's card.
TEST_F(CallsTest, RepeatedReadInOneReplyReusesTheFirstCard) {
  auto flow = run({call("a", "t.read", {{"n", 1}}), call("b", "t.read", {{"n", 1}})});
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(tool->runs().size(), 1u);
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:a", "tool_result:a", "tool_call:b",
                                                "duplicate:t.read"}));
  EXPECT_TRUE(text_of("b").starts_with("(reused prior evidence) ")) << text_of("b");
  ASSERT_EQ(cited.size(), 2u);
  EXPECT_EQ(cited[0], cited[1]);
  EXPECT_EQ(metrics.duplicate_tool_calls, 1u);
  EXPECT_EQ(metrics.evidence_reused, 1u);
  EXPECT_EQ(tallies.call_number, 1u);

  // A read whose results go stale on their own is never answered from a card.
  ASSERT_TRUE(run({call("c", "t.fresh"), call("d", "t.fresh")}));
  EXPECT_EQ(tool->runs().size(), 3u);
}

// A failing read runs twice (the second time as its retry) and is then answered without
// running.
TEST_F(CallsTest, ReadThatFailedTwiceIsNotRunAgain) {
  tool->script = [](std::string_view, const Value&, const vok_os::sync::CancelToken&) {
    return vok_tools::Result<ActionOutput>(
        std::unexpected(vok_tools::AdapterError::bad_input("t.read", "no path")));
  };
  vok_os::log::set_filter(*vok_os::log::Filter::parse("vok_runtime::harness=info"));
  std::vector<vok_os::log::Event> logged;
  {
    vok_os::log::Capture log;
    ASSERT_TRUE(run({call("a", "t.read"), call("b", "t.read")}));
    logged = log.events();
  }
  vok_os::log::set_filter(vok_os::log::Filter());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message, "tool call failed");
  EXPECT_EQ(logged[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"action", "t.read"},
                {"error", vok_tools::AdapterError::bad_input("t.read", "no path").message()}}));
  ASSERT_TRUE(run({call("c", "t.read")}));
  EXPECT_EQ(tool->runs().size(), 2u);
  EXPECT_EQ(tallies.failures.at("t.read|{}"), 2u);
  EXPECT_EQ(tallies.failed_retries, 1u);
  EXPECT_EQ(metrics.cards_created, 2u);
  EXPECT_EQ(text_of("c"), answers::kFailedTwice);
  EXPECT_EQ(metrics.duplicate_tool_calls, 1u);
  EXPECT_EQ(metrics.evidence_reused, 1u);
  auto results = all<HarnessEvent::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, vok_tools::AdapterError::bad_input("t.read", "no path").message());
  EXPECT_EQ(briefs().back(), "tool_result:b");  // the third call is not announced
}

// The log line of a failed call holds no credential the tool's error quoted.
TEST_F(CallsTest, AFailedCallsLogLineIsScrubbed) {
  const std::string error = "could not fetch https://bob:hunter2secret@example.com/repo.git";
  tool->script = [&](std::string_view, const Value&, const vok_os::sync::CancelToken&) {
    return vok_tools::Result<ActionOutput>(
        std::unexpected(vok_tools::AdapterError::bad_input("t.read", error)));
  };
  vok_os::log::set_filter(*vok_os::log::Filter::parse("vok_runtime::harness=info"));
  std::vector<vok_os::log::Event> logged;
  {
    vok_os::log::Capture log;
    ASSERT_TRUE(run({call("a", "t.read")}));
    logged = log.events();
  }
  vok_os::log::set_filter(vok_os::log::Filter());
  ASSERT_EQ(logged.size(), 1u);
  ASSERT_EQ(logged[0].fields.size(), 2u);
  const std::string& line = logged[0].fields[1].second;
  EXPECT_EQ(line.find("hunter2secret"), std::string::npos) << line;
  EXPECT_NE(line.find("example.com/repo.git"), std::string::npos) << line;
}

// The same change asked three times, whatever its outcome: the third is not run.
TEST_F(CallsTest, ChangeThatRanTwiceIsNotRunAgain) {
  settings.allow_mutate = true;
  bool fail = false;
  tool->script = [&](std::string_view, const Value& input, const vok_os::sync::CancelToken&) {
    if (std::exchange(fail, !fail))
      return vok_tools::Result<ActionOutput>(
          std::unexpected(vok_tools::AdapterError::bad_input("t.change", "no")));
    return vok_tools::Result<ActionOutput>(ActionOutput(input));
  };
  ASSERT_TRUE(run({call("a", "t.change", {{"x", 1}}), call("b", "t.change", {{"x", 1}}),
                   call("c", "t.change", {{"x", 1}}), call("d", "t.change", {{"x", 2}})}));
  EXPECT_EQ(tool->runs().size(), 3u);
  EXPECT_EQ(text_of("c"), answers::kRanTwice);
  EXPECT_NE(text_of("d"), answers::kRanTwice);
}

TEST_F(CallsTest, PlanModeRunsReadsAndChangesThatStayInPlanOnly) {
  settings.mode = vok_core::action::ExecutionMode::Plan;
  settings.allow_mutate = true;
  ASSERT_TRUE(run({call("a", "t.change"), call("b", "t.read"), call("c", "t.keep")}));
  EXPECT_EQ(text_of("a"), answers::kPlanMode);
  EXPECT_EQ(tool->runs(), (std::vector<std::string>{"t.read{}", "t.keep{}"}));
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:b", "tool_result:b", "tool_call:c",
                                                "tool_result:c"}));
}

TEST_F(CallsTest, WithoutApproverChangesAreDeniedUnlessAllowed) {
  ASSERT_TRUE(run({call("a", "t.change"), call("b", "t.once")}));
  EXPECT_TRUE(tool->runs().empty());
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:a", "needs_approval:t.change",
                                                "tool_call:b", "needs_approval:t.once"}));
  EXPECT_EQ(text_of("a"), answers::kNoApprover);
  EXPECT_EQ(text_of("b"), answers::kNoApprover);
  EXPECT_TRUE(tallies.call_refused);

  // allow_mutate lets changes run without asking, but not a person's own action.
  settings.allow_mutate = true;
  round.clear();
  ASSERT_TRUE(run({call("c", "t.change"), call("d", "t.mine"), call("e", "t.once")}));
  EXPECT_EQ(tool->runs(), (std::vector<std::string>{"t.change{}", "t.once{}"}));
  EXPECT_EQ(text_of("d"), answers::kNoApprover);
}

// A change that was under way when an earlier turn was interrupted is not run again, and
// one that completed then is answered from its earlier result.
TEST_F(CallsTest, CarriedOverChangesAreNotRunAgain) {
  settings.allow_mutate = true;
  auto earlier = [&](Value input, bool ok) {
    auto inv = Invocation::create("t.change", RiskTier::Mutate, std::move(input));
    if (ok) inv.mark_ok(Value{{"wrote", "a.md"}});
    return inv;
  };
  Invocation done = earlier({{"x", 1}}, true);
  settings.done_before = {done};
  settings.cut_short = {earlier({{"x", 2}}, false)};
  restart();
  ASSERT_TRUE(run({call("a", "t.change", {{"x", 1}}), call("b", "t.change", {{"x", 2}})}));
  EXPECT_TRUE(tool->runs().empty());
  EXPECT_EQ(text_of("a"),
            fmt::format("{} [{}]: {}", answers::kDoneBefore, done.id.str(), R"({"wrote":"a.md"})"));
  EXPECT_EQ(text_of("b"), answers::kCutShort);
  auto dup = all<HarnessEvent::Duplicate>();
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].reused, done.id.str() + " (t.change)");
  EXPECT_EQ(cited, std::vector<vok_core::InvocationId>{done.id});
}

// A later turn gets the carried-over changes as the store keeps them, their credentials
// scrubbed. A change whose input held one is still recognised when the model asks for it
// again with the credential itself, so it is not made twice.
TEST_F(CallsTest, CarriedOverChangesAreRecognisedWhateverTheStoreScrubbed) {
  settings.allow_mutate = true;
  const Value input{{"remote", "https://bob:hunter2secret@example.com/repo.git"}};
  ASSERT_TRUE(run({call("a", "t.change", input)}));
  ASSERT_EQ(cited.size(), 1u);
  auto stored = folder.store->invocations().get(project, cited[0].str());
  ASSERT_TRUE(stored && *stored);
  ASSERT_NE((*stored)->input, input);  // the store holds the input scrubbed
  for (bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "done before" : "cut short");
    settings.done_before.clear();
    settings.cut_short.clear();
    (completed ? settings.done_before : settings.cut_short).push_back(**stored);
    restart();
    round.clear();
    const auto runs = tool->runs().size();
    ASSERT_TRUE(run({call("b", "t.change", input)}));
    EXPECT_EQ(tool->runs().size(), runs);
    EXPECT_TRUE(text_of("b").starts_with(completed ? answers::kDoneBefore : answers::kCutShort))
        << text_of("b");
  }
}

// With an approver, a once-a-turn action is asked about at its first call of a class; a
// later call of the class runs without asking, as the approved invocation itself.
TEST_F(CallsTest, OnceATurnClassIsAskedOnce) {
  auto gate = with_gate();
  ASSERT_TRUE(run({call("a", "t.once", {{"x", 1}}), call("b", "t.once", {{"x", 2}})}));
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(tool->runs().size(), 2u);
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:a", "approval_requested",
                                                "approval_resolved:t.once", "tool_result:a",
                                                "tool_call:b", "tool_result:b"}));
  auto request = all<HarnessEvent::ApprovalRequested>()[0].request;
  EXPECT_EQ(request.grant_class, "t.once");
  EXPECT_TRUE(request.ask_each_time);
  EXPECT_FALSE(request.cut_short);
  EXPECT_EQ(request.project, project);
  EXPECT_EQ(request.preview, R"(t.once(x=1))");
  EXPECT_EQ(request.invocation, all<HarnessEvent::ToolResult>()[0].invocation);
  EXPECT_EQ(all<HarnessEvent::ApprovalResolved>()[0].decision, ApprovalDecision::AllowOnce);
  EXPECT_TRUE(tallies.approved_classes.contains("t.once"));
}

// A memory the person allowed the agent to suggest, on the card in the turn's chat, is still
// only a suggestion: an agent's call never makes a memory active, and the review comes later.
TEST_F(CallsTest, AMemorySuggestionThePersonAllowedWaitsForTheReview) {
  const auto p = vok_core::Project::create("p", "target");
  ASSERT_TRUE(folder.store->projects().put(p));
  project = p.id.str();
  ASSERT_TRUE(folder.store->sessions().put("chat-1", project, Value::object()));
  vok_tools::Registry registry;
  registry.register_adapter(std::make_shared<memory::MemoryTool>(project, folder.store));
  engine.emplace(Engine::create(folder.store, std::move(registry)));
  restart();
  settings.chat = "chat-1";
  auto gate = with_gate();
  approver->answer = [](const ApprovalRequest&, const vok_os::sync::CancelToken&) {
    return ApprovalDecision::AllowOnce;
  };
  ASSERT_TRUE(run({call("a", "memory.suggest", {{"topic", "Units"}, {"correction", "Metric."}})}));
  EXPECT_EQ(approver->asked.size(), 1u);
  const auto memories = VOK_MUST(folder.store->memories().list(project));
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_TRUE(memories[0].state.is_pending());
  EXPECT_FALSE(memories[0].reviewed_by);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_NE(messages()[0].second.find("state=pending"), std::string::npos) << messages()[0].second;
}

// The time the person takes to answer a card is the turn's time like any other: the turn's
// clock keeps its start.
TEST_F(CallsTest, TheTimeAnApprovalWaitsStaysInTheTurnsTime) {
  auto gate = with_gate();
  approver->answer = [](const ApprovalRequest&, const vok_os::sync::CancelToken&) {
    // The person's answer takes time: the clock moves on before it comes.
    const auto asked = events::Metrics::Clock::now();
    while (events::Metrics::Clock::now() == asked) {
    }
    return ApprovalDecision::AllowOnce;
  };
  ASSERT_TRUE(metrics.started);
  const auto started = *metrics.started;
  ASSERT_TRUE(run({call("a", "t.change", {{"x", 1}})}));
  ASSERT_EQ(approver->asked.size(), 1u);
  ASSERT_TRUE(metrics.started);
  EXPECT_EQ(*metrics.started, started);
}

// Who decides whether a change runs without asking: the mode, allow_mutate, the approval
// gate and the action's flags, with no call guard.
TEST_F(CallsTest, ChangesRunAskOrAreDenied) {
  using Mode = vok_core::action::ExecutionMode;
  enum class Want { Ran, Asked, Denied };
  struct Case {
    Mode mode;
    bool allow_mutate, gate;
    const char* action;
    Want want;
  };
  const Case cases[] = {
      {Mode::Auto, false, false, "t.change", Want::Denied},
      {Mode::Auto, false, false, "t.elig", Want::Ran},
      {Mode::Auto, false, true, "t.change", Want::Ran},
      {Mode::Auto, false, true, "t.ask", Want::Asked},
      {Mode::Auto, false, true, "t.mine", Want::Asked},
      {Mode::Manual, false, true, "t.change", Want::Asked},
      {Mode::Manual, true, true, "t.change", Want::Ran},
      {Mode::Manual, true, true, "t.once", Want::Asked},
      {Mode::Manual, true, true, "t.ask", Want::Asked},
      {Mode::Manual, true, false, "t.ask", Want::Denied},
      {Mode::Manual, true, false, "t.once", Want::Ran},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << " case " << n);
    settings = {};
    if (c.gate) with_gate();
    settings.mode = c.mode;
    settings.allow_mutate = c.allow_mutate;
    restart();
    approver->asked.clear();
    round.clear();
    const auto before = tool->runs().size();
    ASSERT_TRUE(run({call("c", c.action, {{"case", n++}})}));
    const bool ran = tool->runs().size() == before + 1;
    EXPECT_EQ(approver->asked.size(), c.want == Want::Asked ? 1u : 0u);
    EXPECT_EQ(ran, c.want != Want::Denied);
    EXPECT_EQ(text_of("c") == answers::kNoApprover, c.want == Want::Denied);
  }
}

// A request not asked each time whose class the gate already grants is not announced; the
// gate answers it without asking the person.
TEST_F(CallsTest, GrantedClassIsNotAnnounced) {
  with_gate();
  approver->answer = [](const ApprovalRequest&, const vok_os::sync::CancelToken&) {
    return ApprovalDecision::AllowSession;
  };
  ASSERT_TRUE(run({call("a", "t.change", {{"x", 1}}), call("b", "t.change", {{"x", 2}})}));
  EXPECT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(tool->runs().size(), 2u);
  EXPECT_EQ(briefs(),
            (std::vector<std::string>{"tool_call:a", "approval_requested",
                                      "approval_resolved:t.change", "tool_result:a", "tool_call:b",
                                      "approval_resolved:t.change", "tool_result:b"}));
  EXPECT_FALSE(all<HarnessEvent::ApprovalRequested>()[0].request.ask_each_time);
}

// A change cut short earlier is asked about each time, marked as cut short; once allowed it
// runs and is no longer counted as cut short.
TEST_F(CallsTest, CutShortChangeIsAskedAboutWithTheMark) {
  settings.allow_mutate = true;
  settings.cut_short = {Invocation::create("t.change", RiskTier::Mutate, Value{{"x", 1}})};
  with_gate();
  restart();
  ASSERT_TRUE(run({call("a", "t.change", {{"x", 1}})}));
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_TRUE(approver->asked[0].cut_short);
  EXPECT_TRUE(approver->asked[0].ask_each_time);
  EXPECT_EQ(tool->runs().size(), 1u);
  EXPECT_TRUE(tallies.cut_short_digests.empty());
}

TEST_F(CallsTest, DeclinedChangeIsMarkedDeniedAndNotRun) {
  with_gate();
  approver->answer = [](const ApprovalRequest&, const vok_os::sync::CancelToken&) {
    return ApprovalDecision::Deny;
  };
  ASSERT_TRUE(run({call("a", "t.change")}));
  EXPECT_TRUE(tool->runs().empty());
  EXPECT_EQ(text_of("a"), answers::kDeclined);
  EXPECT_TRUE(tallies.call_refused);
  auto id = all<HarnessEvent::ApprovalRequested>()[0].request.invocation;
  auto stored = folder.store->invocations().get(project, *id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, InvocationStatus::Denied);
}

// A call that changes nothing never waits for a person, whatever the turn's standing: with
// an approver that would decline, in Manual, without allow_mutate, a look and a read run
// unasked.
TEST_F(CallsTest, ACallThatChangesNothingRunsWithoutAskingAPerson) {
  settings.mode = vok_core::action::ExecutionMode::Manual;
  settings.allow_mutate = false;
  with_gate();
  approver->answer = [](const ApprovalRequest&, const vok_os::sync::CancelToken&) {
    return ApprovalDecision::Deny;
  };
  ASSERT_TRUE(run({call("a", "t.look", {{"site", "x"}}), call("b", "t.read", {{"n", 1}})}));
  EXPECT_TRUE(approver->asked.empty());
  EXPECT_TRUE(all<HarnessEvent::ApprovalRequested>().empty());
  EXPECT_TRUE(all<HarnessEvent::NeedsApproval>().empty());
  EXPECT_EQ(tool->runs().size(), 2u);
  EXPECT_EQ(all<HarnessEvent::ToolResult>().size(), 2u);
}

// Cancelling while the person is asked: no answer event, no message, the stage is cancelled.
TEST_F(CallsTest, CancelDuringApprovalEndsTheStage) {
  vok_runtime::cancel::CancelToken token;
  settings.cancel = token;
  with_gate();
  approver->answer = [&](const ApprovalRequest&, const vok_os::sync::CancelToken& cancel) {
    token.cancel();
    (void)vok_os::sync::wait_any({cancel}, vok_os::sync::Clock::now() + 20s);
    return std::optional<ApprovalDecision>();
  };
  auto flow = run({call("r", "t.read"), call("a", "t.change"), call("b", "t.read", {{"n", 2}})});
  ASSERT_TRUE(flow);
  EXPECT_EQ(*flow, CallFlow::Cancelled);
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:r", "tool_result:r", "tool_call:a",
                                                "approval_requested"}));
  EXPECT_EQ(round.size(), 1u);
  EXPECT_EQ(tool->runs(), std::vector<std::string>{"t.read{}"});
}

// What a call guard lets through, and how each refusal reads.
TEST_F(CallsTest, GuardRoutes) {
  struct Case {
    guard::Verdict verdict;
    ToolCall call;
    std::string want;  // the tool message; empty: the call ran or was answered as a meta-tool
  };
  const Case cases[] = {
      {guard::Verdict::ask(), call("1", "t.read"), answers::no_approval_route()},
      {guard::Verdict::ask(), call("2", "load_action"), answers::no_approval_route()},
      {guard::Verdict::allow(), call("3", "record_note"), std::string(answers::kGuardedMeta)},
      {guard::Verdict::deny("over budget"), call("4", "t.read"),
       "refused: over budget. This run cannot broaden its authority."},
      {guard::Verdict::allow(), call("5", "load_action"), "meta says load_action"},
      {guard::Verdict::allow(), call("6", "t.nope"),
       "error: unknown tool `t.nope`. Call load_action(name) first, or check the capability "
       "index."},
      {guard::Verdict::allow(), call("7", "t.read"), ""},
      // A guard takes allow_mutate's place: a plainly allowed change runs without asking.
      {guard::Verdict::allow(), call("8", "t.change"), ""},
  };
  for (const auto& c : cases) {
    auto guard = std::make_shared<ScriptedGuardFor>(c.verdict);
    const Engine view = engine->guarded(guard);
    round.clear();
    events.clear();
    tallies.call_refused = false;
    ASSERT_TRUE(run({c.call}, &view));
    ASSERT_EQ(round.size(), 1u) << c.call.name;
    if (c.want.empty()) {
      EXPECT_TRUE(round[0].content.starts_with("[inv:")) << round[0].content;
    } else {
      EXPECT_EQ(round[0].content, c.want) << c.call.name;
    }
    const bool refused = c.want.starts_with("refused");
    EXPECT_EQ(tallies.call_refused, refused) << c.call.name;
    // A refused call is settled before its tool_call event: only the model reads the refusal.
    if (refused) {
      EXPECT_TRUE(events.empty()) << c.call.name;
    }
  }
  EXPECT_EQ(meta_asked, std::vector<std::string>{"load_action"});
  EXPECT_EQ(metrics.tool_calls, 2u);  // only the two calls that ran
}

// The run judges a call again as it runs: a guard whose authority ran out after the call
// stage let the call through refuses it there, and it does not run.
TEST_F(CallsTest, TheRunAsksTheGuardAgain) {
  class RunsOut final : public guard::CallGuard {
   public:
    guard::Verdict check(std::string_view, const Value&, const ActionDescriptor*) override {
      return ++checks == 1 ? guard::Verdict::allow() : guard::Verdict::deny("the budget ran out");
    }
    guard::GuardStatus prepare(std::string_view, const Invocation&) override { return {}; }
    guard::GuardStatus started(std::string_view, const Invocation&) override { return {}; }
    guard::GuardStatus ended(std::string_view, const Invocation&) override { return {}; }
    guard::GuardStatus aborted(std::string_view, const Invocation&, bool) override { return {}; }
    int checks = 0;
  };
  auto guard = std::make_shared<RunsOut>();
  const Engine view = engine->guarded(guard);
  for (const char* action : {"t.read", "t.change"}) {
    SCOPED_TRACE(action);
    guard->checks = 0;
    auto flow = run({call("a", action)}, &view);
    ASSERT_FALSE(flow);
    EXPECT_TRUE(flow.error().is<vok_runtime::error::AgentError::NotAllowed>());
    EXPECT_EQ(flow.error().message(), "the budget ran out");
    EXPECT_EQ(guard->checks, 2);
  }
  EXPECT_TRUE(tool->runs().empty());
}

// A refused call between two reads keeps its place among the tool messages: the read before
// it has run and answered first, and the read after it still runs. The refused call has no
// events (the gate settles it before the tool_call event), is not counted and not cited.
TEST_F(CallsTest, GuardRefusalKeepsItsPlaceAmongTheCalls) {
  const Engine view = engine->guarded(std::make_shared<ScriptedGuardFor>(
      guard::Verdict::deny("t.change is outside this execution's authority"), "t.change"));
  ASSERT_EQ(run({call("a", "t.read", {{"n", 1}}), call("b", "t.change", {{"x", 1}}),
                 call("c", "t.read", {{"n", 2}})},
                &view),
            CallFlow::Ran);
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:a", "tool_result:a", "tool_call:c",
                                                "tool_result:c"}));
  EXPECT_EQ(tool->runs(), (std::vector<std::string>{R"(t.read{"n":1})", R"(t.read{"n":2})"}));
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[0].tool_call_id, "a");
  EXPECT_EQ(round[1].tool_call_id, "b");
  EXPECT_EQ(round[2].tool_call_id, "c");
  EXPECT_EQ(text_of("b"),
            "refused: t.change is outside this execution's authority. This run "
            "cannot broaden its authority.");
  EXPECT_EQ(cited.size(), 2u);
  EXPECT_EQ(metrics.tool_calls, 2u);
  EXPECT_TRUE(tallies.call_refused);
  EXPECT_FALSE(tallies.change_runs.contains(R"(t.change|{x:1})"));
}

// Meta-tools are answered in call order, after the reads before them have run; a meta-tool
// answered with a stop ends the stage.
TEST_F(CallsTest, MetaToolAnswersFallInCallOrder) {
  ASSERT_TRUE(
      run({call("a", "t.read"), call("m", "record_note"), call("b", "t.read", {{"n", 2}})}));
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[0].tool_call_id, "a");
  EXPECT_EQ(messages()[1], (std::pair<std::string, std::string>{"m", "meta says record_note"}));
  EXPECT_EQ(round[2].tool_call_id, "b");

  meta = [](const ToolCall&) -> harness::MetaAnswer { return std::optional<std::string>(); };
  round.clear();
  auto flow = run({call("m", "record_note"), call("c", "t.read", {{"n", 3}})});
  ASSERT_TRUE(flow);
  EXPECT_EQ(*flow, CallFlow::Cancelled);
  EXPECT_TRUE(round.empty());
}

TEST_F(CallsTest, PicturesOnlyForModelsThatReadThem) {
  tool->script = [](std::string_view, const Value&, const vok_os::sync::CancelToken&) {
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value("shot")).with_image("image/png", "PNG"));
  };
  for (bool reads : {false, true}) {
    reads_pictures = reads;
    round.clear();
    events.clear();
    ASSERT_TRUE(run({call("a", "t.fresh")}));
    ASSERT_EQ(round.size(), 1u);
    const auto& m = round[0];
    auto result = all<HarnessEvent::ToolResult>().at(0);
    EXPECT_EQ(m.content.ends_with(answers::kPictureNote), !reads) << m.content;
    EXPECT_EQ(m.pictures.size(), reads ? 1u : 0u);
    EXPECT_EQ(result.context_tokens,
              (reads ? 1600u : 0u) + vok_model::estimate_tokens(m.content) + 4u);
    EXPECT_EQ(result.raw_tokens, vok_model::estimate_tokens(R"("shot")"));
  }
}

// The raw size reported for a result is the token estimate of its compact text, counted in
// characters: outputs of many pieces, with text of several bytes a character and a single
// text longer than the counter's buffer.
TEST_F(CallsTest, RawTokensCountTheCompactTextInCharacters) {
  Value rows = Value::array();
  for (int i = 0; i < 700; ++i) rows.push_back({{"id", i}, {"text", "zoë — “quoted” \n"}});
  const std::vector<Value> outputs = {Value{{"rows", rows}}, Value(std::string(10000, 'x') + "é"),
                                      Value::object()};
  for (const auto& output : outputs) {
    tool->script = [&](std::string_view, const Value&, const vok_os::sync::CancelToken&) {
      return vok_tools::Result<ActionOutput>(ActionOutput(output));
    };
    events.clear();
    ASSERT_TRUE(run({call("a", "t.fresh")}));
    EXPECT_EQ(all<HarnessEvent::ToolResult>().at(0).raw_tokens,
              vok_model::estimate_tokens(vok_core::json::dump(output)));
  }
}

TEST_F(CallsTest, ProducedFilesAndPreChangeCopiesAreListed) {
  settings.allow_mutate = true;
  tool->script = [](std::string_view, const Value&, const vok_os::sync::CancelToken&) {
    using vok_tools::ProducedArtifact;
    const auto text = vok_core::ArtifactKind::Fixed::Text;
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value())
            .with_artifact(ProducedArtifact::bytes(text, "a.md", "new").at("docs/a.md"))
            .with_artifact(ProducedArtifact::before(text, "docs/b.md", "old"))
            .with_artifact(ProducedArtifact::bytes(text, "loose.txt", "no path")));
  };
  ASSERT_TRUE(run({call("a", "t.change")}));
  auto result = all<HarnessEvent::ToolResult>().at(0);
  EXPECT_EQ(result.files, std::vector<std::string>{"docs/a.md"});
  ASSERT_EQ(result.before.size(), 1u);
  EXPECT_EQ(result.before[0].path, "docs/b.md");
  EXPECT_EQ(tallies.changed_files, std::vector<std::string>{"docs/a.md"});
}

// A stop of the application does not abandon a change under way.
TEST_F(CallsTest, EngineStopDoesNotAbandonAChange) {
  settings.cancel = vok_runtime::cancel::CancelToken();
  settings.stopping = engine->stopping()->token();
  settings.allow_mutate = true;
  bool saw_stop = true;
  tool->script = [&](std::string_view, const Value& input,
                     const vok_os::sync::CancelToken& cancel) {
    engine::stop_soon(*engine);
    saw_stop = cancel.cancelled();
    return vok_tools::Result<ActionOutput>(ActionOutput(input));
  };
  auto changed = run({call("c", "t.change")});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, CallFlow::Ran);
  EXPECT_FALSE(saw_stop);
  EXPECT_EQ(briefs(), (std::vector<std::string>{"tool_call:c", "tool_result:c"}));

  // The engine is stopped now: a new call is not even judged.
  round.clear();
  auto stopped = run({call("r", "t.read")});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, CallFlow::Cancelled);
  EXPECT_TRUE(round.empty());
}

// A batch of reads is cut short by a stop of the application while it runs: no result is
// used, and the turn's lifecycles hear their end before the stage reports it.
TEST_F(CallsTest, EngineStopAbandonsABatchOfReads) {
  vok_runtime::cancel::CancelToken own;
  settings.cancel = own;
  settings.stopping = engine->stopping()->token();
  std::atomic<int> started{0};
  tool->script = [&](std::string_view, const Value& input,
                     const vok_os::sync::CancelToken& cancel) {
    if (++started == 2) engine::stop_soon(*engine);
    (void)vok_os::sync::wait_any({cancel}, vok_os::sync::Clock::now() + 20s);
    return vok_tools::Result<ActionOutput>(ActionOutput(input));
  };
  auto flow = run({call("a", "t.read"), call("b", "t.read", {{"n", 2}})});
  ASSERT_TRUE(flow);
  EXPECT_EQ(*flow, CallFlow::Cancelled);
  EXPECT_EQ(started.load(), 2);
  EXPECT_TRUE(round.empty());
  EXPECT_TRUE(all<HarnessEvent::ToolResult>().empty());
  EXPECT_EQ(metrics.tool_calls, 0u);
  EXPECT_TRUE(own.has_ended());

  // `flush` on its own empties the batch it was given, whatever happens.
  std::vector<harness::Pending> batch = {harness::Pending{.approved = std::nullopt,
                                                          .call = call("c", "t.read", {{"n", 3}}),
                                                          .digest = "d",
                                                          .preapproved = true}};
  const Harness h = turn();
  auto flushed = harness::flush(harness::CallStep{h, *engine, profile, project, false, sink}, batch,
                                books(), round);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, CallFlow::Cancelled);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(started.load(), 2);
}

// The pictures of runs whose results the stage does not use are not kept by the engine: a
// batch of screenshots abandoned by a stop leaves nothing behind for the rest of the program.
TEST_F(CallsTest, PicturesOfAnAbandonedBatchAreNotKept) {
  settings.cancel = vok_runtime::cancel::CancelToken();
  settings.stopping = engine->stopping()->token();
  std::mutex ids_mutex;
  std::vector<std::string> ids;
  tool->reporting = [&](const vok_tools::RunCtx& ctx) {
    std::lock_guard lock(ids_mutex);
    ids.push_back(ctx.invocation.value_or(""));
  };
  std::atomic<int> started{0};
  tool->script = [&](std::string_view, const Value&, const vok_os::sync::CancelToken& cancel) {
    if (++started == 2) engine::stop_soon(*engine);
    (void)vok_os::sync::wait_any({cancel}, vok_os::sync::Clock::now() + 20s);
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value("shot")).with_image("image/png", "PNG"));
  };
  auto flow = run({call("a", "t.read"), call("b", "t.read", {{"n", 2}})});
  ASSERT_TRUE(flow);
  EXPECT_EQ(*flow, CallFlow::Cancelled);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(engine->pictures()->take(id).empty()) << id;
  }
}

TEST_F(CallsTest, SteeringIsDeliveredInArrivalOrder) {
  std::vector<std::string> delivered{"earlier"};
  std::vector<steer::SteeringInput> inputs = {{"stop at two", ""}, {"use this", "rows: 1, 2"}};
  round.push_back(Message::user("before"));
  harness::deliver_steering(turn(), inputs, round, delivered, sink);
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[1].content,
            "The user added this while you were working. Take it into account and continue:\n"
            "stop at two");
  EXPECT_EQ(round[2].content,
            "The user added this while you were working. Take it into account and continue:\n" +
                inputs[1].model_text());
  EXPECT_EQ(round[2].role, vok_model::Role::User);
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"earlier", "stop at two", inputs[1].model_text()}));
  auto steered = all<HarnessEvent::Steered>();
  ASSERT_EQ(steered.size(), 2u);
  EXPECT_EQ(steered[1].text, "use this");
  EXPECT_EQ(steered[1].context, "rows: 1, 2");
}

// A tool's text that is not well-formed UTF-8 (a file name or a program's output in another
// encoding) is kept with U+FFFD in its place: the call's record is stored and the model reads
// the result, where a record the store refused would end the turn.
TEST_F(CallsTest, AToolsIllFormedTextIsKeptRepaired) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case c : {Case{"output", false}, Case{"error", true}}) {
    SCOPED_TRACE(c.name);
    tool->script = [&](std::string_view, const Value&, const vok_os::sync::CancelToken&) {
      if (c.fails)
        return vok_tools::Result<ActionOutput>(
            std::unexpected(vok_tools::AdapterError::bad_input("t.read", "bad \xff name")));
      return vok_tools::Result<ActionOutput>(
          ActionOutput(Value{{"name", "caf\xe9.txt"}, {"k\xff", 1}}));
    };
    round.clear();
    cited.clear();
    auto flow = run({call("a", "t.fresh")});
    ASSERT_TRUE(flow) << flow.error().message();
    ASSERT_EQ(round.size(), 1u);
    ASSERT_EQ(cited.size(), 1u);
    auto stored = folder.store->invocations().get(project, cited[0].str());
    ASSERT_TRUE(stored && *stored);
    if (c.fails) {
      EXPECT_EQ((*stored)->error,
                vok_tools::AdapterError::bad_input("t.read", "bad \uFFFD name").message());
    } else {
      EXPECT_EQ((*stored)->output, (Value{{"name", "caf\uFFFD.txt"}, {"k\uFFFD", 1}}));
    }
  }
}

}  // namespace
}  // namespace vok_runtime::testing
