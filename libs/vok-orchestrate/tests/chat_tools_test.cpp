// The agents tool of a chat turn: hand-offs (waiting or posted later, a board item attached,
// taking up what an interrupted turn handed off), waits, the lines a continuing turn reads, the
// lasting bound on what a chat's model starts, and agents created from a chat.
#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/shaping.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/tools/chat_tools.hpp"
#include "vok_orchestrate/tools/colleagues.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using record::TaskState;
using tools::ChatTools;
using vok_tools::Value;

// The bound is written out here as a number, while AChatThatHandsOffInEveryReplyStopsAtTheBound
// loops up to tools::kMaxModelStarts, so a change to that constant needs a change to this text.
// The tool's own hand-off and tools::delegate_within are both held to this same wording.
constexpr std::string_view kCapText =
    "this conversation has started 64 tasks through agents, the most it may; finish with what you "
    "have";

// A core with the agents "alpha" and "beta" beside "lead", and the chat's tool over it.
struct Chat {
  // Declared before the tool so that it is destroyed after it: members go in reverse order, and
  // the tool is made from this core.
  ToolsCore c;
  std::string id;
  std::shared_ptr<ChatTools> tool;

  // The session is started first because the tool is bound to its id. A constructor cannot use the
  // ASSERT macros, which return from the function, so a failed start is recorded and leaves `id`
  // empty.
  Chat() {
    auto started = vok_runtime::session::start(*c.folder.engine, vok_core::ProjectId("p"));
    EXPECT_TRUE(started);
    if (started) id = started->record.id.str();
    c.spawn(spec::AgentSpec("alpha").with_role("finds things"));
    c.spawn(spec::AgentSpec("beta").with_role("checks things"));
    // The two capability names are fixed here. The schema text checked below and the refusal of
    // unknown capabilities both list exactly "files, web".
    tool = tools::chat_tools(c.core, id, std::nullopt, [] {
             return std::vector<std::string>{"files", "web"};
           }).tool;
  }

  // Runs one action as the model of a turn would. `work` names the turn and `continuing` the
  // interrupted turns it goes on from. Calls that leave `work` out all belong to the same turn,
  // and so share one count of started tasks.
  vok_tools::Result<Value> call(const std::string& action, Value input,
                                std::optional<std::string> work = "session:chat-1/0",
                                std::vector<std::string> continuing = {}) {
    // The context is built anew for each call, so nothing carries over between calls except what
    // the core and the tool hold.
    const vok_tools::RunCtx ctx =
        vok_tools::RunCtx(c.blobs).with_work(std::move(work), std::move(continuing));
    // The token never cancels, so a waiting call has to come back through the end of its task or
    // an error of its own.
    auto out = tool->run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
    if (!out) return std::unexpected(out.error());
    return out->output;
  }
  // Finds the chat's tasks by `report_to`, so it counts hand-offs that were waited for as well as
  // those posted later, whatever their state or work.
  std::vector<TaskRecord> handed_off() {
    std::vector<TaskRecord> out;
    for (TaskRecord& t : c.core->tasks().all())
      if (t.report_to == id) out.push_back(std::move(t));
    return out;
  }
  // A hand-off an interrupted turn left under `work`, still queued.
  TaskRecord left(const std::string& task, const std::string& owner, const std::string& objective,
                  const std::string& work) {
    // The record is given its place by three fields: the owner it was handed to, the chat it
    // reports to, and the work it was made under. The last one is what a continuing turn and
    // continued() look it up by.
    TaskRecord t = core_task(task);
    t.owner = owner;
    t.objective = objective;
    t.report_to = this->id;
    t.work = work;
    // The task is both stored and added to the core's own list, but no run is started for it. It
    // stays queued until a test starts it or changes its state.
    c.folder.save(t);
    EXPECT_TRUE(c.core->tasks().add_task(t));
    return t;
  }
};

TEST(ChatTools, OffersDelegateWaitAndCreateWithTheRosterAndTheCapabilities) {
  Chat chat;
  const auto actions = chat.tool->actions();
  std::vector<std::string> names;
  for (const auto& d : actions) names.push_back(d.name);
  // The order is part of the check, since the lines below pick actions by position: 0 is the
  // hand-off and 2 is the creation of an agent.
  EXPECT_EQ(names, (std::vector<std::string>{"agents.delegate", "agents.wait", "agents.create",
                                             "agents.schedule", "agents.unschedule"}));
  // Setting a schedule from a chat asks the person; everything else only observes.
  for (const auto& d : actions)
    EXPECT_EQ(d.risk, d.name == "agents.schedule" ? vok_core::action::RiskTier::Mutate
                                                  : vok_core::action::RiskTier::Observe)
        << d.name;
  EXPECT_EQ(actions[0].summary,
            "hand a self-contained task to an agent and get its result. Do quick work yourself; "
            "hand off work that is long, can run in parallel, or fits an agent's role. " +
                tools::roster(chat.c.core->agents().lines()));
  // The comparison above builds its expected text with tools::roster itself and would follow any
  // change there. This one pins the form: name, role in parentheses, entries joined by a
  // semicolon.
  EXPECT_NE(actions[0].summary.find("alpha (finds things); beta (checks things)"),
            std::string::npos);
  const Value& delegate = (*actions[0].input_schema)["properties"];
  // The schema must not promise a limit that the call does not apply;
  // AHandOffChecksItsInputAndItsRecipient sends texts of 8001 and 16001 characters.
  EXPECT_FALSE(delegate["objective"].contains("maxLength"));
  EXPECT_FALSE(delegate["context"].contains("maxLength"));
  EXPECT_EQ((*actions[2].input_schema)["properties"]["capabilities"]["description"],
            "capabilities this role needs; omitted: all; choose: files, web");
  EXPECT_EQ(actions[2].summary,
            "create a persistent specialist with its own context; changes still need approval");

  // The roster is read at every call.
  ASSERT_TRUE(chat.c.core->agents().terminate("beta"));
  // The same tool object is asked again, so a list held since its creation would still show the
  // terminated agent.
  EXPECT_EQ(chat.tool->actions()[0].summary.find("beta"), std::string::npos);
}

// The descriptions are kept across turns (each turn has a tool of its own) while the roster
// and the capability names stay the same, and made again when either changes.
TEST(ChatTools, TheDescriptionsAreKeptUntilTheRosterOrTheCapabilitiesChange) {
  Chat chat;
  // Makes a further tool for the same core and chat, as another turn would have, with the
  // capability names as the one thing that varies.
  const auto with = [&](std::vector<std::string> names) {
    return tools::chat_tools(chat.c.core, chat.id, std::nullopt, [names] { return names; }).tool;
  };
  const vok_tools::ActionList first = chat.tool->action_list();
  EXPECT_EQ(with({"files", "web"})->action_list(), first);

  // The roster is unchanged here, so the new list can only be due to the capability names.
  const vok_tools::ActionList fewer = with({"files"})->action_list();
  EXPECT_NE(fewer, first);
  EXPECT_EQ((*(*fewer)[2].input_schema)["properties"]["capabilities"]["description"],
            "capabilities this role needs; omitted: all; choose: files");

  // Now the names stay at "files" and only the roster grows, which tests the other half of the
  // condition.
  chat.c.spawn(spec::AgentSpec("gamma").with_role("writes things"));
  const vok_tools::ActionList grown = with({"files"})->action_list();
  EXPECT_NE(grown, fewer);
  EXPECT_NE((*grown)[0].summary.find("gamma (writes things)"), std::string::npos);
  // A tool reads its capability names once: its turn sees one list of them.
  int asked = 0;
  // The counter is captured by reference and starts at zero before the tool is made, so a call of
  // the callback during creation would be counted too.
  auto counted = tools::chat_tools(chat.c.core, chat.id, std::nullopt, [&asked] {
                   ++asked;
                   return std::vector<std::string>{"files"};
                 }).tool;
  // `grown` came from another tool with the same names and roster, so this tool must arrive at an
  // equal list although its callback is a different one.
  EXPECT_EQ(counted->action_list(), grown);
  EXPECT_EQ(counted->action_list(), grown);
  EXPECT_EQ(asked, 1);
}

TEST(ChatTools, AHandOffWaitsUnlessWaitIsTheValueFalse) {
  struct Case {
    std::string name;
    Value wait;  // null: absent
    bool waits;
  };
  // Only the JSON value false turns waiting off. The text "false" is of the wrong type and leaves
  // the default in place, so that call still waits.
  const std::vector<Case> cases = {
      {"absent", Value(), true},
      {"true", true, true},
      {"the text false", "false", true},
      {"false", false, false},
  };
  for (const Case& k : cases) {
    // Each case gets a chat of its own, so the single task and the count of posts below cannot
    // come from an earlier case.
    Chat chat;
    // The recipient is found whatever the case of its name, and the context is trimmed: "Alpha"
    // becomes the owner "alpha", and the spaces around "in the attic" are gone from the record.
    Value input{{"to", "Alpha"}, {"objective", "find the notes"}, {"context", "  in the attic "}};
    // A null in the table means the key is left out altogether, not sent as null.
    if (!k.wait.is_null()) input["wait"] = k.wait;
    auto out = chat.call("agents.delegate", input);
    ASSERT_TRUE(out) << k.name << ": " << tools_fixture_error(out);
    const auto made = chat.handed_off();
    ASSERT_EQ(made.size(), 1U) << k.name;
    const TaskRecord& t = made.front();
    EXPECT_EQ(t.owner, "alpha");
    EXPECT_EQ(t.context, "in the attic");
    EXPECT_EQ(t.work, "session:chat-1/0");
    EXPECT_TRUE(t.origin.is_external());
    EXPECT_EQ((*out)["task"], t.id) << k.name;
    // A result the waiting turn took is not posted into the chat as well; one it did not wait
    // for is.
    chat.c.core->waits().wait_drivers();
    // `reported` is set in both cases, so it cannot tell a result the turn took from one that was
    // posted. The count of Posted events for this task does that. The drivers are waited for first
    // because a hand-off that was not waited for may still be running when the call returns.
    EXPECT_TRUE(chat.c.core->tasks().task(t.id)->reported) << k.name;
    std::size_t posted = 0;
    const auto events = chat.c.core->events().events_after(0, 1000);
    ASSERT_TRUE(events) << k.name;
    for (const auto& e : *events)
      if (const auto* p = std::get_if<event::kind::Posted>(&e.kind); p && p->task == t.id) ++posted;
    EXPECT_EQ(posted, k.waits ? 0U : 1U) << k.name;
    if (k.waits) {
      EXPECT_EQ((*out)["state"], "done") << k.name;
      EXPECT_EQ((*out)["result"], "ok") << k.name;
    } else {
      // The whole key list is compared, so an extra member would fail. The order is not
      // alphabetical: the output keeps its members in the order they were written.
      std::vector<std::string> keys;
      for (const auto& [key, value] : out->items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"task", "agent", "state", "result"})) << k.name;
      // The task has not been waited for, so `result` holds a notice in place of the agent's
      // answer.
      EXPECT_EQ((*out)["result"], "posted in this chat when it ends");
    }
  }
}

TEST(ChatTools, AHandOffChecksItsInputAndItsRecipient) {
  Chat chat;
  // A terminated agent can no longer be reached and is also left out of the names the error
  // offers, which is why the second case lists only alpha and lead.
  ASSERT_TRUE(chat.c.core->agents().terminate("beta"));
  struct Case {
    Value input;
    std::string detail;
  };
  // An objective of blanks counts as none. In the last case recipient and objective are both fine,
  // so the unknown item alone is enough to refuse the call.
  const std::vector<Case> cases = {
      {Value{{"to", "alpha"}, {"objective", "  "}}, "an objective is required"},
      {Value{{"to", "beta"}, {"objective", "o"}},
       "no agent you can reach is called `beta`. Agents: alpha, lead"},
      {Value{{"to", "alpha"}, {"objective", "o"}, {"item", "w-none"}}, "no board item `w-none`"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(tools_fixture_error(chat.call("agents.delegate", k.input)),
              tools_fixture_bad("agents.delegate", k.detail))
        << k.input.dump();
  // A refused call must leave no task behind, also when only the board item was wrong.
  EXPECT_TRUE(chat.handed_off().empty());

  // No length limit applies to the objective or the context.
  EXPECT_TRUE(chat.call("agents.delegate", Value{{"to", "alpha"},
                                                 {"objective", std::string(8001, 'o')},
                                                 {"context", std::string(16001, 'c')},
                                                 {"wait", false}}));
}

TEST(ChatTools, AHandOffWithABoardItemPutsTheTaskOnIt) {
  Chat chat;
  const auto board = board::add_board(*chat.c.core, "user", "Ship it", std::nullopt);
  ASSERT_TRUE(board) << board.error().message();
  // Only the board is set on the item, with neither an owner nor a task, so that both can be
  // checked after the hand-off.
  board::WorkChange on_board;
  on_board.board = board->id;
  const auto item = board::add_work(*chat.c.core, "user", "Notes", on_board);
  ASSERT_TRUE(item) << item.error().message();
  // The call does not wait, so the link to the item must already be in place when the reply comes
  // back, whether or not the task has ended.
  auto out = chat.call(
      "agents.delegate",
      Value{
          {"to", "alpha"}, {"objective", "write the notes"}, {"item", item->id}, {"wait", false}});
  ASSERT_TRUE(out) << tools_fixture_error(out);
  const auto on = board::work_item(*chat.c.core, item->id);
  ASSERT_TRUE(on);
  // The recipient becomes the owner of the item, and the item lists exactly the id that the reply
  // named.
  EXPECT_EQ(on->owner, "alpha");
  EXPECT_EQ(on->tasks, (std::vector<std::string>{(*out)["task"].get<std::string>()}));
}

TEST(ChatTools, WaitTakesTaskIdsInOrderAndRefusesAnythingElse) {
  Chat chat;
  std::vector<std::string> ids;
  // Both hand-offs return at once, so their ids are known before anything waits for them.
  for (const char* to : {"alpha", "beta"}) {
    auto out = chat.call("agents.delegate",
                         Value{{"to", to}, {"objective", "look around"}, {"wait", false}});
    ASSERT_TRUE(out) << tools_fixture_error(out);
    ids.push_back((*out)["task"].get<std::string>());
  }
  // The ids are given in reverse of the order they were made in, with a number between them.
  // [beta's, 7, alpha's] gives two results, beta's first: the number is dropped, and the order is
  // that of the request.
  auto both = chat.call("agents.wait", Value{{"tasks", Value::array({ids[1], 7, ids[0]})}});
  ASSERT_TRUE(both) << tools_fixture_error(both);
  ASSERT_EQ((*both)["tasks"].size(), 2U);
  EXPECT_EQ((*both)["tasks"][0]["task"], ids[1]);
  EXPECT_EQ((*both)["tasks"][0]["agent"], "beta");
  EXPECT_EQ((*both)["tasks"][1]["task"], ids[0]);
  EXPECT_EQ((*both)["tasks"][1]["result"], "ok");

  // A list without a single text, a bare text in place of a list, and a missing key all count as
  // naming no task and give the same error.
  for (const Value& tasks : {Value::array({7}), Value("t-1"), Value()}) {
    Value input = Value::object();
    if (!tasks.is_null()) input["tasks"] = tasks;
    EXPECT_EQ(tools_fixture_error(chat.call("agents.wait", input)),
              tools_fixture_bad("agents.wait", "name the tasks to wait for"))
        << input.dump();
  }
  // An id of the right type that no task has is a failure of the tool, not bad input, so the error
  // has another form.
  EXPECT_EQ(tools_fixture_error(chat.call("agents.wait", Value{{"tasks", Value::array({"t-x"})}})),
            "tool error: no task `t-x`");
  // However many ids it names, each is waited for in turn.
  Value many = Value::array();
  // The same id 65 times gives 65 results: repeats are not merged, and the bound of 64 on started
  // tasks does not apply to waits.
  for (std::size_t i = 0; i < 65; ++i) many.push_back(ids[0]);
  auto all = chat.call("agents.wait", Value{{"tasks", many}});
  ASSERT_TRUE(all) << tools_fixture_error(all);
  EXPECT_EQ((*all)["tasks"].size(), 65U);
  // An empty rule is refused with a list of the ways to say when.
  EXPECT_EQ(tools_fixture_error(chat.call("agents.schedule", Value::object())),
            tools_fixture_bad("agents.schedule",
                              "say when: at (HH:MM, with days or a date), every_minutes, or cron"));
  // A name that is not among the offered actions is an error of its own, without the form used for
  // bad input.
  EXPECT_EQ(tools_fixture_error(chat.call("agents.later", Value::object())),
            "unknown action: agents.later");
  // A rule key of the wrong type is refused, not read as absent (which made a daily rule of a
  // one-off date, or every day of one weekday).
  struct Wrong {
    Value input;
    const char* error;
  };
  // Each rule has one key of the wrong type and is otherwise complete. The error gives the value
  // found and the type wanted, for example a date sent as a number or a single weekday sent as a
  // text.
  const std::vector<Wrong> wrong = {
      {Value{{"at", "09:00"}, {"date", 20271015}, {"objective", "o"}},
       "invalid type: integer `20271015`, expected a string"},
      {Value{{"at", "09:00"}, {"days", "mon"}, {"objective", "o"}},
       "invalid type: string \"mon\", expected a sequence"},
      {Value{{"every_minutes", "30"}, {"objective", "o"}},
       "invalid type: string \"30\", expected u32"},
      {Value{{"at", 9}, {"objective", "o"}}, "invalid type: integer `9`, expected a string"},
  };
  for (const Wrong& w : wrong)
    EXPECT_EQ(tools_fixture_error(chat.call("agents.schedule", w.input)),
              tools_fixture_bad("agents.schedule", w.error))
        << w.input.dump();
}

TEST(ChatTools, AContinuingTurnTakesUpTheHandOffTheInterruptedTurnMade) {
  Chat chat;
  // `before` is the work the tasks were left under. Passing it as `continuing` lets a call made
  // under `now` find them.
  const std::string before = "session:chat-1/0";
  const std::string now = "session:chat-1/1";

  // Another objective: the earlier task is taken up and not waited for; nothing is submitted.
  chat.left("t-earlier", "alpha", "find the notes", before);
  // The owner matches but the objective does not. Nothing starts t-earlier in this test, so a call
  // that waited for it would never see it end; the state "queued" shows that the call came
  // straight back.
  auto other = chat.call("agents.delegate", Value{{"to", "alpha"}, {"objective", "find the map"}},
                         now, {before});
  ASSERT_TRUE(other) << tools_fixture_error(other);
  EXPECT_EQ((*other)["task"], "t-earlier");
  EXPECT_EQ((*other)["state"], "queued");
  // The text quotes the objective of the earlier task, not the one just asked for, so the model
  // can see that its new request was not submitted.
  EXPECT_EQ((*other)["taken_up"],
            "this is the hand-off made before the interruption, still under way: find the notes. "
            "Hand off again only for different work");
  EXPECT_EQ(chat.handed_off().size(), 1U);
  // Taking up moves the task to the work of the continuing turn.
  EXPECT_EQ(chat.c.core->tasks().task("t-earlier")->work, now);

  // The same objective: the call waits for that task, which an interrupted turn had started.
  chat.left("t-again", "beta", "check the notes", before);
  // This call blocks until t-again ends, so it runs on a thread of its own while the test thread
  // starts the task.
  auto waited = std::async(std::launch::async, [&] {
    return chat.call("agents.delegate", Value{{"to", "beta"}, {"objective", "check the notes"}},
                     now, {before});
  });
  // Started once the take-up moved it: a task that ended before would not be taken up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The move to the new work is the visible sign that the call has found the task. The deadline
  // turns a take-up that never happens into a failed check below in place of an endless loop.
  while (chat.c.core->tasks().task("t-again")->work != now &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(chat.c.core->tasks().task("t-again")->work, now);
  ASSERT_TRUE(chat.c.core->runs().start("t-again"));
  // Waits for the other thread, whose call returns once the run started above has ended.
  auto out = waited.get();
  ASSERT_TRUE(out) << tools_fixture_error(out);
  EXPECT_EQ((*out)["task"], "t-again");
  EXPECT_EQ((*out)["state"], "done");
  EXPECT_TRUE((*out).contains("taken_up"));
  // Two tasks were left by hand and neither call added a third.
  EXPECT_EQ(chat.handed_off().size(), 2U);
}

TEST(ChatTools, ContinuedTellsTheNextTurnWhatWasHandedOff) {
  Chat chat;
  const std::string work = "session:chat-1/0";
  // The blanks around the objective are left in the record and must be gone from the line shown.
  chat.left("t-a", "alpha", "  find the notes ", work);
  // Leaves a task and then sets its end directly on the record. No run takes place, so result and
  // error are exactly what the case gives.
  const auto finish = [&](const std::string& id, TaskState state, std::optional<std::string> result,
                          std::optional<std::string> error) {
    chat.left(id, "beta", "check " + id, work);
    ASSERT_TRUE(chat.c.core->tasks().update_task(id, [&](TaskRecord& r) {
      r.state = state;
      r.result = result;
      r.error = error;
    }));
  };
  // Longer than a line shows: of the 200 characters the first 160 are kept, followed by an
  // ellipsis.
  finish("t-b", TaskState::Done, std::string(200, 'r'), std::nullopt);
  // Done without a result, which reads "done" where a task with one reads "finished:" and its
  // text.
  finish("t-c", TaskState::Done, std::nullopt, std::nullopt);
  finish("t-d", TaskState::Failed, std::nullopt, "the model is away");
  // Made under another work, so it must not show up although it reports to the same chat.
  chat.left("t-elsewhere", "alpha", "not this turn's", "session:chat-1/5");

  const std::vector<std::string> works = {work};
  // One line for each task of the work, in the order they were left. The wording depends on the
  // state, and a queued task also says where its result will appear.
  EXPECT_EQ(
      chat.tool->continued(works),
      (std::vector<std::string>{
          "handed off to alpha (task t-a): find the notes (queued, still under way; its "
          "result is posted in this chat)",
          "handed off to beta (task t-b): check t-b (finished: " + std::string(160, 'r') + "…)",
          "handed off to beta (task t-c): check t-c (done)",
          "handed off to beta (task t-d): check t-d (failed: the model is away)",
      }));
  // The tasks are still there, but with no work to look under none of them is told.
  EXPECT_TRUE(chat.tool->continued(std::vector<std::string>{}).empty());
}

TEST(ChatTools, AChatThatHandsOffInEveryReplyStopsAtTheBound) {
  Chat chat;
  // Kept so that a hand-off made from inside one of these tasks can be tried below.
  std::string first;
  // All calls share the default work and alternate between the two agents, so the bound holds for
  // the turn and not for each agent. The first, i = 0, goes to beta, which is why beta is the one
  // that delegates further from `first` below.
  for (std::size_t i = 0; i < tools::kMaxModelStarts; ++i) {
    auto out = chat.call("agents.delegate", Value{{"to", i % 2 ? "alpha" : "beta"},
                                                  {"objective", "step " + std::to_string(i)},
                                                  {"wait", false}});
    ASSERT_TRUE(out) << i << ": " << tools_fixture_error(out);
    if (first.empty()) first = (*out)["task"].get<std::string>();
  }
  auto refused = chat.call("agents.delegate", Value{{"to", "alpha"}, {"objective", "one more"}});
  EXPECT_EQ(tools_fixture_error(refused), tools_fixture_bad("agents.delegate", kCapText));
  // The refused call added nothing: the number of tasks still equals the bound.
  EXPECT_EQ(chat.handed_off().size(), tools::kMaxModelStarts);

  // What the hand-offs start themselves counts against the same bound.
  auto deeper =
      tools::delegate_within(*chat.c.core, "beta", first, "alpha", spec::TaskSpec("go deeper"));
  // The task `first` is one of the counted ones, so an agent working on it cannot get round the
  // bound by handing off in its turn.
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), kCapText);

  // The next message of the person starts a count of its own.
  EXPECT_TRUE(chat.call("agents.delegate",
                        Value{{"to", "alpha"}, {"objective", "next"}, {"wait", false}},
                        "session:chat-1/1"));
}

TEST(ChatTools, CreateMakesASpecialistFromTheDefaultToolsThatStillAsks) {
  Chat chat;
  // The name is trimmed, lowered and hyphenated: "  Data Analyst " becomes "data-analyst". A
  // contact need not exist yet, so "someone-later" is kept, while the number among the skills is
  // dropped.
  auto out =
      chat.call("agents.create", Value{{"name", "  Data Analyst "},
                                       {"role", "analyses data"},
                                       {"instructions", "be brief"},
                                       {"contacts", Value::array({"alpha", "someone-later"})},
                                       {"skills", Value::array({"charts", 3})}});
  ASSERT_TRUE(out) << tools_fixture_error(out);
  // No capabilities were named, so the agent gets the pattern for all tools.
  EXPECT_EQ(*out, (Value{{"agent", "data-analyst"},
                         {"role", "analyses data"},
                         {"tools", Value::array({"*"})}}));
  const auto made = chat.c.core->agents().agent("data-analyst");
  ASSERT_TRUE(made);
  // Having all tools does not include leave to change things without asking.
  EXPECT_FALSE(made->spec.allow_mutate);
  EXPECT_EQ(made->spec.delegates_to, (std::vector<std::string>{"alpha", "someone-later"}));
  EXPECT_EQ(made->spec.skills, (std::vector<std::string>{"charts"}));
  EXPECT_EQ(made->spec.instructions, "be brief");
  // This tool was made without a task, so the agent records none as its origin.
  EXPECT_FALSE(made->creation_task);

  // A capability may be written as a pattern. " FILES.*.* " is trimmed, lowered and cut back to
  // "files", then stored as "files.*", the same form that the plain "web" gets.
  auto narrowed =
      chat.call("agents.create", Value{{"name", "reader"},
                                       {"role", "reads"},
                                       {"capabilities", Value::array({" FILES.*.* ", "web"})}});
  ASSERT_TRUE(narrowed) << tools_fixture_error(narrowed);
  EXPECT_EQ((*narrowed)["tools"], Value::array({"files.*", "web.*"}));
}

TEST(ChatTools, CreateRefusesWhatItCannotMake) {
  Chat chat;
  // A terminated agent keeps its name. Creating beta therefore fails as well, but without the
  // advice to hand it the task that a live alpha gets.
  ASSERT_TRUE(chat.c.core->agents().terminate("beta"));
  struct Case {
    Value input;
    std::string error;
  };
  // Names are lowered before the comparison, so "Alpha" meets `alpha`. Contacts given as null are
  // refused and not read as absent. Efforts, unlike names, are not lowered: "High" is invalid
  // where "low" is accepted further down.
  const std::vector<Case> cases = {
      {Value{{"name", "Alpha"}, {"role", "r"}},
       tools_fixture_bad("agents.create", "`alpha` exists; hand it the task with agents.delegate")},
      {Value{{"name", "beta"}, {"role", "r"}}, "tool error: agent `beta` already exists"},
      {Value{{"name", "x"}, {"role", "r"}, {"capabilities", Value::array({"shell"})}},
       tools_fixture_bad("agents.create", "no capability `shell`; one of: files, web")},
      {Value{{"name", "x"}, {"role", "r"}, {"contacts", "alpha"}},
       tools_fixture_bad("agents.create", "contacts must be a list of agent names")},
      {Value{{"name", "x"}, {"role", "r"}, {"contacts", Value()}},
       tools_fixture_bad("agents.create", "contacts must be a list of agent names")},
      {Value{{"name", "x"}, {"role", "r"}, {"contacts", Value::array({"al pha"})}},
       tools_fixture_bad("agents.create", "contacts must be valid agent names")},
      {Value{{"name", "x"}, {"role", "r"}, {"model", "m@high"}, {"reasoning", "low"}},
       "tool error: choose reasoning separately or in model, not both"},
      {Value{{"name", "x"}, {"role", "r"}, {"reasoning", "High"}},
       "tool error: invalid reasoning effort"},
      {Value{{"name", "x"}, {"role", "r"}, {"model", "missing"}},
       "tool error: that model, account or reasoning effort is unavailable"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(tools_fixture_error(chat.call("agents.create", k.input)), k.error) << k.input.dump();
  // Most cases ask for the name "x", and none of them may leave a half-made agent under it.
  EXPECT_FALSE(chat.c.core->agents().agent("x"));

  // An effort alone applies to the default model of the new agent's lane, which is closed again.
  auto effort =
      chat.call("agents.create", Value{{"name", "y"}, {"role", "r"}, {"reasoning", "low"}});
  ASSERT_TRUE(effort) << tools_fixture_error(effort);
  // The effort is joined to the model name with an "@", the same form in which a caller may give
  // both at once, as in "m@high".
  EXPECT_EQ(chat.c.core->agents().agent("y")->spec.model, "default-model@low");
  const auto closed = chat.c.resolver->closed_lanes();
  // A lane is named by project and agent. It was needed only to learn the default model and must
  // not stay open.
  EXPECT_NE(std::ranges::find(closed, "p/y"), closed.end());
}

}  // namespace
}  // namespace vok_orchestrate::testing
