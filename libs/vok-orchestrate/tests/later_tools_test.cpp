// The work later tool: offered only in an agent's chat turn, it starts one task of the same
// agent in a fresh conversation (in the chat's mode) whose answer is posted into the chat; a
// second call of the turn starts nothing; the refusals of a turn that is over, not a chat, or
// whose agent has three answers on their way.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "road_fixture.hpp"
#include "tools_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/tools/later_tools.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using record::TaskState;
using vok_tools::Value;

// Compared below against the whole "note" value the tool returns, so a change to the tool's
// wording has to be made here too.
constexpr std::string_view kLaterNote =
    "Its answer will arrive in this chat as your next message. Tell the person in one short line "
    "that you will look into it, and stop.";

// "lead"'s chat turn "t-lead" in its own conversation, whose execution mode is `mode`.
struct Later {
  ToolsCore c;
  std::string chat;

  // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return from the
  // function they stand in, which a constructor does not allow.
  explicit Later(vok_core::ExecutionMode mode = vok_core::ExecutionMode::Manual) {
    auto started = vok_runtime::session::start(*c.folder.engine, vok_core::ProjectId("p"));
    EXPECT_TRUE(started);
    // With the default argument nothing is written, and the conversation keeps the mode it was
    // started in. The change is made against the revision of the record just read.
    if (mode != vok_core::ExecutionMode::Manual) {
      EXPECT_TRUE(started->set_execution_mode(*c.folder.engine,
                                              started->record.execution_mode_revision, mode));
    }
    chat = started->record.id.str();
    // The link from agent to chat is what lets the tool post an answer: the "no chat" case below
    // takes it away again and is refused.
    EXPECT_TRUE(
        c.core->agents().update_agent("lead", [&](record::AgentRecord& a) { a.session = chat; }));
  }
  std::vector<TaskRecord> later() {
    std::vector<TaskRecord> out;
    for (TaskRecord& t : c.core->tasks().all())
      if (t.later) out.push_back(std::move(t));
    return out;
  }
};

TEST(LaterTools, AChatTurnHandsItsWorkToTheBackgroundOnce) {
  Later f(vok_core::ExecutionMode::Auto);
  EXPECT_EQ(tools_fixture_names(f.c.registry("t-lead"), "work"),
            std::vector<std::string>{"work.later"});
  // The spaces around the brief are deliberate: the task's objective below is expected without
  // them.
  auto out = f.c.call("work.later", Value{{"brief", "  find out what changed in the notes "}});
  ASSERT_TRUE(out) << tools_fixture_error(out);
  // The whole object is compared, so an added or missing field fails as well as a wrong value.
  EXPECT_EQ(*out, (Value{{"started", true}, {"already", false}, {"note", kLaterNote}}));

  const auto made = f.later();
  ASSERT_EQ(made.size(), 1U);
  const TaskRecord& t = made.front();
  EXPECT_EQ(t.owner, "lead");
  EXPECT_EQ(t.objective, "find out what changed in the notes");
  EXPECT_TRUE(t.reply);
  EXPECT_EQ(t.report_to, f.chat);
  EXPECT_EQ(t.work, "t-lead");
  // The key is made from the turn's id alone, so it is the same whatever brief the turn gives.
  EXPECT_EQ(t.handoff_key, tools::later_key("t-lead"));
  ASSERT_TRUE(t.thread);
  EXPECT_NE(*t.thread, f.chat);
  // The work's own conversation, in the agent's project and the chat's mode.
  auto thread = vok_runtime::session::open(*f.c.folder.engine, *t.thread);
  // Opening can fail, or succeed and find nothing; both layers are checked before the record is
  // read.
  ASSERT_TRUE(thread && *thread);
  EXPECT_EQ((*thread)->record.project.str(), f.c.core->agents().agent("lead")->scope);
  // Auto was chosen for this test because a new conversation left in its starting mode would not
  // match it.
  EXPECT_EQ((*thread)->record.execution_mode, vok_core::ExecutionMode::Auto);

  // The same turn again: nothing new, however the brief reads.
  auto again = f.c.call("work.later", Value{{"brief", "something else"}});
  ASSERT_TRUE(again) << tools_fixture_error(again);
  EXPECT_EQ((*again)["already"], true);
  EXPECT_EQ(f.later().size(), 1U);
}

TEST(LaterTools, TheBriefIsBounded) {
  struct Case {
    Value brief;
    bool passes;
  };
  // Blanks alone count as empty, 7 is no text, and 8000 passes where 8001 does not. The last case
  // repeats a two-byte UTF-8 letter 8000 times, 16000 bytes in all, and passes: the limit counts
  // characters, not bytes.
  const std::vector<Case> cases = {
      {"   ", false},
      {Value(), false},
      {7, false},
      {std::string(8001, 'b'), false},
      {std::string(8000, 'b'), true},
      {tools_fixture_repeat("\xC3\xA9", 8000), true},
  };
  for (const Case& k : cases) {
    // Each case needs a fresh chat turn, since a turn that has already handed work over starts
    // nothing on a second call.
    Later f;
    Value input = Value::object();
    // A null brief stands for a call without the field: the input stays an empty object.
    if (!k.brief.is_null()) input["brief"] = k.brief;
    auto out = f.c.call("work.later", input);
    if (k.passes)
      EXPECT_TRUE(out) << tools_fixture_error(out);
    else
      EXPECT_EQ(tools_fixture_error(out),
                tools_fixture_bad("work.later", "brief: 1 to 8000 characters"));
  }
}

TEST(LaterTools, RefusesWhatCannotAnswerLater) {
  struct Case {
    std::string name;
    // Spoils one condition of a turn that could otherwise hand over its work. An ASSERT that fails
    // inside it ends only this function, not the test.
    std::function<void(Later&)> before;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"over",
       [](Later& f) {
         ASSERT_TRUE(f.c.core->tasks().update_task(
             "t-lead", [](TaskRecord& r) { r.state = TaskState::Cancelled; }));
       },
       "tool error: this turn is no longer active"},
      {"no chat turn",
       [](Later& f) {
         ASSERT_TRUE(
             f.c.core->tasks().update_task("t-lead", [](TaskRecord& r) { r.person = false; }));
       },
       "tool error: only a chat turn can answer later"},
      {"no chat",
       [](Later& f) {
         ASSERT_TRUE(f.c.core->agents().update_agent(
             "lead", [](record::AgentRecord& a) { a.session.reset(); }));
       },
       "tool error: this turn has no chat"},
      {"three on their way",
       [](Later& f) {
         // Three replies owned by the same agent reach the limit, so the call under test would be
         // the fourth. They are not marked as later work, which keeps them out of the count of
         // started tasks checked after the call.
         for (int i = 0; i < 3; ++i) {
           TaskRecord t = core_task("t-reply-" + std::to_string(i));
           t.owner = "lead";
           t.reply = true;
           f.c.folder.save(t);
           ASSERT_TRUE(f.c.core->tasks().add_task(t));
         }
       },
       "tool error: 3 answers are already on their way; wait for one"},
  };
  for (const Case& k : cases) {
    Later f;
    k.before(f);
    // The tool as a chat turn's set-up makes it, whatever the turn has become since.
    tools::LaterTools tool(f.c.core, "lead", "t-lead");
    // The tool is run directly and not through the registry, which does not offer it when the turn
    // is no chat turn. Its own refusal has to hold all the same.
    const vok_tools::RunCtx ctx(f.c.blobs);
    auto out =
        tool.run("work.later", Value{{"brief", "look"}}, ctx, vok_os::sync::CancelToken::never());
    // An unexpected success is turned into a text of its own, so that it shows as a plain mismatch
    // and error() is not called on a result that holds a value.
    EXPECT_EQ(out ? std::string("(succeeded)") : out.error().message(), k.error) << k.name;
    // A refusal must also leave nothing behind: no task may have been started before the error was
    // returned.
    EXPECT_TRUE(f.later().empty()) << k.name;
  }

  // After the core is gone.
  tools::LaterTools orphan(std::weak_ptr<core::Inner>{}, "lead", "t-lead");
  // With an empty weak pointer there is no fixture to borrow the blobs from, so the context gets
  // its own.
  ToolsFixtureBlobs blobs;
  const vok_tools::RunCtx ctx(blobs);
  auto out =
      orphan.run("work.later", Value{{"brief", "look"}}, ctx, vok_os::sync::CancelToken::never());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "tool error: the orchestrator is gone");
}

TEST(LaterTools, IsOfferedOnlyInAChatTurnOfAnAgentWhoseToolsAdmitIt) {
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    bool person;
    bool offered;
  };
  // Both conditions are needed: a pattern that covers "work.later" and a turn that belongs to a
  // person. The last two cases each take away one of them.
  const std::vector<Case> cases = {
      {"every tool", {"*"}, true, true},        {"its namespace", {"work.*"}, true, true},
      {"its name", {"work.later"}, true, true}, {"other tools", {"files.*"}, true, false},
      {"not a chat turn", {"*"}, false, false},
  };
  for (const Case& k : cases) {
    ToolsCore c(k.tools);
    if (!k.person) {
      // Has to come before the registry is built, because the offer is decided from the turn as it
      // stands then.
      ASSERT_TRUE(c.core->tasks().update_task("t-lead", [](TaskRecord& r) { r.person = false; }));
    }
    EXPECT_EQ(tools_fixture_names(c.registry("t-lead"), "work").size(), k.offered ? 1U : 0U)
        << k.name;
  }
}

TEST(LaterTools, TheLaterAnswerRunsAsTheAgentAndArrivesInItsChat) {
  // The chat turn hands "dig through the notes" to the background and says so; the work, run
  // by the real task runner on the scripted model, answers; its answer is posted into the chat.
  const Value script = Value::array({
      Value{{"content", "I will look into it."}, {"when", Value{{"after_tool", true}}}},
      Value{{"content", "The notes say hello.\nNothing else is in them."},
            {"when", Value{{"words", Value::array({"dig"})}}}},
      Value{{"content", ""},
            {"tool_calls",
             Value::array({Value{{"name", "work.later"},
                                 {"arguments", Value{{"brief", "dig through the notes"}}}}})},
            {"when", Value{{"words", Value::array({"look"})}}}},
  });
  // The three scripted answers are told apart by their conditions. The one for "look" calls
  // work.later, the one after a tool call ends the chat turn, and the brief "dig through the
  // notes" has the word "dig", which picks the background work's answer.
  Road road(script.dump());
  road.run("t-chat", [](TaskRecord& t) { t.person = true; });
  // Waiting for the chat turn first ensures that the task it hands over exists when the list is
  // searched below.
  const TaskRecord chat = road.settled("t-chat");
  EXPECT_EQ(chat.state, TaskState::Done);
  EXPECT_EQ(chat.result, "I will look into it.");

  std::optional<TaskRecord> later;
  for (TaskRecord& t : road.core->tasks().all())
    if (t.later) later = std::move(t);
  ASSERT_TRUE(later);
  // The record found in the list may be of work still under way, so the result is read from the
  // settled one.
  const TaskRecord answered = road.settled(later->id);
  EXPECT_EQ(answered.owner, "writer");
  EXPECT_EQ(answered.result, "The notes say hello.\nNothing else is in them.");
  const auto writer = road.core->agents().agent("writer");
  ASSERT_TRUE(writer && writer->session);
  EXPECT_EQ(answered.report_to, writer->session);
  // The work ran in a conversation of its own; only its answer goes to the agent's chat.
  EXPECT_NE(answered.thread, writer->session);
  EXPECT_TRUE(road.core->tasks().task(answered.id)->reported);
  std::size_t posted = 0;
  // get_if gives null for events of other kinds, and the task's id leaves out posts made for other
  // tasks, such as the chat turn.
  for (const auto& e : road.events())
    if (const auto* p = std::get_if<event::kind::Posted>(&e.kind); p && p->task == answered.id) {
      ++posted;
      EXPECT_EQ(p->session, *writer->session);
    }
  // Exactly one: zero would mean a lost answer, two a person told the same thing twice.
  EXPECT_EQ(posted, 1U);
}

}  // namespace
}  // namespace vok_orchestrate::testing
