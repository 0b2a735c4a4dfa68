// The agents tool of a task turn: colleagues, independent turns, delegation within the
// conversation's lasting bound and the parent's token budget, waits and notes; which actions and
// which of the person's tools a turn is offered; and calls after the core is gone.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/schedule_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/tools/agents_tool.hpp"
#include "vok_orchestrate/tools/colleagues.hpp"
#include "vok_orchestrate/tools/person_tools.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::Origin;
using record::TaskRecord;
using vok_tools::Value;

// Each refused row of the creation test expects this whole text, whichever of the three limits it
// breaks, so a changed limit has to be changed here and in the rows at its edge.
constexpr std::string_view kOrchestrationToolsCreate =
    "name: at most 64 bytes; role: 1 to 500 characters; instructions: at most 16000 characters";
// An overlong objective and an overlong context are answered with this same text. It holds for
// `agents.start` only; `agents.delegate` bounds neither.
constexpr std::string_view kOrchestrationToolsLimits =
    "objective: 1 to 8000 characters; context: at most 16000 characters";

TEST(OrchestrationTools, CreateNormalizesTheNameAndKeepsItsLimits) {
  struct Case {
    std::string name;
    std::string role;
    // The key under which the agent is then found, which need not be the name asked for: "Data
    // Analyst" is kept as "data-analyst".
    std::string instructions;
    std::optional<std::string> made;  // none: refused with the limits
  };
  // The rows sit on both sides of each bound: 64 and 65 bytes of name, 500 and 501 characters of
  // role, 16000 and 16001 of instructions. The accented row shows that a name is measured in
  // bytes, since 33 letters of two bytes make 66. A role of blanks alone counts as no role.
  const std::vector<Case> cases{
      {"Data Analyst", "analyses", "", "data-analyst"},
      {tools_fixture_repeat("\xC3\xA9", 33), "r", "", std::nullopt},  // 66 bytes, 33 letters
      {std::string(64, 'n'), "r", "", std::string(64, 'n')},
      {std::string(65, 'n'), "r", "", std::nullopt},
      {"five", std::string(500, 'r'), "", "five"},
      {"six", std::string(501, 'r'), "", std::nullopt},
      {"seven", "  ", "", std::nullopt},
      {"eight", "r", std::string(16000, 'i'), "eight"},
      {"nine", "r", std::string(16001, 'i'), std::nullopt},
  };
  // One core serves all rows, so their names must differ, or a row would meet an agent made by an
  // earlier one. Four rows succeed, which stays under the eight creations a task without a
  // delegation limit is given; many more accepted rows would run into that bound instead.
  ToolsCore c;
  for (const Case& k : cases) {
    auto out = c.call("agents.create",
                      Value{{"name", k.name}, {"role", k.role}, {"instructions", k.instructions}});
    if (!k.made) {
      EXPECT_EQ(tools_fixture_error(out),
                tools_fixture_bad("agents.create", kOrchestrationToolsCreate))
          << k.name;
      continue;
    }
    ASSERT_TRUE(out) << k.name << ": " << tools_fixture_error(out);
    EXPECT_EQ((*out)["agent"], *k.made);
    EXPECT_EQ((*out)["state"], "idle");
    // The answer alone would not prove a creation, so the agent is also looked up in the core
    // under the normalized name.
    EXPECT_TRUE(c.core->agents().agent(*k.made)) << *k.made;
  }
}

TEST(OrchestrationTools, ACreatedColleagueInheritsTheToolsButNeverActsWithoutAsking) {
  // These patterns are the ones the creating agent works with; the same list is expected on the
  // colleague below.
  ToolsCore c({"fs.*", "agents.*"});
  auto out = c.call("agents.create",
                    Value{{"name", "ed"}, {"role", "edits"}, {"instructions", "be terse"}});
  ASSERT_TRUE(out) << tools_fixture_error(out);
  auto ed = c.core->agents().agent("ed");
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->spec.tools, (std::vector<std::string>{"fs.*", "agents.*"}));
  // Inheriting "fs.*" gives the colleague the tools but not the right to change things unasked.
  // Both the stored flag and the core's own answer are checked, as the second is what a caller
  // would consult.
  EXPECT_FALSE(ed->spec.allow_mutate);
  EXPECT_FALSE(c.core->agents().acts_alone("ed"));
  EXPECT_EQ(ed->spec.parent, "lead");
  EXPECT_TRUE(ed->spec.delegates_to.empty());
  EXPECT_EQ(ed->spec.instructions, "be terse");
  EXPECT_EQ(ed->creation_task, "t-lead");
  // The stored key is rebuilt from the creating agent, its task and the fields of the request, so
  // these arguments must match the call above word for word. The last one is empty because the
  // request gave nothing beyond name, role and instructions.
  EXPECT_EQ(ed->creation_request,
            tools::colleague_key("lead", "t-lead", "ed", "edits", "be terse", {}));
  // The description says what the colleague gets.
  const auto d = c.registry("t-lead").descriptor("agents.create");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary,
            "create a persistent colleague with inherited permissions; use agents.start for its "
            "first brief");
}

TEST(OrchestrationTools, ARepeatedCreationAnswersWithTheAgentAndAnotherRequestIsRefused) {
  ToolsCore c;
  // The same value is sent twice, so that the second call is equal to the first in every field.
  const Value ask{{"name", "ed"}, {"role", "edits"}};
  auto first = c.call("agents.create", ask);
  ASSERT_TRUE(first) << tools_fixture_error(first);
  // Counted after the first creation: if the repeat made another agent, the later count would be
  // one higher.
  const auto before = c.core->agents().all().size();
  auto again = c.call("agents.create", ask);
  ASSERT_TRUE(again) << tools_fixture_error(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(c.core->agents().all().size(), before);
  // The name is the same but the role differs, so this is a new request for a taken name. It is
  // refused rather than answered with the existing agent or used to change its role.
  EXPECT_EQ(tools_fixture_error(c.call("agents.create", Value{{"name", "ed"}, {"role", "other"}})),
            "tool error: agent `ed` already exists; use agents.start");
}

// The room is the smaller of eight and the task's `max_delegations`: without a limit it is 8, with
// a limit of 3 it is 3.
TEST(OrchestrationTools, TheCreationRoomIsTheSmallerDelegationLimitAndAtMostEight) {
  struct Case {
    std::optional<std::uint32_t> max_delegations;
    std::size_t room;
  };
  for (const Case& k : {Case{std::nullopt, 8}, Case{3, 3}}) {
    // Each case starts with a fresh core, because the names c0, c1 and so on are used again and
    // would otherwise be taken.
    ToolsCore c;
    // The limit belongs to the task, so the case gets a task of its own with that budget, and the
    // calls below name "t-room" as the turn they come from.
    c.task("t-room", "lead", Origin::external(),
           spec::Budget{.max_delegations = k.max_delegations});
    // Every name is new, since a repeated request would be answered with the existing agent and
    // would use up no room.
    for (std::size_t i = 0; i < k.room; ++i) {
      auto made = c.call("agents.create",
                         Value{{"name", "c" + std::to_string(i)}, {"role", "helps"}}, "t-room");
      ASSERT_TRUE(made) << i << ": " << tools_fixture_error(made);
    }
    // One creation past the room: the fourth for a limit of 3, the ninth without one. The refusal
    // names the number that applied.
    EXPECT_EQ(tools_fixture_error(
                  c.call("agents.create", Value{{"name", "extra"}, {"role", "helps"}}, "t-room")),
              "tool error: this request may create " + std::to_string(k.room) + " agents");
  }
}

TEST(OrchestrationTools, StartRunsAnIndependentTaskOnceAndOnlyFromALiveTurn) {
  ToolsCore c;
  ASSERT_TRUE(c.call("agents.create", Value{{"name", "ed"}, {"role", "edits"}}));
  // One character over the bound; the accepted call below uses exactly 8000. The refused calls
  // come first and leave no task behind that could answer for the later one.
  EXPECT_EQ(tools_fixture_error(
                c.call("agents.start", Value{{"to", "ed"}, {"objective", std::string(8001, 'o')}})),
            tools_fixture_bad("agents.start", kOrchestrationToolsLimits));
  EXPECT_EQ(tools_fixture_error(c.call(
                "agents.start",
                Value{{"to", "ed"}, {"objective", "o"}, {"context", std::string(16001, 'c')}})),
            tools_fixture_bad("agents.start", kOrchestrationToolsLimits));

  const Value ask{{"to", "ed"}, {"objective", std::string(8000, 'o')}};
  auto started = c.call("agents.start", ask);
  ASSERT_TRUE(started) << tools_fixture_error(started);
  const std::string id = (*started)["task"];
  EXPECT_EQ((*started)["agent"], "ed");
  EXPECT_EQ((*started)["independent"], true);
  auto task = c.core->tasks().task(id);
  ASSERT_TRUE(task);
  // No parent is what makes the task independent: it is not a child of the turn that started it,
  // unlike a delegated one.
  EXPECT_FALSE(task->parent);
  // The key is made from the sending task, the recipient, the objective and the context. A context
  // that was not given is keyed as the empty text.
  EXPECT_EQ(task->handoff_key, tools::handoff_key("t-lead", "ed", std::string(8000, 'o'), ""));
  const auto before = c.core->tasks().all().size();
  // The same request from the same turn gives the id of the first task back, and the count below
  // shows that no second one was made.
  auto again = c.call("agents.start", ask);
  ASSERT_TRUE(again) << tools_fixture_error(again);
  EXPECT_EQ((*again)["task"], id);
  EXPECT_EQ(c.core->tasks().all().size(), before);

  // Cancelling comes last because it ends the sending turn for good. The objective after it is
  // new, so the call cannot be taken for a repeat of the start above.
  ASSERT_TRUE(core::Control{*c.core}.cancel("t-lead"));
  EXPECT_EQ(tools_fixture_error(c.call("agents.start", Value{{"to", "ed"}, {"objective", "new"}})),
            "tool error: the sending turn is no longer active");
}

TEST(OrchestrationTools, DelegationNeedsAnObjectiveOfAnyLengthAndWaitsForTheResult) {
  ToolsCore c;
  c.spawn(spec::AgentSpec("bo").with_role("researches"));
  EXPECT_EQ(
      tools_fixture_error(c.call("agents.delegate", Value{{"to", "bo"}, {"objective", "  "}})),
      tools_fixture_bad("agents.delegate", "an objective is required"));
  // The one task is "t-lead" itself, so the refused delegation left no record.
  EXPECT_TRUE(c.core->tasks().all().size() == 1) << "nothing was delegated";
  // Its schema bounds neither the objective nor the context.
  const auto delegate = c.registry("t-lead").descriptor("agents.delegate");
  ASSERT_TRUE(delegate);
  EXPECT_FALSE((*delegate->input_schema)["properties"]["objective"].contains("maxLength"));
  EXPECT_FALSE((*delegate->input_schema)["properties"]["context"].contains("maxLength"));

  // Waiting is the default; a text in `wait` still waits.
  auto waited = c.call("agents.delegate", Value{{"to", "bo"},
                                                {"objective", std::string(8001, 'o')},
                                                {"context", std::string(16001, 'c')},
                                                {"wait", "no"}});
  ASSERT_TRUE(waited) << tools_fixture_error(waited);
  // The state is already final in the answer, which shows that the call came back only after the
  // child had ended. Objective and context are each one character longer than `agents.start` would
  // take.
  EXPECT_EQ((*waited)["state"], "done");
  EXPECT_EQ((*waited)["result"], "ok");

  // Only a real boolean false skips the wait; the answer then carries the id of a child that has
  // not run yet.
  auto queued =
      c.call("agents.delegate", Value{{"to", "bo"}, {"objective", "again"}, {"wait", false}});
  ASSERT_TRUE(queued) << tools_fixture_error(queued);
  EXPECT_EQ((*queued)["state"], "queued");
  const std::string child = (*queued)["task"];
  // The same id is given twice on purpose: the answer keeps one entry for each name in the list,
  // in place, and does not merge duplicates.
  auto both = c.call("agents.wait", Value{{"tasks", Value::array({child, child})}});
  ASSERT_TRUE(both) << tools_fixture_error(both);
  ASSERT_EQ((*both)["tasks"].size(), 2U);
  EXPECT_EQ((*both)["tasks"][1]["task"], child);

  // Three ways to name nothing that was delegated: the calling task itself, a text where a list
  // belongs, and a list whose element is no text. All get the same refusal.
  for (const Value& tasks : {Value::array({"t-lead"}), Value("x"), Value::array({1})})
    EXPECT_EQ(tools_fixture_error(c.call("agents.wait", Value{{"tasks", tasks}})),
              tools_fixture_bad("agents.wait", "name tasks you delegated from this task"));
}

// A model that delegates in every reply: every task models start under one conversation
// counts, whichever task of it starts them, until the bound stops them all.
TEST(OrchestrationTools, DelegatingInEveryReplyStopsAtTheConversationsBound) {
  ToolsCore c;
  c.spawn(spec::AgentSpec("bo").with_delegates_to({"*"}));
  c.spawn(spec::AgentSpec("cy"));
  // A task of bo that lead started: it counts, and what it starts counts under lead's root.
  c.task("t-bo", "bo", Origin::by_agent("lead", "t-lead"));
  const std::string refused =
      "tool error: this conversation has started 64 tasks through agents, the most it may; "
      "finish with what you have";
  // Starts at one because "t-bo" is already a start by an agent under this root. With the bound of
  // 64, replies 0 to 62 succeed and reply 63 is refused.
  std::size_t started = 1;
  // The 200 is only a stop for the test: if the bound failed, the loop would still end and the
  // count below would be wrong. Each objective carries its reply number, so no two requests are
  // equal.
  for (std::size_t reply = 0; reply < 200; ++reply) {
    auto out = c.call(
        "agents.delegate",
        Value{{"to", "bo"}, {"objective", "step " + std::to_string(reply)}, {"wait", false}});
    if (!out) {
      EXPECT_EQ(tools_fixture_error(out), refused);
      break;
    }
    ++started;
  }
  EXPECT_EQ(started, tools::kMaxModelStarts);
  // The call comes from another agent's task and goes to an agent not used so far, and is refused
  // all the same: the count belongs to the root task, not to the sender or the recipient.
  EXPECT_EQ(
      tools_fixture_error(c.call(
          "agents.delegate", Value{{"to", "cy"}, {"objective", "more"}, {"wait", false}}, "t-bo")),
      refused);
  // Independent turns are bounded by the same count.
  ASSERT_TRUE(c.call("agents.create", Value{{"name", "ed"}, {"role", "edits"}}));
  // Creating "ed" just before still works, as a creation starts no task; only the start itself
  // meets the bound.
  EXPECT_EQ(tools_fixture_error(c.call("agents.start", Value{{"to", "ed"}, {"objective", "o"}})),
            refused);
  // Another conversation starts afresh.
  c.task("t-other", "lead");
  // The agent is again "lead", but the task is a root of its own, so the spent count of "t-lead"
  // does not touch it.
  EXPECT_TRUE(c.call("agents.delegate", Value{{"to", "bo"}, {"objective", "o"}, {"wait", false}},
                     "t-other"));

  // The count is read from the task records, so a core that loads them again keeps the bound.
  const auto agents = c.core->agents().all();
  const auto tasks = c.core->tasks().all();
  // The children were started without waiting and may still be running. They must finish before
  // the core is dropped, so that their records are settled when they are read back below.
  c.core->waits().wait_drivers();
  c.core.reset();
  // The new core is built on the same engine, and so on the same stored records, but begins
  // without the agents and tasks of the old one; the loops below add them.
  auto again = core::Inner::make(core::CoreSettings{.engine = c.folder.engine,
                                                    .project = "p",
                                                    .driver = c.driver.driver(),
                                                    .models = c.resolver});
  ASSERT_TRUE(again) << again.error().message();
  c.core = std::move(*again);
  for (const auto& a : agents) c.core->agents().add_agent(a);
  // The list taken from the old core supplies only the ids. Each record is read back from the
  // store, so the refusal below rests on what was written and not on what the old core held in
  // memory.
  for (const auto& t : tasks) {
    auto stored = c.folder.stored(t.id);
    ASSERT_TRUE(stored) << t.id;
    c.core->tasks().add_task(*stored);
  }
  EXPECT_EQ(
      tools_fixture_error(c.call(
          "agents.delegate", Value{{"to", "cy"}, {"objective", "more"}, {"wait", false}}, "t-bo")),
      refused);
}

TEST(OrchestrationTools, EqualCreationsInFlightMakeOneAgent) {
  ToolsCore c;
  const Value ask{{"name", "ed"}, {"role", "edits"}};
  // Each slot starts as an error, so a thread that never wrote its answer would fail the check
  // below instead of passing unnoticed.
  std::vector<vok_tools::Result<Value>> answers(
      4, std::unexpected(vok_tools::AdapterError::Tool{"not run"}));
  {
    // The threads live in an inner block because a `std::jthread` joins when it is destroyed: at
    // the closing brace all answers are written and can be read without a lock. Each thread writes
    // only its own element, and the vector is not resized meanwhile.
    std::vector<std::jthread> threads;
    for (auto& answer : answers)
      threads.emplace_back([&] { answer = c.call("agents.create", ask); });
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << tools_fixture_error(answer);
    EXPECT_EQ((*answer)["agent"], "ed");
  }
  // Two agents: "lead" and the one "ed" that all four calls were answered with.
  EXPECT_EQ(c.core->agents().all().size(), 2U);
}

TEST(OrchestrationTools, TheSchemasAreWrittenForTheModelInTheirOrder) {
  ToolsCore c;
  c.spawn(spec::AgentSpec("bo").with_role("researches"));
  const auto registry = c.registry("t-lead");
  const auto start = registry.descriptor("agents.start");
  ASSERT_TRUE(start);
  // Built in the order in which the schema is to be written: type, required, properties, and
  // within the properties to, objective, context. Moving an entry here changes the text compared
  // below.
  const Value expected =
      Value{{"type", "object"},
            {"required", Value::array({"to", "objective"})},
            {"properties",
             Value{{"to", Value{{"type", "string"},
                                {"description", "the agent's name: bo; also agents you created"}}},
                   {"objective", Value{{"type", "string"},
                                       {"maxLength", 8000},
                                       {"description",
                                        "self-contained brief; returns immediately; when "
                                        "every colleague you started has finished, their "
                                        "results come back to this chat and you continue"}}},
                   {"context", Value{{"type", "string"},
                                     {"maxLength", 16000},
                                     {"description",
                                      "necessary information only; the recipient does "
                                      "not see your transcript"}}}}}};
  // The written texts are compared, not the values, so the order of the keys counts as well as
  // their content.
  EXPECT_EQ(start->input_schema->dump(), expected.dump());
  // The person's own chat turn comes back to the chat: the start ends with a short reply.
  EXPECT_TRUE(start->ends_with_short_reply);
  const auto create = registry.descriptor("agents.create");
  ASSERT_TRUE(create);
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*create->input_schema)["properties"].items()) keys.push_back(k);
  // Pins the order in which the model reads the properties, which a check for mere presence would
  // miss.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "role", "model", "reasoning", "instructions"}));
  for (const auto& d : registry.actions()) {
    if (d.adapter_name() != "agents" && d.adapter_name() != "role" && d.adapter_name() != "groups")
      continue;
    // Even the actions that create agents or start tasks are rated as observing, and none of their
    // results may be treated as lasting.
    EXPECT_EQ(d.risk, vok_core::action::RiskTier::Observe) << d.name;
    EXPECT_EQ(d.reuse, vok_core::action::Reuse::Volatile) << d.name;
    // The actions of "agents" are left out here because this test claims the short ending only for
    // `agents.start`, which it checks above.
    if (d.adapter_name() != "agents") {
      EXPECT_TRUE(d.ends_with_short_reply) << d.name;
    }
  }
}

TEST(OrchestrationTools, ADelegatedTaskGetsWhatItsParentHasLeftOfItsTokens) {
  ToolsCore c;
  c.spawn(spec::AgentSpec("bo"));
  c.task("t-budget", "lead", Origin::external(), spec::Budget{.max_tokens = 1000});
  // The spending is written straight into the record: 200 and 100 tokens make 300, so a child
  // started now may have 1000 - 300 = 700.
  ASSERT_TRUE(c.core->tasks().update_task("t-budget", [](TaskRecord& r) {
    r.usage.prompt_tokens = 200;
    r.usage.completion_tokens = 100;
  }));
  auto first = c.call("agents.delegate", Value{{"to", "bo"}, {"objective", "a"}, {"wait", false}},
                      "t-budget");
  ASSERT_TRUE(first) << tools_fixture_error(first);
  auto child = c.core->tasks().task(std::string((*first)["task"]));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->budget.max_tokens, 700U);

  c.core->waits().wait_drivers();  // the first child has ended
  // Now the child's own use is set to 650 of its 700. It must have ended first, or its driver
  // could still be writing to the same record.
  ASSERT_TRUE(c.core->tasks().update_task(std::string((*first)["task"]),
                                          [](TaskRecord& r) { r.usage.prompt_tokens = 650; }));
  // What the first child spent is gone from the parent's budget too.
  auto second = c.call("agents.delegate", Value{{"to", "bo"}, {"objective", "b"}, {"wait", false}},
                       "t-budget");
  ASSERT_TRUE(second) << tools_fixture_error(second);
  c.core->waits().wait_drivers();
  auto later = c.core->tasks().task(std::string((*second)["task"]));
  ASSERT_TRUE(later);
  // The parent's own 300 and the first child's 650 are both taken off: 1000 - 300 - 650 = 50.
  EXPECT_EQ(later->budget.max_tokens, 50U);

  // The parent's use rises to 300 + 100 = 400. With the child's 650 that is 1050, more than the
  // 1000 allowed, so the next delegation is refused outright instead of being given a budget of
  // nothing or a wrapped-around number.
  ASSERT_TRUE(
      c.core->tasks().update_task("t-budget", [](TaskRecord& r) { r.usage.prompt_tokens = 300; }));
  EXPECT_EQ(
      tools_fixture_error(c.call(
          "agents.delegate", Value{{"to", "bo"}, {"objective", "c"}, {"wait", false}}, "t-budget")),
      "tool error: this task has spent its token budget");
}

TEST(OrchestrationTools, AMessageIsKeptForTheColleaguesNextTask) {
  ToolsCore c;
  ASSERT_TRUE(c.call("agents.create", Value{{"name", "ed"}, {"role", "edits"}}));
  auto sent = c.call("agents.message", Value{{"to", "ed"}, {"text", "the draft is in"}});
  ASSERT_TRUE(sent) << tools_fixture_error(sent);
  // "ed" was created but never started, so no turn of it is there to receive the text; the answer
  // says so, and the inbox below holds it.
  EXPECT_EQ(*sent, (Value{{"to", "ed"}, {"delivered", "kept for its next task"}}));
  auto ed = c.core->agents().agent("ed");
  ASSERT_TRUE(ed);
  ASSERT_EQ(ed->inbox.size(), 1U);
  EXPECT_EQ(ed->inbox[0].text, "the draft is in");
  // An unknown recipient is reported as bad input of the action. Only the start of the message is
  // checked, so the wording after it may change.
  EXPECT_TRUE(c.call("agents.message", Value{{"to", "nobody"}, {"text", "x"}})
                  .error()
                  .message()
                  .starts_with("invalid input for `agents.message`: "));
}

TEST(OrchestrationTools, OnlyTheActionsThatMakeSenseAreOffered) {
  {
    // No creation, no contacts, no delegates: nothing at all.
    ToolsCore c({"fs.*"}, {});
    // The first list holds the tool patterns, the second the contacts. "fs.*" allows no creation
    // and there is nobody to reach, so no action of the tool would have a use.
    EXPECT_TRUE(tools_fixture_names(c.registry("t-lead"), "agents").empty());
  }
  {
    ToolsCore c({"*"}, {});
    const auto registry = c.registry("t-lead");
    // An agent that may create can start and message those it makes, even without a contact.
    // Delegating and waiting are missing, since there is nobody to delegate to.
    EXPECT_EQ(tools_fixture_names(registry, "agents"),
              (std::vector<std::string>{"agents.create", "agents.start", "agents.message",
                                        "agents.schedule", "agents.unschedule"}));
    // With no contact the list of names is empty, which leaves the bare space and semicolon in the
    // text.
    EXPECT_EQ(
        (*registry.descriptor("agents.start")->input_schema)["properties"]["to"]["description"],
        "the agent's name: ; also agents you created");
  }
  {
    // A creator-less agent that reaches a contact: the listing alone.
    ToolsCore c({"fs.*"}, {"bo"});
    c.spawn(spec::AgentSpec("bo").with_role("researches"));
    const auto registry = c.registry("t-lead");
    // The reverse of the block above: a contact brings delegating and waiting, while creating and
    // scheduling stay away because the patterns do not cover them.
    EXPECT_EQ(tools_fixture_names(registry, "agents"),
              (std::vector<std::string>{"agents.start", "agents.delegate", "agents.wait",
                                        "agents.message"}));
    // The words about created agents are gone, as this agent cannot create one.
    EXPECT_EQ(
        (*registry.descriptor("agents.message")->input_schema)["properties"]["to"]["description"],
        "the agent's name: bo");
    // The recipients of a delegation are a closed list in the schema, not just names in a
    // description.
    EXPECT_EQ((*registry.descriptor("agents.delegate")->input_schema)["properties"]["to"]["enum"],
              Value::array({"bo"}));
    for (const auto& d : registry.actions())
      if (d.adapter_name() == "agents") {
        EXPECT_EQ(d.risk, vok_core::action::RiskTier::Observe);
      }
  }
}

TEST(OrchestrationTools, ContactListingNamesTitlesThatSayMore) {
  // The list is sorted by name whatever the order given. A title is trimmed and shown in brackets,
  // but left out when it is empty or repeats the name in another case, as "ZED" does for "zed".
  EXPECT_EQ(tools::contact_list({{"zed", "ZED"}, {"bo", " Researcher "}, {"al", ""}}),
            "al, bo (Researcher), zed");
  EXPECT_EQ(tools::contact_list({}), "");
}

TEST(OrchestrationTools, TheRoleAndGroupsToolsComeOnlyWithThePersonsOwnMessage) {
  struct Case {
    bool person;
    bool external;
    bool schedule;
    std::vector<std::string> patterns;
    std::vector<std::string> adapters;
  };
  // The first three rows meet all conditions and vary only the patterns. The last three allow
  // everything but break one condition each: not from the person, started by an agent, or run by a
  // schedule. Each of these alone leaves just "agents".
  const std::vector<Case> cases{
      // A chat turn also hands its work to the background.
      {true, true, false, {"*"}, {"role", "groups", "work", "agents"}},
      {true, true, false, {"role.set"}, {"role"}},
      {true, true, false, {"groups.*"}, {"groups"}},
      {false, true, false, {"*"}, {"agents"}},
      {true, false, false, {"*"}, {"agents"}},
      {true, true, true, {"*"}, {"agents"}},
  };
  for (const Case& k : cases) {
    ToolsCore c(k.patterns);
    // The record is changed before the registry is made, because the choice of tools is read from
    // the task at that moment.
    ASSERT_TRUE(c.core->tasks().update_task("t-lead", [&](TaskRecord& r) {
      r.person = k.person;
      if (!k.external) r.origin = Origin::by_agent("lead", "t-lead");
      if (k.schedule) r.schedule = "s-1";
    }));
    std::vector<std::string> adapters;
    const vok_tools::Registry registry = c.registry("t-lead");
    // An adapter that offers no action counts as absent. The names are compared in the order of
    // the registry, so the order of the expected lists matters.
    for (const auto& a : registry.adapters())
      if (!a->actions().empty()) adapters.push_back(a->name());
    EXPECT_EQ(adapters, k.adapters)
        << ::testing::PrintToString(k.patterns) << k.person << k.external << k.schedule;
  }
}

// The chat of the turn is asked for at every call: an agent's first turn opens its
// conversation after the turn's tools are made, and a schedule set in that turn reports there.
TEST(OrchestrationTools, AScheduleReportsToTheChatTheTurnOpenedAfterItsToolsWereMade) {
  ToolsCore c;
  // Must come before the update below: made afterwards, the tools could have picked up the chat
  // when they were built, and the test would prove nothing.
  vok_tools::Registry registry = c.registry("t-lead");  // "lead" has no chat of its own yet
  ASSERT_TRUE(
      c.core->agents().update_agent("lead", [](record::AgentRecord& a) { a.session = "c-first"; }));
  const vok_tools::RunCtx ctx(c.blobs);
  // Run on the registry made before the chat existed, not on a new one, so the chat can only have
  // been found during the call.
  const auto made = registry.run("agents.schedule",
                                 Value{{"objective", "check in"}, {"at", "09:00"}, {"to", "lead"}},
                                 ctx, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(made) << made.error().message();
  const auto stored = c.core->schedule_table().get((*made->output)["schedule"].get<std::string>());
  ASSERT_TRUE(stored);
  // The chat set after the tools were made is the one stored with the schedule.
  EXPECT_EQ(stored->task.report_to, "c-first");
  EXPECT_TRUE(stored->task.reply);
}

TEST(OrchestrationTools, ACallAfterTheCoreIsGoneSaysSo) {
  // The blobs are declared outside the inner block, since the context that refers to them is used
  // after the core's fixture has been destroyed.
  ToolsFixtureBlobs blobs;
  const vok_tools::RunCtx ctx(blobs);
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters;
  {
    ToolsCore c;
    // The adapters get only a weak pointer, so they do not keep the core alive: it can end with
    // the block, and each call has to find out whether it is still there.
    const std::weak_ptr<core::Inner> weak = c.core;
    adapters = {std::make_shared<tools::AgentTools>(
                    weak, tools::AgentTurn{.agent = "lead", .task = "t-lead"}),
                std::make_shared<tools::RoleTools>(weak, "lead", "t-lead"),
                std::make_shared<tools::GroupTools>(weak, "lead", "t-lead")};
    // Lets the drivers finish before the fixture is torn down, so that none is still at work with
    // the core.
    c.core->waits().wait_drivers();
  }
  // The misspelt action gets the same answer as the real ones, which shows that the missing core
  // is noticed before the name is looked at.
  const std::vector<std::pair<std::string, Value>> calls{
      {"agents.create", Value{{"name", "a"}, {"role", "r"}}},
      {"agents.misspelt", Value::object()},
      {"role.set", Value{{"instructions", "x"}}},
      {"groups.set", Value{{"name", "Team"}, {"members", Value::array({Value{{"name", "a"}}})}}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Four calls are spread over three adapters: calls 0 and 1 go to adapter 0, call 2 to adapter
    // 1 and call 3 to adapter 2. A call added to the list would go to the last adapter, so the
    // order of the two lists must be kept in step.
    auto out = adapters[std::min<std::size_t>(i == 0 ? 0 : i - 1, 2)]->run(
        calls[i].first, calls[i].second, ctx, vok_os::sync::CancelToken::never());
    ASSERT_FALSE(out) << calls[i].first;
    EXPECT_EQ(out.error().message(), "tool error: the orchestrator is gone") << calls[i].first;
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
