// Whole agent turns: a scripted model (and a streaming vendor server on loopback) drives a
// real engine on a real store folder. Each test pins the events a turn emits, what it stores
// and how it ends: an answer, the step limit, a stall, cancellation at each kind of wait, an
// application stop or a stop before the first step, a store error, a tool call written as
// text, approvals granted and denied, unusable replies in a row and over a turn, a reply
// beside a waiting message, a memory change during a model call, a stored plan, a blank
// accepted reply, and a finalized answer that replaces the streamed one.
#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/memory.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_runtime::harness {
namespace {

using testing::StoreFolder;
using vok_core::json::Value;
using vok_model::Completion;
using vok_model::ProviderError;
using vok_model::ToolCall;
using Event = events::HarnessEvent;

// A model whose replies the test scripts one call at a time: a completion, an error, or a
// function (which may block on the call's cancel token).
class ScriptedModel final : public vok_model::Provider {
 public:
  using Step = std::function<vok_model::Result<Completion>(const vok_os::sync::CancelToken&)>;
  mutable std::mutex mutex;
  mutable std::deque<Step> steps;
  mutable std::vector<std::vector<vok_model::Message>> requests;
  mutable std::vector<std::vector<std::string>> offered;  // the tool names of each request
  bool caches_whole = false;

  void reply(Completion c) {
    steps.push_back([c](const vok_os::sync::CancelToken&) { return c; });
  }
  void fail(ProviderError e) {
    steps.push_back([e](const vok_os::sync::CancelToken&) -> vok_model::Result<Completion> {
      return std::unexpected(e);
    });
  }
  void then(Step s) { steps.push_back(std::move(s)); }

  bool host_controls_tools() const override { return true; }
  bool caches_system_prompt_whole() const override { return caches_whole; }
  vok_model::Result<Completion> complete(std::string_view system,
                                         std::span<const vok_model::Message> messages,
                                         std::span<const vok_model::ToolDef> tools,
                                         const vok_os::sync::CancelToken& cancel) const override {
    return complete_streaming(system, messages, tools, {}, cancel);
  }
  vok_model::Result<Completion> complete_streaming(
      std::string_view, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools, const vok_model::OnText& on_text,
      const vok_os::sync::CancelToken& cancel) const override {
    Step step;
    {
      std::lock_guard lock(mutex);
      requests.emplace_back(messages.begin(), messages.end());
      auto& names = offered.emplace_back();
      for (const auto& tool : tools) names.push_back(tool.name);
      if (steps.empty())
        return Completion{.text = "(script finished)", .tool_calls = {}, .usage = {}};
      step = std::move(steps.front());
      steps.pop_front();
    }
    auto got = step(cancel);
    if (got && on_text && !got->text.empty()) on_text(got->text);
    return got;
  }
  std::string describe() const override { return "scripted"; }
  std::string model_id() const override { return "scripted-1"; }
};

Completion calls(std::string text, std::vector<ToolCall> tool_calls) {
  return Completion{.text = std::move(text), .tool_calls = std::move(tool_calls), .usage = {}};
}
Completion says(std::string text) {
  return calls(std::move(text), {});
}
// An answer of two lines: a single short line after tool calls with text is sent back once
// as a bare note.
constexpr std::string_view kAnswer = "The file says hello.\nNothing else is in it.";

class Actions final : public vok_tools::Adapter {
 public:
  std::function<void(std::string_view, const vok_os::sync::CancelToken&)> on_run;
  // An effect outside the computer every run reports.
  std::optional<vok_tools::ExternalEffect> effect;
  std::string name() override { return "files"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {
        vok_tools::ActionDescriptor::create("files.read", "reads a file", vok_core::RiskTier::Read),
        vok_tools::ActionDescriptor::create("files.write", "writes a file",
                                            vok_core::RiskTier::Mutate)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, Value input,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken& cancel) override {
    if (on_run) on_run(action, cancel);
    vok_tools::ActionOutput out(Value{{"action", action}, {"input", input}, {"text", "hello"}});
    if (effect) return std::move(out).with_effect(*effect);
    return out;
  }
};

class Person final : public approval::Approver {
 public:
  std::function<std::optional<approval::ApprovalDecision>(const vok_os::sync::CancelToken&)>
      answer =
          [](const vok_os::sync::CancelToken&) { return approval::ApprovalDecision::AllowOnce; };
  std::optional<approval::ApprovalDecision> decide(const approval::ApprovalRequest&,
                                                   const vok_os::sync::CancelToken& c) override {
    return answer(c);
  }
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.store);
    project = vok_core::Project::create("demo", "a demo project");
    ASSERT_TRUE(folder.store->projects().put(project));
    vok_tools::Registry registry;
    registry.register_adapter(actions);
    engine.emplace(engine::Engine::create(folder.store, std::move(registry)));
    profile = profile::AgentProfile::defaults();
    profile.core_actions = {"files.read", "files.write"};
  }

  // A harness on the scripted model with what `adjust` changes in the settings of these
  // tests.
  Harness harness(const std::function<void(TurnSettings&)>& adjust = {}) {
    // Answers here cite nothing: the critic (its own tests cover it) would take one more
    // scripted reply.
    TurnSettings settings{.chat = "chat-1", .critic = false};
    settings.retry.base_delay = std::chrono::milliseconds(1);
    if (adjust) adjust(settings);
    return Harness(router::ModelRouter(model), std::move(settings));
  }
  Result<HarnessOutcome> ask(const Harness& h, std::string_view input = "read a.txt and say hi") {
    return h.run_turn(*engine, profile, project.id, input, [this](Event e) {
      if (on_event) on_event(e);
      seen.push_back(std::move(e));
    });
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : seen) out.emplace_back(e.tag());
    return out;
  }
  template <class K>
  std::vector<K> of() const {
    std::vector<K> out;
    for (const auto& e : seen)
      if (auto* k = std::get_if<K>(&e.kind)) out.push_back(*k);
    return out;
  }
  std::filesystem::path db() const { return folder.dir.path() / "meta.db"; }

  StoreFolder folder;
  vok_core::Project project;
  std::shared_ptr<Actions> actions = std::make_shared<Actions>();
  std::optional<engine::Engine> engine;
  profile::AgentProfile profile;
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::vector<Event> seen;
  std::function<void(const Event&)> on_event;
};

TEST_F(TurnTest, AnAnswerAfterOneRead) {
  model->reply(calls("Reading it.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}));
  model->reply(says(std::string(kAnswer)));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, kAnswer);
  EXPECT_EQ(out->steps, 2u);
  EXPECT_FALSE(out->forced || out->ran_out || out->cancelled);
  ASSERT_EQ(out->cited.size(), 1u);
  EXPECT_EQ(tags(),
            (std::vector<std::string>{"classified", "step", "context", "text_delta", "model_call",
                                      "tool_call", "tool_result", "step", "context", "text_delta",
                                      "model_call", "self_check", "answer"}));
  EXPECT_TRUE(of<Event::Answer>()[0].streamed);
  // The checkpoint names the cited call and the steps; the answer is kept as a finding.
  auto checkpoint = vok_test::query(db(), "SELECT json FROM checkpoints");
  ASSERT_EQ(checkpoint.size(), 1u);
  auto json = Value::parse(checkpoint[0]);
  EXPECT_EQ(json["steps"], 2);
  EXPECT_EQ(json["cited"], (Value{out->cited[0].str()}));
  EXPECT_EQ(json["goal"], "read a.txt and say hi");
  EXPECT_EQ(vok_test::query(db(), "SELECT kind FROM notes"), (std::vector<std::string>{"finding"}));
}

// A caller that wants only the outcome (an automation turn) may give no sink at all: the turn
// runs as with one that drops every event, through its model calls, calls and forced answer.
TEST_F(TurnTest, ATurnWithoutASinkRunsToItsAnswer) {
  model->reply(calls("Reading it.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}));
  model->reply(says(std::string(kAnswer)));
  const Harness h = harness();
  auto out = h.run_turn(*engine, profile, project.id, "read a.txt and say hi", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, kAnswer);
  EXPECT_EQ(out->cited.size(), 1u);

  model->reply(calls("Reading.", {{"c2", "files.read", Value{{"path", "b.txt"}}}}));
  model->reply(says("Forced: it says hello."));
  const Harness limited = harness([](TurnSettings& s) { s.max_steps = 1; });
  out = limited.run_turn(*engine, profile, project.id, "read b.txt", {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->forced);
  EXPECT_EQ(out->answer, "Forced: it says hello.");
}

TEST_F(TurnTest, TheStepLimitForcesAnAnswer) {
  model->reply(calls("Reading.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}));
  model->reply(says("Forced: it says hello."));
  auto out = ask(harness([](TurnSettings& s) { s.max_steps = 1; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->steps, 1u);
  EXPECT_TRUE(out->forced);
  EXPECT_TRUE(out->ran_out);
  EXPECT_EQ(out->answer, "Forced: it says hello.");
  // The synthesis call offers no tools and carries the number of the last step.
  const auto reports = of<Event::Context>();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].report.role, "reason");
  EXPECT_EQ(reports[0].report.step, 1u);
  EXPECT_GT(reports[0].report.tool_schemas, 0u);
  EXPECT_EQ(reports[1].report.role, "synthesize");
  EXPECT_EQ(reports[1].report.step, 1u);
  EXPECT_EQ(reports[1].report.tool_schemas, 0u);
  EXPECT_EQ(reports[1].report.action_schemas, 0u);

  seen.clear();
  model->reply(says("Nothing ran."));
  out = ask(harness([](TurnSettings& s) { s.max_steps = 0; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->steps, 0u);
  EXPECT_TRUE(out->forced && out->ran_out);
  EXPECT_TRUE(of<Event::Step>().empty());
}

TEST_F(TurnTest, FiveIdleStepsStopTheLoop) {
  for (int i = 0; i < 5; ++i) {
    model->reply(calls("Looking.",
                       {{"c" + std::to_string(i), "list_actions", Value{{"adapter", "files"}}}}));
  }
  model->reply(says("Best guess: nothing found."));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  auto stalls = of<Event::Stall>();
  ASSERT_EQ(stalls.size(), 2u);
  EXPECT_EQ(stalls[0], (Event::Stall{3, false}));
  EXPECT_EQ(stalls[1], (Event::Stall{5, true}));
  EXPECT_TRUE(out->forced);
  EXPECT_FALSE(out->ran_out);
  EXPECT_EQ(out->steps, 5u);
}

TEST_F(TurnTest, CancelWhileTheModelWorks) {
  TurnToken cancel;
  model->then([&](const vok_os::sync::CancelToken& stop) -> vok_model::Result<Completion> {
    cancel.cancel();
    stop.sleep_for(std::chrono::minutes(5));
    return std::unexpected(ProviderError::cancelled());
  });
  auto out = ask(harness([&](TurnSettings& s) { s.cancel = cancel; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->interrupted);
  EXPECT_TRUE(out->answer.empty());
  EXPECT_EQ(seen.back().tag(), "cancelled");
}

TEST_F(TurnTest, CancelDuringARetryWait) {
  TurnToken cancel;
  const Harness h = harness([&](TurnSettings& s) {
    s.cancel = cancel;
    s.retry.base_delay = std::chrono::minutes(5);
    s.retry.max_delay = std::chrono::minutes(5);
  });
  model->fail(ProviderError::Status{"scripted", 503, "busy", std::nullopt});
  on_event = [&](const Event& e) {
    if (e.tag() == "retry") cancel.cancel();
  };
  auto started = std::chrono::steady_clock::now();
  auto out = ask(h);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(TurnTest, CancelWhileAnApprovalIsAwaited) {
  TurnToken cancel;
  auto person = std::make_shared<Person>();
  person->answer =
      [&](const vok_os::sync::CancelToken& stop) -> std::optional<approval::ApprovalDecision> {
    cancel.cancel();
    stop.sleep_for(std::chrono::minutes(5));
    return std::nullopt;
  };
  model->reply(calls("Writing.", {{"c1", "files.write", Value{{"path", "b.txt"}}}}));
  auto out = ask(harness([&](TurnSettings& s) {
    s.cancel = cancel;
    s.approvals = std::make_shared<approval::ApprovalGate>(person);
  }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->cancelled);
  EXPECT_TRUE(of<Event::ApprovalResolved>().empty());
  EXPECT_TRUE(of<Event::ToolResult>().empty());
}

TEST_F(TurnTest, CancelWhileABatchRuns) {
  TurnToken cancel;
  actions->on_run = [&](std::string_view, const vok_os::sync::CancelToken& stop) {
    cancel.cancel();
    stop.sleep_for(std::chrono::minutes(5));
  };
  model->reply(calls("Reading.", {{"c1", "files.read", Value{{"path", "a"}}},
                                  {"c2", "files.read", Value{{"path", "b"}}}}));
  auto out = ask(harness([&](TurnSettings& s) { s.cancel = cancel; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->cancelled);
  EXPECT_TRUE(of<Event::ToolResult>().empty());
}

TEST_F(TurnTest, AnApplicationStopInterruptsTheTurn) {
  TurnToken stop;
  on_event = [&](const Event& e) {
    if (e.tag() == "step") stop.cancel();
  };
  model->reply(says("never seen"));
  auto out = ask(harness([&](TurnSettings& s) {
    s.stopping = stop;
    s.cancel = TurnToken();
  }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->cancelled);
  EXPECT_TRUE(out->interrupted);
  EXPECT_EQ(seen.back().tag(), "interrupted");
}

TEST_F(TurnTest, AStoreErrorEndsTheTurnWithoutAnAnswer) {
  ASSERT_EQ(vok_test::run_sql(db(), "DROP TABLE notes"), "");
  model->reply(says("Hello."));
  auto out = ask(harness());
  ASSERT_FALSE(out);
  EXPECT_TRUE(std::holds_alternative<AgentError::Store>(out.error().kind()));
  EXPECT_TRUE(of<Event::Answer>().empty());
}

TEST_F(TurnTest, AToolCallWrittenAsTextIsSentBack) {
  model->reply(says("files.read({\"path\": \"a.txt\"})"));
  model->reply(says(std::string(kAnswer)));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, kAnswer);
  EXPECT_EQ(out->steps, 2u);
  ASSERT_EQ(model->requests.size(), 2u);
  const auto& second = model->requests[1];
  ASSERT_GE(second.size(), 2u);
  EXPECT_NE(second[second.size() - 2].content.find("wrote a tool call as text"), std::string::npos);
}

TEST_F(TurnTest, AOneLineNoteAfterWorkIsSentBackOnce) {
  model->reply(calls("Reading it.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}));
  model->reply(says("Done."));
  model->reply(says("Done."));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, "Done.");
  EXPECT_EQ(out->steps, 3u);
  ASSERT_EQ(model->requests.size(), 3u);
  const auto& third = model->requests[2];
  ASSERT_GE(third.size(), 2u);
  // The repair comes right before the working-state message that ends every request.
  EXPECT_NE(third[third.size() - 2].content.find("one short line"), std::string::npos);
}

// A reply sent back after it streamed has reached the person already: nothing takes it back,
// whichever repair sends it back (a bare note after work, a file named as written that no call
// wrote). Each reply's text streams once, and the answer that follows streams after it.
TEST_F(TurnTest, AReplySentBackKeepsWhatStreamed) {
  struct Case {
    const char* name;
    std::vector<Completion> replies;
    std::vector<std::string> streamed;
  };
  const std::vector<Case> cases = {
      {"bare note",
       {calls("Reading it.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}), says("Done."),
        says(std::string(kAnswer))},
       {"Reading it.", "Done.", std::string(kAnswer)}},
      {"unwritten claim",
       {says("I saved the summary to summary.md."), says(std::string(kAnswer))},
       {"I saved the summary to summary.md.", std::string(kAnswer)}},
  };
  for (const auto& c : cases) {
    seen.clear();
    for (const auto& r : c.replies) model->reply(r);
    auto out = ask(harness());
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->answer, kAnswer) << c.name;
    EXPECT_EQ(out->steps, c.replies.size()) << c.name;
    EXPECT_TRUE(of<Event::TextWithdrawn>().empty()) << c.name;
    std::vector<std::string> streamed;
    for (const auto& d : of<Event::TextDelta>()) streamed.push_back(d.text);
    EXPECT_EQ(streamed, c.streamed) << c.name;
    ASSERT_EQ(of<Event::Answer>().size(), 1u) << c.name;
    EXPECT_TRUE(of<Event::Answer>()[0].streamed) << c.name;
  }
}

// The critic's revision of an answer that cited nothing replaces the draft as the answer,
// which did not stream: the draft the person saw is taken back after the critic's own events,
// which follow the self-check, and the answer comes last. A revision that is the draft's own
// text takes nothing back and leaves the answer as it streamed. (The reply sent back before
// the draft reached the person as it was: it is never taken back.)
TEST_F(TurnTest, TheCriticsRevisionTakesBackTheDraftShown) {
  struct Case {
    const char* name;
    std::string revision;
    std::vector<std::string> last_events;
    std::vector<std::string> withdrawn;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"revised",
       "Revised answer.",
       {"model_call", "self_check", "context", "model_call", "text_withdrawn", "answer"},
       {std::string(kAnswer)},
       false},
      {"the same text",
       std::string(kAnswer),
       {"model_call", "self_check", "context", "model_call", "answer"},
       {},
       true},
  };
  for (const auto& c : cases) {
    seen.clear();
    model->reply(says("I will now run the tests."));  // sent back: nothing ran
    model->reply(says(std::string(kAnswer)));
    model->reply(says(c.revision));
    auto out = ask(harness([](TurnSettings& s) { s.critic = true; }));
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->answer, c.revision) << c.name;
    std::vector<std::string> withdrawn;
    for (const auto& w : of<Event::TextWithdrawn>()) withdrawn.push_back(w.text);
    EXPECT_EQ(withdrawn, c.withdrawn) << c.name;
    const auto all = tags();
    ASSERT_GE(all.size(), c.last_events.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(all.end() - c.last_events.size(), all.end()), c.last_events)
        << c.name;
    EXPECT_EQ(of<Event::Context>().back().report.role, "critic") << c.name;
    const auto answers = of<Event::Answer>();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].text, c.revision) << c.name;
    EXPECT_EQ(answers[0].streamed, c.streamed) << c.name;
  }
}

// What the first finalization takes back is the old answer, the accepted reply without its
// surrounding white space, also when the reply streamed with it; so for a forced answer too.
TEST_F(TurnTest, TheFinalizationTakesBackTheOldAnswer) {
  actions->effect = vok_tools::ExternalEffect{
      .id = "mail-1",
      .state = vok_core::ExternalEffectState::Unconfirmed,
      .retry_allowed = false,
      .user_message = "The mail may not have been sent; check the outbox before sending again."};
  const std::string draft = "\n" + std::string(kAnswer) + "\n\n";
  model->reply(calls("Reading.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}));
  model->reply(says(draft));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  auto withdrawn = of<Event::TextWithdrawn>();
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].text, kAnswer);
  EXPECT_EQ(tags().back(), "answer");
  EXPECT_EQ(tags()[tags().size() - 3], "text_withdrawn");  // before the self-check

  seen.clear();
  model->reply(calls("Reading.", {{"c2", "files.read", Value{{"path", "b.txt"}}}}));
  model->reply(says(draft));  // the forced answer
  out = ask(harness([](TurnSettings& s) { s.max_steps = 1; }));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->forced);
  withdrawn = of<Event::TextWithdrawn>();
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].text, kAnswer);
  EXPECT_FALSE(of<Event::Answer>()[0].streamed);
}

TEST_F(TurnTest, ApprovalsGrantedAndDenied) {
  auto person = std::make_shared<Person>();
  model->reply(calls("Writing.", {{"c1", "files.write", Value{{"path", "b.txt"}}}}));
  model->reply(says("Written [inv:x]."));
  auto gate = std::make_shared<approval::ApprovalGate>(person);
  auto out = ask(harness([&](TurnSettings& s) { s.approvals = gate; }));
  ASSERT_TRUE(out) << out.error().message();
  auto resolved = of<Event::ApprovalResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].decision, approval::ApprovalDecision::AllowOnce);
  ASSERT_EQ(of<Event::ToolResult>().size(), 1u);
  EXPECT_TRUE(of<Event::ToolResult>()[0].ok);

  seen.clear();
  person->answer = [](const vok_os::sync::CancelToken&) {
    return approval::ApprovalDecision::Deny;
  };
  model->reply(calls("Writing.", {{"c1", "files.write", Value{{"path", "c.txt"}}}}));
  model->reply(says("It was declined."));
  out = ask(harness([&](TurnSettings& s) { s.approvals = gate; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(of<Event::ApprovalResolved>()[0].decision, approval::ApprovalDecision::Deny);
  EXPECT_TRUE(of<Event::ToolResult>().empty());
  EXPECT_EQ(model->requests.back().back().role, vok_model::Role::User);  // the working state
}

TEST_F(TurnTest, UnusableRepliesAreRepairedTwiceInARow) {
  ProviderError malformed = ProviderError::Malformed{"scripted", "bad arguments"};
  model->fail(malformed);
  model->fail(malformed);
  model->reply(says(std::string(kAnswer)));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, kAnswer);
  EXPECT_EQ(of<Event::Retry>().size(), 2u);
  EXPECT_TRUE(of<Event::Retry>()[1].repair);

  for (int i = 0; i < 3; ++i) model->fail(malformed);
  out = ask(harness());
  ASSERT_FALSE(out);
}

// Repairs are bounded per turn as well as in a row: with usable replies between them, the
// fifth unusable reply of a turn ends it.
TEST_F(TurnTest, TheFifthUnusableReplyOfATurnEndsIt) {
  ProviderError malformed = ProviderError::Malformed{"scripted", "bad arguments"};
  for (int i = 0; i < 4; ++i) {
    model->fail(malformed);
    model->reply(calls("Reading.", {{"c" + std::to_string(i), "files.read",
                                     Value{{"path", "f" + std::to_string(i) + ".txt"}}}}));
  }
  model->fail(malformed);
  model->reply(says(std::string(kAnswer)));  // never asked for
  auto out = ask(harness());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the model's reply could not be used: bad arguments");
  const auto retries = of<Event::Retry>();
  ASSERT_EQ(retries.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(retries[i].repair);
    EXPECT_EQ(retries[i].attempt, i + 1);
  }
  EXPECT_EQ(of<Event::ToolResult>().size(), 4u);
  EXPECT_TRUE(of<Event::Answer>().empty());
}

// A turn stopped before its first pass still classifies itself and names its rules, keeps
// its working state, and ends with the stop alone: no step, no model call, no answer.
TEST_F(TurnTest, ACancelBeforeTheFirstPassEndsTheTurnWithoutAStep) {
  TurnToken cancel;
  cancel.cancel();
  const vok_core::rules::RuleRef rule{.set = "style", .version = 3, .id = "short-lines"};
  auto out = ask(harness([&](TurnSettings& s) {
    s.cancel = cancel;
    s.rules = RuleSelection{.refs = {rule}, .text = "- keep lines short", .omitted = 2};
  }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->interrupted || out->forced);
  EXPECT_EQ(out->steps, 0u);
  EXPECT_EQ(out->answer, "");
  EXPECT_EQ(tags(), (std::vector<std::string>{"classified", "rules", "cancelled"}));
  EXPECT_EQ(of<Event::Rules>()[0], (Event::Rules{.applied = {rule}, .held_back = 2}));
  EXPECT_TRUE(model->requests.empty());
  auto state = folder.store->research().get_state(project.id.str(), "chat-1");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->goal, "read a.txt and say hi");
  EXPECT_TRUE((*state)->updated_at.has_value());
}

// A reply without calls that comes while the person's message waits is not the answer: the
// reply stays in the conversation, the message follows it and the model is asked again.
TEST_F(TurnTest, AReplyBesideAWaitingMessageIsNotTheAnswer) {
  Steering steering;
  steering.push("also say bye");
  model->reply(says("It says hello."));
  model->reply(says(std::string(kAnswer)));
  auto out = ask(harness([&](TurnSettings& s) { s.steering = steering; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, kAnswer);
  EXPECT_EQ(out->steps, 2u);
  EXPECT_EQ(out->steered, (std::vector<std::string>{"also say bye"}));
  EXPECT_EQ(tags(), (std::vector<std::string>{"classified", "step", "context", "text_delta",
                                              "model_call", "steered", "step", "context",
                                              "text_delta", "model_call", "self_check", "answer"}));
  ASSERT_EQ(model->requests.size(), 2u);
  const auto& second = model->requests[1];
  // The opening message, the first reply, the person's message, the working state.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1].role, vok_model::Role::Assistant);
  EXPECT_EQ(second[1].content, "It says hello.");
  EXPECT_EQ(second[2].role, vok_model::Role::User);
  EXPECT_EQ(second[2].content,
            "The user added this while you were working. Take it into account and continue:\n"
            "also say bye");
  EXPECT_NE(second[3].content.find("The person also said while you worked"), std::string::npos);
  // The report counts the working-state message as sent, with the person's message in it, and
  // takes that part off the tool rounds, which keep only the queued message itself.
  using vok_runtime::budget::WorkingSet;
  const auto reports = of<Event::Context>();
  ASSERT_EQ(reports.size(), 2u);
  const auto& report = reports[1].report;
  EXPECT_GT(report.working_state, reports[0].report.working_state);
  EXPECT_EQ(report.working_state, WorkingSet::message_tokens(second[3]));
  EXPECT_EQ(report.model_output, WorkingSet::message_tokens(second[1]));
  EXPECT_EQ(report.tool_rounds, WorkingSet::message_tokens(second[2]));
}

// A change of the project memory while the model works drops that pass, and every pass counts
// against the step limit: two such passes of two leave a forced answer.
TEST_F(TurnTest, AMemoryChangeDuringTheModelCallDropsThePass) {
  ASSERT_TRUE(folder.store->sessions().put("chat", project.id.str(), Value::object()));
  int corrections = 0;
  // Each call records a correction that the turn's request recalls, then fails in a way that
  // is tried again: the memory is checked before the second attempt and found changed.
  const auto change_memory =
      [&](const vok_os::sync::CancelToken&) -> vok_model::Result<Completion> {
    ++corrections;
    auto recorded = folder.store->memories().record(
        project.id.str(), "read a.txt " + std::to_string(corrections), "read it twice",
        vok_core::memory::PersonSource{vok_core::SessionId(std::string("chat"))}, std::nullopt);
    EXPECT_TRUE(recorded) << recorded.error().message();
    return std::unexpected(ProviderError::Status{"scripted", 503, "busy", std::nullopt});
  };
  model->then(change_memory);
  model->then(change_memory);
  model->reply(says("Forced: it says hello."));
  auto out = ask(harness([](TurnSettings& s) { s.max_steps = 2; }));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(corrections, 2);
  EXPECT_EQ(out->steps, 2u);
  EXPECT_TRUE(out->forced && out->ran_out);
  EXPECT_EQ(out->answer, "Forced: it says hello.");
  // Only the forced answer's call completed; each dropped pass made one attempt.
  EXPECT_EQ(model->requests.size(), 3u);
  EXPECT_EQ(of<Event::ModelCall>().size(), 1u);
  EXPECT_EQ(of<Event::Retry>().size(), 2u);
  // The forced answer's request carries the memory both corrections made.
  EXPECT_NE(model->requests.back().front().content.find("read a.txt 2"), std::string::npos);
}

// A non-trivial turn with the planner on drafts its plan first; the plan's steps become the
// working state's next actions and are stored at once, so a turn that then fails keeps them.
TEST_F(TurnTest, APlanBecomesTheStoredNextActions) {
  model->reply(says("1. Read the config\n2) Check logs\n- Fix it\n- ok"));
  model->fail(ProviderError::Status{"scripted", 400, "bad request", std::nullopt});
  auto out = ask(harness([](TurnSettings& s) { s.planner = true; }), "why does the build fail");
  ASSERT_FALSE(out);
  const std::vector<std::string> steps{"Read the config", "Check logs", "Fix it"};
  ASSERT_EQ(of<Event::Plan>().size(), 1u);
  EXPECT_EQ(of<Event::Plan>()[0].steps, steps);
  EXPECT_EQ(tags(), (std::vector<std::string>{"classified", "context", "model_call", "plan", "step",
                                              "context"}));
  EXPECT_EQ(of<Event::Context>()[0].report.role, "plan");
  auto state = folder.store->research().get_state(project.id.str(), "chat-1");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->next_actions, steps);
  EXPECT_EQ((*state)->goal, "why does the build fail");
}

// An accepted reply that is blank leaves the turn without an answer: the forced answer gives
// it one, though the loop did accept a reply (so the answer is not counted as forced).
TEST_F(TurnTest, ABlankAcceptedReplyIsReplacedByTheForcedAnswer) {
  model->reply(says("  \n "));
  model->reply(says("Forced: it says hello."));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, "Forced: it says hello.");
  EXPECT_FALSE(out->forced || out->ran_out);
  EXPECT_EQ(out->steps, 1u);
  ASSERT_EQ(of<Event::Answer>().size(), 1u);
  EXPECT_TRUE(of<Event::Answer>()[0].streamed);
  EXPECT_EQ(of<Event::Context>().back().report.role, "synthesize");
}

// When the finished answer would hide an outside effect that may not have happened, the
// finalized text replaces it: the streamed answer is taken back and the answer event says it
// did not stream. Both cited calls are in the checkpoint.
TEST_F(TurnTest, AFinalizedAnswerTakesBackTheStreamedOne) {
  actions->effect = vok_tools::ExternalEffect{
      .id = "mail-1",
      .state = vok_core::ExternalEffectState::Unconfirmed,
      .retry_allowed = false,
      .user_message = "The mail may not have been sent; check the outbox before sending again."};
  model->reply(calls("Reading both.", {{"c1", "files.read", Value{{"path", "a.txt"}}},
                                       {"c2", "files.read", Value{{"path", "b.txt"}}}}));
  model->reply(says(std::string(kAnswer)));
  auto out = ask(harness());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, "The mail may not have been sent; check the outbox before sending again.");
  ASSERT_EQ(of<Event::TextWithdrawn>().size(), 1u);
  EXPECT_EQ(of<Event::TextWithdrawn>()[0].text, kAnswer);
  ASSERT_EQ(of<Event::Answer>().size(), 1u);
  EXPECT_EQ(of<Event::Answer>()[0].text, out->answer);
  EXPECT_FALSE(of<Event::Answer>()[0].streamed);
  ASSERT_EQ(out->cited.size(), 2u);
  auto checkpoint = vok_test::query(db(), "SELECT json FROM checkpoints");
  ASSERT_EQ(checkpoint.size(), 1u);
  auto json = Value::parse(checkpoint[0]);
  EXPECT_EQ(json["cited"], (Value{out->cited[0].str(), out->cited[1].str()}));
  EXPECT_EQ(json["steps"], out->steps);
}

// A model that caches the system prompt whole is first offered only the meta-tools and the
// core actions; the best matches for the task, named ready to call from the start, are
// offered as tools from the second step on, once each even when the model loaded one itself.
TEST_F(TurnTest, PreloadedMatchesAreOfferedFromTheSecondStepWhenThePromptIsCachedWhole) {
  class Notes final : public vok_tools::Adapter {
   public:
    std::string name() override { return "notes"; }
    std::vector<vok_tools::ActionDescriptor> actions() override {
      return {vok_tools::ActionDescriptor::create("notes.search", "searches the notes",
                                                  vok_core::RiskTier::Read)};
    }
    vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value,
                                                   const vok_tools::RunCtx&,
                                                   const vok_os::sync::CancelToken&) override {
      return vok_tools::ActionOutput(Value{{"matches", Value::array()}});
    }
  };
  vok_tools::Registry registry;
  registry.register_adapter(actions);
  registry.register_adapter(std::make_shared<Notes>());
  engine.emplace(engine::Engine::create(folder.store, std::move(registry)));
  profile.core_actions = {"files.read"};
  model->caches_whole = true;
  const auto offered_actions = [&](std::size_t request) {
    std::vector<std::string> names;
    for (const auto& name : model->offered.at(request))
      if (name.find('.') != std::string::npos) names.push_back(name);
    return names;
  };

  model->reply(calls("Reading.", {{"c1", "files.read", Value{{"path", "a.txt"}}}}));
  model->reply(says(std::string(kAnswer)));
  auto out = ask(harness(), "search the notes for hello");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(model->offered.size(), 2u);
  EXPECT_EQ(offered_actions(0), (std::vector<std::string>{"files.read"}));
  EXPECT_EQ(offered_actions(1), (std::vector<std::string>{"files.read", "notes.search"}));
  EXPECT_NE(model->requests[0].front().content.find("- notes.search: searches the notes"),
            std::string::npos);

  model->offered.clear();
  model->reply(calls("Loading.", {{"c1", "load_action", Value{{"name", "notes.search"}}}}));
  model->reply(says(std::string(kAnswer)));
  out = ask(harness(), "search the notes for hello");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(model->offered.size(), 2u);
  EXPECT_EQ(offered_actions(1), (std::vector<std::string>{"files.read", "notes.search"}));
}

// A streaming vendor on loopback, spoken to by the real OpenAI-style adapter: the first reply
// streams a tool call, the second an answer; the turn runs the read in between.
// A tool the registry holds from the turn's start that lists its actions only once switched
// on, and the provider that switches it on: its success hands no tool, only the names to load.
class SwitchedTool final : public vok_tools::Adapter {
 public:
  std::atomic<bool> on = false;
  std::string name() override { return "computer"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    if (!on) return {};
    return {vok_tools::ActionDescriptor::create("computer.apps", "lists the apps",
                                                vok_core::RiskTier::Observe)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(Value{{"apps", Value::array({"Notes"})}});
  }
};

class SwitchOn final : public acquire::AcquisitionProvider {
 public:
  explicit SwitchOn(std::shared_ptr<SwitchedTool> tool) : tool_(std::move(tool)) {}
  std::string find(std::string_view, const vok_os::sync::CancelToken&) override { return "off"; }
  std::string propose(std::string_view, const vok_os::sync::CancelToken&) override {
    return "turns it on";
  }
  acquire::AcquisitionResult acquire(std::string_view, bool approved,
                                     const vok_os::sync::CancelToken&) override {
    if (!approved) return {.message = "stays off", .tools = {}, .acquired = false};
    tool_->on = true;
    return {.message = "on", .tools = {}, .acquired = true, .load = {"computer.apps"}};
  }
  bool active() override { return !tool_->on; }
  std::optional<std::string> offer() override { return "- computer: the apps"; }
  bool knows(std::string_view need) override { return need == "computer"; }
  bool asks_a_person(std::string_view) override { return false; }

 private:
  std::shared_ptr<SwitchedTool> tool_;
};

TEST_F(TurnTest, AnAcquiredToolOfTheRegistryIsOfferedFromTheNextStep) {
  auto tool = std::make_shared<SwitchedTool>();
  vok_tools::Registry registry;
  registry.register_adapter(actions);
  registry.register_adapter(tool);
  engine.emplace(engine::Engine::create(folder.store, std::move(registry)));
  profile.acquisition = std::make_shared<SwitchOn>(tool);
  model->reply(calls("", {{"c1", "acquire_capability", Value{{"need", "computer"}}}}));
  model->reply(calls("", {{"c2", "computer.apps", Value::object()}}));
  model->reply(says(std::string(kAnswer)));
  // The provider asks no person; changes may run unasked, so the acquisition goes ahead.
  auto out = ask(harness([](TurnSettings& s) { s.allow_mutate = true; }), "which apps are open?");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_GE(model->offered.size(), 3u);
  const auto offers = [&](std::size_t request) {
    return std::ranges::find(model->offered[request], "computer.apps") !=
           model->offered[request].end();
  };
  EXPECT_FALSE(offers(0));
  EXPECT_TRUE(offers(1));
  EXPECT_TRUE(offers(2));
  const auto results = of<Event::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].action, "computer.apps");
  EXPECT_TRUE(results[0].ok) << results[0].summary;
}

TEST_F(TurnTest, ATurnThroughAStreamingVendor) {
  namespace fake = vok_test::fake;
  fake::Server server;
  server.reply(fake::Script{fake::Send{
      fake::chunked_head(200, "text/event-stream") +
      fake::sse_chunk(R"({"choices":[{"delta":{"content":"Reading it."}}]})") +
      fake::sse_chunk(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
          R"("function":{"name":"files__read","arguments":"{\"path\":\"a.txt\"}"}}]}}]})") +
      fake::sse_chunk(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
      fake::sse_chunk("[DONE]") + fake::last_chunk()}});
  server.reply(fake::Script{fake::Send{
      fake::chunked_head(200, "text/event-stream") +
      fake::sse_chunk(R"({"choices":[{"delta":{"content":"The file says hello.\n"}}]})") +
      fake::sse_chunk(R"({"choices":[{"delta":{"content":"Nothing else is in it."}}]})") +
      fake::sse_chunk(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
      fake::sse_chunk("[DONE]") + fake::last_chunk()}});
  auto vendor = std::make_shared<const vok_model::openai::OpenAi>(vok_model::openai::OpenAi::create(
      {.base = server.base("/v1"), .model = "gpt-test", .key = "sk-test"}));
  auto out = ask(Harness(router::ModelRouter(vendor), {.chat = "chat-1", .critic = false}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->answer, kAnswer);
  EXPECT_EQ(out->steps, 2u);
  ASSERT_EQ(of<Event::ToolResult>().size(), 1u);
  EXPECT_TRUE(of<Event::ToolResult>()[0].ok);
  EXPECT_EQ(of<Event::ToolCall>()[0].action, "files.read");
  std::string streamed;
  for (const auto& d : of<Event::TextDelta>()) streamed += d.text;
  EXPECT_EQ(streamed, "Reading it." + std::string(kAnswer));
  ASSERT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vok_runtime::harness
