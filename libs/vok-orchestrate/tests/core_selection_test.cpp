// Execution selections read from tool input and applied to a model spec, the host-tools
// check of a model set, the model set of an agent on an external program, the lanes of a
// task, and the mode its turns run in (a real chat in the store for later work).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_driver.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/elsewhere.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::core {
namespace {

using testing::core_task;
using testing::DrivenCore;
using vok_core::ExecutionMode;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

// One row for ExecutionSelection::parse. Success and refusal share the outcome column:
// selection_text turns either one into a string, so a single comparison covers both and a wrong
// message fails as surely as a wrong value.
struct SelectionParseCase {
  const char* name;
  Value input;
  std::string outcome;  // "model|reasoning" with "-" for none, or the refusal
};

// Flattens a parse result into one line: the error message alone on refusal, otherwise model and
// reasoning joined by a bar. An absent half prints as a dash, so {"model": "claude:opus@low"}
// reads as "claude:opus@low|-".
std::string selection_text(const Result<ExecutionSelection>& s) {
  if (!s) return s.error().message();
  return s->model.value_or("-") + "|" + s->reasoning.value_or("-");
}

// A missing key is fine, and input that is no object counts as nothing chosen. A key that is
// present must hold a non-empty string of at most 512 bytes with no blank at either end. Each
// breach gives the same message, so null is refused rather than read as absent.
TEST(ExecutionSelection, ReadsCleanBoundedTextsOnly) {
  // One byte over the limit. The row for 512 bytes drops the first character with substr(1), so
  // the two rows sit on either side of the boundary.
  const std::string long_model(513, 'm');
  const SelectionParseCase cases[] = {
      {"nothing chosen", Value::object(), "-|-"},
      {"not an object", Value::array(), "-|-"},
      {"both", Value{{"model", "claude:opus"}, {"reasoning", "high"}}, "claude:opus|high"},
      {"an effort in the model", Value{{"model", "claude:opus@low"}}, "claude:opus@low|-"},
      {"a leading blank", Value{{"model", " claude"}}, "model must be a non-empty string"},
      {"a trailing blank", Value{{"model", "claude\n"}}, "model must be a non-empty string"},
      {"empty", Value{{"model", ""}}, "model must be a non-empty string"},
      {"null", Value{{"model", nullptr}}, "model must be a non-empty string"},
      {"a number", Value{{"reasoning", 3}}, "reasoning must be a non-empty string"},
      {"513 bytes", Value{{"model", long_model}}, "model must be a non-empty string"},
      {"512 bytes", Value{{"model", long_model.substr(1)}}, long_model.substr(1) + "|-"},
      {"the model is read first", Value{{"model", ""}, {"reasoning", ""}},
       "model must be a non-empty string"},
      {"effort twice", Value{{"model", "claude:opus@low"}, {"reasoning", "high"}},
       "choose reasoning separately or in model, not both"},
  };
  for (const SelectionParseCase& c : cases)
    EXPECT_EQ(selection_text(ExecutionSelection::parse(c.input)), c.outcome) << c.name;
}

// One row for ExecutionSelection::apply, where current is the spec in force before the selection,
// or nullopt when there is none.
struct SelectionApplyCase {
  const char* name;
  ExecutionSelection selection;
  std::optional<std::string> current;
  std::string outcome;  // the selection text, "-" for none, or the refusal
};

// A chosen model replaces the current spec, and a chosen effort is then written after the @ of
// whichever spec is left. An effort already there is replaced, not appended: "codex:gpt@low" with
// "high" gives "codex:gpt@high". An effort with no spec to attach to is refused, and the effort
// itself takes lower-case letters and underscores but no capital, digit or dash.
TEST(ExecutionSelection, AppliesTheModelAndReplacesAnyEffort) {
  const SelectionApplyCase cases[] = {
      {"nothing chosen, nothing current", {}, std::nullopt, "-"},
      {"nothing chosen", {}, "ollama:qwen", "ollama:qwen"},
      {"a model", {"claude:opus", std::nullopt}, "ollama:qwen", "claude:opus"},
      {"an effort on the current spec", {std::nullopt, "high"}, "codex:gpt@low", "codex:gpt@high"},
      {"an effort on the chosen model", {"codex:gpt", "x_high"}, "ollama", "codex:gpt@x_high"},
      {"an effort without a model",
       {std::nullopt, "high"},
       std::nullopt,
       "choose a model before reasoning"},
      {"an upper-case effort", {"codex:gpt", "High"}, std::nullopt, "invalid reasoning effort"},
      {"a digit", {"codex:gpt", "level2"}, std::nullopt, "invalid reasoning effort"},
      {"a dash", {"codex:gpt", "very-high"}, std::nullopt, "invalid reasoning effort"},
  };
  for (const SelectionApplyCase& c : cases) {
    // The result has three outcomes: a refusal, a spec, or success holding no spec at all. The
    // last one prints as a dash, which keeps "nothing to run on" apart from an error.
    const auto applied = c.selection.apply(c.current);
    EXPECT_EQ(applied ? applied->value_or("-") : applied.error().message(), c.outcome) << c.name;
  }
}

// The dumps are compared as text, so the key order counts as well as the values. An unset half is
// written as null and not left out, although parse refuses a null, so this output cannot be fed
// back to parse unless both halves are set.
TEST(ExecutionSelection, WritesBothKeysModelFirst) {
  EXPECT_EQ(vok_core::json::to_value(ExecutionSelection{})->dump(),
            R"({"model":null,"reasoning":null})");
  EXPECT_EQ(vok_core::json::to_value(ExecutionSelection{"a:b", "high"})->dump(),
            R"({"model":"a:b","reasoning":"high"})");
}

// A model that runs the tool calls itself or leaves them to the caller.
class SelectionProvider final : public vok_model::Provider {
 public:
  // The flag is the one thing that differs between two of these providers, and it is what
  // require_host_tools is tested against below.
  explicit SelectionProvider(bool host) : host_(host) {}
  bool host_controls_tools() const override { return host_; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    return vok_model::Completion{};
  }
  std::string describe() const override { return "test model"; }
  std::string model_id() const override { return "model"; }

 private:
  bool host_;
};

// A resolver that only knows capacities.
class SelectionResolver final : public ModelResolver {
 public:
  // Refuses every request, so a test that came to need a real lane would get this error instead of
  // a model set.
  Result<SharedModels> resolve(std::string_view, std::optional<std::string>,
                               const vok_os::sync::CancelToken&) override {
    return std::unexpected(OrchError::not_allowed("no lanes here"));
  }
  std::string selection_spec(const AgentModels& m) const override { return m.model; }
  Status validate_selection(std::string_view, const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::uint64_t> default_version() const override { return std::nullopt; }
  bool is_current(const AgentModels&) const override { return true; }
  // Gives "claude-code" a capacity no other account has. The Elsewhere test expects 3, which it
  // can get only if the account name was passed through to this call.
  vok_model::capacity::Capacity capacity_of(std::string_view account) const override {
    return vok_model::capacity::Capacity{.max_concurrent = account == "claude-code" ? 3u : 1u};
  }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view, const vok_os::sync::CancelToken&) override {}
  // Counts the call and reports that nothing was closed. The count goes through a watch channel so
  // that a test can sleep until the next sweep instead of polling.
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override {
    sweeps.modify([](int& n) { ++n; });
    return 0;
  }
  // Only the sending half of the channel is kept; a test gets its own receiver through
  // subscribe().
  vok_os::sync::Watch<int>::Sender sweeps = vok_os::sync::Watch<int>::channel(0).first;
};

TEST(Sweeper, SweepsEveryPeriodAndEndsWithTheCore) {
  auto resolver = std::make_shared<SelectionResolver>();
  auto sweeps = resolver->sweeps.subscribe();
  // Declared outside the block so that the handle outlives the core. Inside it, the handle would
  // be destroyed before the core, and the thread's end after the core has gone would not be
  // tested.
  std::optional<Sweeper> sweeper;
  {
    DrivenCore c(8, {}, resolver);
    // A period of one millisecond keeps the test short. The loop then waits for two sweeps, since
    // one alone would not show that the sweeper repeats.
    sweeper.emplace(c.core->waits().spawn_sweeper(std::chrono::milliseconds(1)));
    while (sweeps.borrow_and_update() < 2) ASSERT_TRUE(sweeps.changed(CancelToken::never()));
  }
  // The core is gone: the thread ends at its next wake-up, and dropping the handle joins it.
  sweeper.reset();
  // Read after the join, so no sweep can still be changing the count. Further sweeps may have run
  // between the loop and the end of the core, hence at least 2 and not exactly 2.
  const int swept = sweeps.borrow();
  EXPECT_GE(swept, 2);
  EXPECT_EQ(resolver.use_count(), 1);  // the thread held no handle on the core or its lanes
}

// A router may hold one model or two. It passes only if no tier runs tool calls by itself, because
// such calls would go round the approvals of this execution.
TEST(HostTools, BothTiersMustRunTheirCallsThroughTheHost) {
  auto host = std::make_shared<const SelectionProvider>(true);
  auto own = std::make_shared<const SelectionProvider>(false);
  // Wraps a router in an otherwise plain model set, so the router is all that varies between the
  // two checks.
  auto on = [](vok_runtime::router::ModelRouter router) {
    return AgentModels{.account = "a",
                       .model = "m",
                       .router = std::move(router),
                       .capacity = {},
                       .session = nullptr};
  };
  EXPECT_TRUE(require_host_tools(on(vok_runtime::router::ModelRouter(host))));
  // One provider that leaves tools to the host does not make up for the other: the mixed pair is
  // refused as a whole.
  const auto refused = require_host_tools(on(vok_runtime::router::ModelRouter(host, own)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the selected model cannot verify that all actions pass through this execution's "
            "approvals");
}

TEST(Elsewhere, AModelSetThatNamesTheWorkerAndNeverCompletes) {
  const SelectionResolver resolver;
  const AgentModels set = elsewhere::models("claude-code", "agent:claude-code:opus", resolver);
  EXPECT_EQ(set.account, "claude-code");
  EXPECT_EQ(set.model, "agent:claude-code:opus");
  EXPECT_EQ(set.capacity.max_concurrent, 3u);
  EXPECT_FALSE(set.session);
  // Both tiers are the same provider object, so it makes no difference which one a caller picks.
  EXPECT_EQ(set.router.fast(), set.router.strong());
  const auto& p = *set.router.strong();
  EXPECT_EQ(p.describe(), "agent:claude-code:opus");
  EXPECT_EQ(p.model_id(), "agent:claude-code:opus");
  EXPECT_FALSE(p.host_controls_tools());
  // Follows from the provider saying that the host does not control its tools.
  EXPECT_FALSE(require_host_tools(set));
  // The call itself succeeds and holds a null pointer: there is no provider bound to a
  // conversation, and that is not an error.
  EXPECT_EQ(*p.for_conversation("agent/p/a"), nullptr);
  bool streamed = false;
  const auto done = p.complete_streaming(
      "", {}, {}, [&](std::string_view) { streamed = true; }, vok_model::CancelToken::never());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "agent:claude-code:opus error: it runs on its own program, not on a model");
  // The refusal comes before any text, so a caller that streams to a person has shown nothing it
  // must take back.
  EXPECT_FALSE(streamed);
  // The outer result is a success and the value inside is empty, which tells "no web search here"
  // from a search that failed.
  EXPECT_FALSE(*p.web_search("q", 3, vok_model::CancelToken::never()));
  EXPECT_FALSE(p.reads_pictures());
  // With no model spec the name is an empty string, not a refusal.
  EXPECT_EQ(elsewhere::models("w", std::nullopt, resolver).model, "");
}

record::AgentRecord selection_agent(std::string name, std::optional<std::string> session) {
  record::AgentRecord a;
  a.name = std::move(name);
  a.project = "p";
  a.session = std::move(session);
  a.spec = spec::AgentSpec(a.name);
  return a;
}

TEST(Lanes, AThreadOfItsOwnRunsInItsOwnLane) {
  DrivenCore c;
  ASSERT_TRUE(c.core->agents().add_agent(selection_agent("writer", "s-main")));
  EXPECT_EQ(agent_lane(c.core->project(), "writer"), "p/writer");
  // No agent "nobody" was added. The lane is made from the project and the name, so an unknown
  // agent still gets one.
  EXPECT_EQ(agent_lane(c.core->project(), "nobody"), "p/nobody");
  record::TaskRecord own = core_task("t-own");
  own.thread = "s-main";
  record::TaskRecord side = core_task("t-side");
  side.thread = "s-side";
  // Has the same thread as t-side but is created with a further argument to core_task, and that is
  // enough to move it to the default lane.
  record::TaskRecord tracked = core_task("t-tracked", "p", "sub-1");
  tracked.thread = "s-side";
  for (const auto& t : {own, side, tracked, core_task("t-plain")}) c.add(t);
  // The task's thread is the session of the writer agent itself, so it stays in the default lane.
  // Only a thread that differs from that session, as for t-side, gets a lane named after it.
  EXPECT_EQ(c.core->tasks().task_lane("t-own"), "default");
  EXPECT_EQ(c.core->tasks().task_lane("t-side"), "thread/s-side");
  EXPECT_EQ(c.core->tasks().task_lane("t-tracked"), "default");
  EXPECT_EQ(c.core->tasks().task_lane("t-plain"), "default");
  // An id that is not in the core falls back to the default lane instead of failing.
  EXPECT_EQ(c.core->tasks().task_lane("t-none"), "default");
}

record::TaskRecord selection_chat_turn(std::string id) {
  record::TaskRecord t = core_task(std::move(id));
  t.person = true;
  return t;
}

// The last argument of task_mode is the mode offered for the turn. It comes back unchanged when
// the task is a person's turn in the agent's own chat or continues one; the other cases here fall
// back to Manual, the mode that asks.
TEST(TaskMode, OnlyAPersonsOwnChatRunsInItsChatsMode) {
  DrivenCore c;
  const record::AgentRecord writer = selection_agent("writer", "s-main");
  ASSERT_TRUE(c.core->agents().add_agent(writer));
  // The same agent with a spec that names an external program. The same turn then gets Manual even
  // when Auto is offered.
  record::AgentRecord program = writer;
  program.spec = spec::AgentSpec("writer").with_model("agent:claude-code");

  const record::TaskRecord turn = selection_chat_turn("t-turn");
  c.add(turn);
  EXPECT_EQ(task_mode(*c.core, turn, writer, ExecutionMode::Auto), ExecutionMode::Auto);
  EXPECT_EQ(task_mode(*c.core, turn, program, ExecutionMode::Auto), ExecutionMode::Manual);
  EXPECT_EQ(task_mode(*c.core, core_task("t-other"), writer, ExecutionMode::Auto),
            ExecutionMode::Manual);

  record::TaskRecord follow = core_task("t-follow");
  // The task is not marked as a person's turn; it earns the mode through the turn it continues.
  // Both Plan and Auto are tried to show that the mode is handed on and not fixed.
  follow.continues = "t-turn";
  EXPECT_EQ(task_mode(*c.core, follow, writer, ExecutionMode::Plan), ExecutionMode::Plan);
  EXPECT_EQ(task_mode(*c.core, follow, writer, ExecutionMode::Auto), ExecutionMode::Auto);
  follow.thread = "s-elsewhere";  // another chat than the continued turn's
  EXPECT_EQ(task_mode(*c.core, follow, writer, ExecutionMode::Plan), ExecutionMode::Manual);
  follow.thread.reset();
  // The continued turn cannot be found, so there is no proof that a person's chat is behind this
  // task and it gets Manual.
  follow.continues = "t-none";
  EXPECT_EQ(task_mode(*c.core, follow, writer, ExecutionMode::Plan), ExecutionMode::Manual);
}

TEST(TaskMode, LaterWorkReadsTheModeOfTheChatItReportsTo) {
  DrivenCore c;
  auto chat = vok_runtime::session::start_named(*c.folder.engine,
                                                vok_core::SessionId(std::string("s-main")),
                                                vok_core::ProjectId(std::string("p")));
  ASSERT_TRUE(chat) << chat.error().message();
  // The change names the revision it is based on, taken from the record just created.
  ASSERT_TRUE(chat->set_execution_mode(*c.folder.engine, chat->record.execution_mode_revision,
                                       ExecutionMode::Auto));
  const record::AgentRecord writer = selection_agent("writer", "s-main");
  ASSERT_TRUE(c.core->agents().add_agent(writer));
  c.add(selection_chat_turn("t-turn"));
  record::TaskRecord later = core_task("t-later");
  later.later = true;
  later.work = "t-turn";
  later.report_to = "s-main";
  // Plan is offered and Auto comes back: for later work the mode stored with the chat decides, not
  // the one passed in.
  EXPECT_EQ(task_mode(*c.core, later, writer, ExecutionMode::Plan), ExecutionMode::Auto);

  // The chat is gone: its work asks, and says why once.
  record::AgentRecord moved = writer;
  // The agent's session and the task's report_to move together, so the two still match and the
  // missing chat is the only reason left for Manual.
  moved.session = "s-gone";
  later.report_to = "s-gone";
  vok_os::log::Capture log;
  EXPECT_EQ(task_mode(*c.core, later, moved, ExecutionMode::Plan), ExecutionMode::Manual);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "could not read the chat's mode; its work asks");
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>("chat", "s-gone")));

  // A prefix of the chat's id names no chat here.
  moved.session = "s-ma";
  later.report_to = "s-ma";
  // If the lookup accepted a prefix, "s-ma" would find "s-main" and this work would run in Auto,
  // the mode of a chat it does not name.
  EXPECT_EQ(task_mode(*c.core, later, moved, ExecutionMode::Plan), ExecutionMode::Manual);
}

}  // namespace
}  // namespace vok_orchestrate::core
