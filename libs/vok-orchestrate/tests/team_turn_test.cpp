// Models running the team through the real task runner on scripted models: the person's own
// message makes a group with shared rules, sets the agent's role, creates a colleague, writes
// to a member and puts work on the board, all in one turn; the records, events, mail and rules
// that follow reach the members' later turns and no agent outside the group's project. And a
// model that delegates in every reply stops at its conversation's bound.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "test_driver.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/run_attempt.hpp"
#include "vok_orchestrate/group/records.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/tools/colleagues.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using record::TaskState;

// The person asks for a team; the model does all of it, one call a reply, then answers.
constexpr const char* kTeamLeadScript = R"([
  {"tool_calls": [{"name": "groups.set", "arguments": {
     "name": "Writers",
     "rules": ["Cite every source with its page."],
     "members": [{"name": "lead"},
                 {"name": "Ed", "role": "edits drafts", "personality": "Calm and exact."}]}}]},
  {"tool_calls": [{"name": "role.set", "arguments": {"instructions": "You lead the writers."}}]},
  {"tool_calls": [{"name": "agents.create", "arguments": {
     "name": "bo", "role": "researches", "instructions": "Find primary sources."}}]},
  {"tool_calls": [{"name": "agents.message", "arguments": {
     "to": "ed", "text": "The outline is in the shared folder."}}]},
  {"tool_calls": [{"name": "board.add", "arguments": {
     "board": "Ship the guide", "items": [{"title": "Draft the guide", "owner": "ed"}]}}]},
  {"content": "The writers are lead and ed, who edits.\nBo researches; the draft is on the board."},
  {"content": "The next message is answered.\nNothing else is needed."}
])";

constexpr const char* kTeamRule = "Cite every source with its page.";

// Everything a model call was given: its system prompt and its messages.
std::string team_turn_given(const TeamModel::Call& call) {
  return call.system + "\n" + call.messages;
}

std::vector<std::string> team_turn_types(const std::vector<event::OrchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

bool team_turn_names_set(const record::TaskRecord& t, const std::string& set) {
  return std::ranges::any_of(t.rules, [&](const auto& r) { return r.set == set; });
}

TEST(TeamTurn, ThePersonsMessageMakesAGroupARoleAColleagueAMailAndBoardWorkInOneTurn) {
  vok_test::TempDir dir;
  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  auto lanes = std::make_shared<TeamLanes>();
  auto lead_model = lanes->give("lead", kTeamLeadScript);
  lanes->give("ed", R"([{"content": "The draft is edited.\nEvery source cites its page."}])");
  lanes->give("bo", R"([{"content": "Three sources are found.\nAll are primary."}])");
  core::Handle core = team_core(store, "p", lanes);
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->agents().spawn_record(team_agent("lead"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt));
  auto feed = core->events().subscribe();

  const std::string turn = team_message(*core, "lead", "Make me a team of writers: you and Ed.");
  const record::TaskRecord done = team_settled(*core, turn);
  ASSERT_EQ(done.state, TaskState::Done) << done.error.value_or("");
  EXPECT_EQ(done.result,
            "The writers are lead and ed, who edits.\nBo researches; the draft is on the board.");
  std::vector<std::string> actions;
  for (const auto& c : done.tool_calls) {
    actions.push_back(c.action);
    EXPECT_EQ(c.ok, true) << c.action << ": " << c.summary;
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"groups.set", "role.set", "agents.create",
                                               "agents.message", "board.add"}));

  // The group: its record, its rule set and the members' group lists.
  const std::string id = group::group_id("p", "Writers");
  const auto stored = store->records().get(group::kGroupKind, id);
  ASSERT_TRUE(stored && *stored);
  const auto writers = json::from_value<group::Group>(**stored);
  ASSERT_TRUE(writers);
  EXPECT_EQ(writers->name, "Writers");
  EXPECT_EQ(writers->members, (std::vector<group::Member>{{"p", "lead"}, {"p", "ed"}}));
  EXPECT_TRUE(next_event<event::kind::Group>(
      feed, [&](const event::kind::Group& g) { return g.group == id; }));
  const vok_runtime::rules::RuleBook book(store);
  const auto rules = book.get(group::rule_set_name(id), std::nullopt);
  ASSERT_TRUE(rules && *rules);
  ASSERT_EQ((*rules)->rules.size(), 1U);
  EXPECT_EQ((*rules)->rules[0].text, kTeamRule);

  // The agents: ed made by the group, bo by agents.create, lead in the group with its role.
  const auto ed = core->agents().agent("ed");
  const auto bo = core->agents().agent("bo");
  const auto lead = core->agents().agent("lead");
  ASSERT_TRUE(ed && bo && lead);
  EXPECT_EQ(ed->spec.groups, std::vector<std::string>{id});
  EXPECT_EQ(ed->spec.role, "edits drafts");
  EXPECT_EQ(ed->spec.standing, "Calm and exact.");
  EXPECT_EQ(ed->creation_request, group::creation_mark(id));
  EXPECT_FALSE(ed->spec.allow_mutate);
  EXPECT_EQ(bo->spec.role, "researches");
  EXPECT_TRUE(bo->spec.groups.empty());
  EXPECT_EQ(bo->creation_request,
            tools::colleague_key("lead", turn, "bo", "researches", "Find primary sources.", {}));
  EXPECT_EQ(lead->spec.groups, std::vector<std::string>{id});
  EXPECT_EQ(lead->spec.standing, "You lead the writers.");
  const auto saved = record::load_agents(*store, "p");
  ASSERT_TRUE(saved);
  for (const std::string name : {"ed", "bo", "lead"})
    EXPECT_TRUE(std::ranges::any_of(saved->records, [&](const auto& a) {
      return a.name == name && a.spec == core->agents().agent(name)->spec;
    })) << name;

  // The colleague's mail waits for its next task.
  ASSERT_EQ(ed->inbox.size(), 1U);
  EXPECT_EQ(ed->inbox[0].from, "lead");
  EXPECT_EQ(ed->inbox[0].text, "The outline is in the shared folder.");

  // The board work, written by the chat's hand.
  const auto boards = board::boards(*core);
  ASSERT_EQ(boards.size(), 1U);
  EXPECT_EQ(boards[0].goal, "Ship the guide");
  const auto items = board::board_items(*core);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].title, "Draft the guide");
  EXPECT_EQ(items[0].owner, "ed");
  EXPECT_EQ(items[0].board, boards[0].id);

  // The events, as logged.
  const auto events = core->events().events_after(0, 10'000);
  ASSERT_TRUE(events);
  const auto types = team_turn_types(*events);
  for (const char* type :
       {"task_started", "agent_spawned", "message", "board", "work", "task_finished"})
    EXPECT_NE(std::ranges::find(types, type), types.end()) << type;
  std::vector<std::string> spawned;
  for (const auto& e : *events) {
    if (const auto* s = std::get_if<event::kind::AgentSpawned>(&e.kind); s && s->parent == "lead")
      spawned.push_back(s->agent);
    if (const auto* m = std::get_if<event::kind::Message>(&e.kind)) {
      EXPECT_EQ(m->from, "lead");
      EXPECT_EQ(m->to, "ed");
      EXPECT_EQ(m->task, turn);
      EXPECT_FALSE(m->delivered);
    }
    if (const auto* w = std::get_if<event::kind::Work>(&e.kind)) {
      EXPECT_EQ(w->by, "chat");
    }
    if (const auto* b = std::get_if<event::kind::Board>(&e.kind)) {
      EXPECT_EQ(b->by, "chat");
    }
  }
  EXPECT_NE(std::ranges::find(spawned, "ed"), spawned.end());
  EXPECT_NE(std::ranges::find(spawned, "bo"), spawned.end());

  // The group's rules reach the members' later turns: ed's, with the mail, and lead's next
  // message, which also carries the standing role; bo is in no group and gets none.
  const std::string set = group::rule_set_name(id);
  const record::TaskRecord ed_turn = team_settled(*core, team_message(*core, "ed", "Edit it."));
  EXPECT_EQ(ed_turn.state, TaskState::Done);
  EXPECT_TRUE(team_turn_names_set(ed_turn, set));
  const auto ed_calls = lanes->model("ed")->calls();
  ASSERT_EQ(ed_calls.size(), 1U);
  EXPECT_NE(team_turn_given(ed_calls[0]).find(kTeamRule), std::string::npos);
  EXPECT_NE(ed_calls[0].messages.find("The outline is in the shared folder."), std::string::npos);
  EXPECT_TRUE(core->agents().agent("ed")->inbox.empty());

  const auto lead_before = lead_model->calls().size();
  const record::TaskRecord next = team_settled(*core, team_message(*core, "lead", "Go on."));
  EXPECT_EQ(next.result, "The next message is answered.\nNothing else is needed.");
  EXPECT_TRUE(team_turn_names_set(next, set));
  const auto lead_calls = lead_model->calls();
  ASSERT_EQ(lead_calls.size(), lead_before + 1);
  EXPECT_NE(team_turn_given(lead_calls.back()).find(kTeamRule), std::string::npos);
  EXPECT_NE(team_turn_given(lead_calls.back()).find("You lead the writers."), std::string::npos);
  // The turn that made the group started before it: it kept the prompt it began with.
  EXPECT_EQ(team_turn_given(lead_calls.front()).find(kTeamRule), std::string::npos);

  const record::TaskRecord bo_turn = team_settled(*core, team_message(*core, "bo", "Look."));
  EXPECT_FALSE(team_turn_names_set(bo_turn, set));
  EXPECT_EQ(team_turn_given(lanes->model("bo")->calls().at(0)).find(kTeamRule), std::string::npos);

  // An agent of another project that lists the group's id follows its rules too.
  auto other_lanes = std::make_shared<TeamLanes>();
  other_lanes->give("ed", R"([{"content": "The other draft is edited.\nIt has no group."}])");
  core::Handle other = team_core(store, "q", other_lanes);
  ASSERT_TRUE(other);
  spec::AgentSpec stranger = team_agent("ed");
  stranger.groups = {id};
  ASSERT_TRUE(other->agents().spawn_record(stranger, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt));
  const record::TaskRecord far = team_settled(*other, team_message(*other, "ed", "Edit it."));
  EXPECT_EQ(far.result, "The other draft is edited.\nIt has no group.");
  EXPECT_TRUE(team_turn_names_set(far, set));
  ASSERT_EQ(other_lanes->model("ed")->calls().size(), 1U);
  EXPECT_NE(team_turn_given(other_lanes->model("ed")->calls()[0]).find(kTeamRule),
            std::string::npos);
}

// A model that delegates twice in every reply, without waiting: the conversation's bound
// refuses the 65th task with its message, and the turn ends at its step limit instead of
// starting work for ever.
TEST(TeamTurn, AModelThatDelegatesInEveryReplyStopsAtTheConversationsBound) {
  std::string script = "[";
  for (std::size_t reply = 0; reply < 60; ++reply) {
    script += R"({"tool_calls": [)";
    for (std::size_t k = 0; k < 2; ++k) {
      if (k > 0) script += ",";
      script += R"({"name": "agents.delegate", "arguments": {"to": "bo", "wait": false, )"
                R"("objective": "part )" +
                std::to_string(reply * 2 + k) + R"("}})";
    }
    script += "]},";
  }
  script += R"({"content": "never reached"}])";
  std::string answers = "[";
  for (std::size_t i = 0; i < tools::kMaxModelStarts; ++i) answers += R"({"content": "done."},)";
  answers += R"({"content": "one too many"}])";

  vok_test::TempDir dir;
  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  auto lanes = std::make_shared<TeamLanes>();
  auto lead_model = lanes->give("lead", script);
  lanes->give("bo", answers);
  core::Handle core = team_core(store, "p", lanes);
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->agents().spawn_record(team_agent("lead"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt));
  ASSERT_TRUE(core->agents().spawn_record(team_agent("bo"), std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt));

  const std::string turn = team_message(*core, "lead", "Split the work as finely as you can.");
  const record::TaskRecord ended = team_settled(*core, turn);
  EXPECT_TRUE(record::is_finished(ended.state)) << json::dump(*json::to_value(ended));

  std::size_t children = 0;
  for (const auto& t : core->tasks().all()) {
    if (t.id == turn) continue;
    ++children;
    EXPECT_EQ(t.owner, "bo");
    EXPECT_EQ(t.parent, turn);
    EXPECT_EQ(t.state, TaskState::Done) << t.id;
  }
  EXPECT_EQ(children, tools::kMaxModelStarts);
  // Every reply after the bound was refused with the same words, which the model read.
  const std::string refused =
      "this conversation has started 64 tasks through agents, the most it may; finish with what "
      "you have";
  const auto refusals = std::ranges::count_if(ended.tool_calls, [&](const auto& c) {
    return c.ok == false && c.summary.find(refused) != std::string::npos;
  });
  EXPECT_GT(refusals, 0);
  const auto calls = lead_model->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().messages.find(refused), std::string::npos);
  EXPECT_LE(calls.size(), core::TurnLimits{}.max_steps + 1);
}

}  // namespace
}  // namespace vok_orchestrate::testing
