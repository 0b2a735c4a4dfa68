// The agent record: its 17 to 20 keys, the array form's bounds, the worker test, the running
// list and the order of agent lists.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/record/agent_record.hpp"

namespace vok_orchestrate::record {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;

// Pins the JSON form of an agent record in both directions, then its small operations: the program
// test, the running list, and the sorting of records and of the lines made from them. Each test
// starts from this one idle agent with fixed times, so it changes just the fields it is about and
// two fresh copies compare equal. The JSON tests write a record, check the text or value, and read
// it back; the error cases compare whole messages, so a change of wording fails here too.
AgentRecord fresh() {
  AgentRecord a;
  a.name = "writer";
  a.project = "p";
  a.scope = "p-writer";
  a.spec = spec::AgentSpec("writer");
  a.model = "m";
  a.account = "acc";
  a.created_ms = 10;
  a.updated_ms = 11;
  return a;
}

TEST(AgentRecordJson, KeysOfANewAgent) {
  const std::string text = compact(fresh());
  // The three creation fields are unset here and their keys are left out, so 20 keys become 17.
  // Other unset fields, such as current_task and session, are still written as null.
  EXPECT_EQ(vok_core::json::to_value(fresh())->size(), 17u);
  EXPECT_TRUE(text.starts_with(R"({"name":"writer","project":"p","scope":"p-writer","spec":{)"))
      << text;
  // Comparing the tail as text fixes the order of the keys as well as their values.
  EXPECT_TRUE(text.ends_with(
      R"("state":"idle","current_task":null,"running":[],"session":null,"model":"m",)"
      R"("account":"acc","usage":{"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,)"
      R"("model_calls":0,"tool_calls":0,"steps":0,"measured":true},"tasks_done":0,)"
      R"("tasks_failed":0,"last_context":null,"inbox":[],"created_ms":10,"updated_ms":11})"))
      << text;
  EXPECT_EQ(*from_json<AgentRecord>(text), fresh());

  AgentRecord made = fresh();
  made.creation_request = "req";
  made.creation_task = "t-1";
  made.creation_root = "t-0";
  made.inbox = {Mail{.from = "user", .text = "hi", .at_ms = 3}};
  made.running = {"t-2"};
  made.current_task = "t-2";
  const auto v = *vok_core::json::to_value(made);
  EXPECT_EQ(v.size(), 20u);
  // The creation request, when there is one, is written ahead of the name, so no reader may count
  // on the name being the first key.
  EXPECT_EQ(v.begin().key(), "creation_request");
  EXPECT_EQ(*from_json<AgentRecord>(compact(made)), made);
}

TEST(AgentRecordJson, DefaultsAndMessages) {
  const std::string spec = compact(spec::AgentSpec("w"));
  // Holds the keys that must be there plus an unknown one: `other` is passed over, and what is
  // absent falls back to zero or empty.
  const AgentRecord min =
      *from_json<AgentRecord>(R"({"name":"w","project":"p","scope":"s","spec":)" + spec +
                              R"(,"state":"idle","created_ms":1,"other":true})");
  EXPECT_EQ(min.updated_ms, 0u);
  EXPECT_TRUE(min.running.empty() && min.inbox.empty() && min.model.empty());
  EXPECT_EQ(min.usage, Usage{});
  EXPECT_EQ(value_error<AgentRecord>(R"({"name":"w","project":"p","scope":"s","spec":)" + spec +
                                     R"(,"state":"idle"})"),
            "missing field `created_ms`");
  EXPECT_EQ(value_error<AgentRecord>(R"({"name":"w","project":"p","scope":"s","spec":)" + spec +
                                     R"(,"state":"idle","created_ms":1,"tasks_done":-1})"),
            "invalid value: integer `-1`, expected u32");
  // In the array form an absent optional element takes its default, and the length in the message
  // is the position of the first required one. An empty array gets past creation_request at
  // position 0 and stops at the name, position 1.
  EXPECT_EQ(value_error<AgentRecord>("[]"),
            "invalid length 1, expected struct AgentRecord with 20 elements");
  // Positions 4 and 5 are the optional creation task and root, so four elements fail at the spec,
  // position 6.
  EXPECT_EQ(value_error<AgentRecord>(R"([null,"w","p","s"])"),
            "invalid length 6, expected struct AgentRecord with 20 elements");
  // With spec and state given, everything from current_task to inbox is defaulted and reading
  // stops at created_ms, position 18.
  EXPECT_EQ(value_error<AgentRecord>(R"([null,"w","p","s",null,null,)" + spec + R"(,"idle"])"),
            "invalid length 18, expected struct AgentRecord with 20 elements");
  // Nineteen elements ending with created_ms, the shortest array that reads. Its usage object
  // leaves out `measured`, which is therefore optional as well.
  const std::string array19 = R"([null,"w","p","s",null,null,)" + spec +
                              R"(,"idle",null,[],null,"","",)"
                              R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,)"
                              R"("model_calls":0,"tool_calls":0,"steps":0},0,0,null,[],1)";
  EXPECT_EQ(from_json<AgentRecord>(array19 + "]")->updated_ms, 0u);
  EXPECT_EQ(from_json<AgentRecord>(array19 + ",2]")->updated_ms, 2u);
  EXPECT_EQ(value_error<AgentRecord>(array19 + ",2,3]"),
            "invalid length 21, expected fewer elements in array");
  EXPECT_EQ(value_error<AgentRecord>("true"),
            "invalid type: boolean `true`, expected struct AgentRecord");
  // A repeated key exists only in the text, because a parsed object keeps one value for each key.
  EXPECT_EQ(text_error<AgentRecord>(R"({"name":"w","name":"v"})"), "duplicate field `name`");
}

TEST(AgentRecordOps, OnProgram) {
  struct Case {
    std::optional<std::string> model;
    bool want;
  };
  // The prefix is matched with its case and must be followed by a program name that is not empty.
  // A model after the second colon may be missing: `agent:codex:` counts, `agent::m` does not.
  const Case cases[] = {
      {std::nullopt, false},    {"agent", false},       {"agent:", false},
      {"agent::m", false},      {"agent:codex", true},  {"agent:codex:", true},
      {"agent:codex:o3", true}, {"AGENT:codex", false}, {"claude-sonnet", false},
  };
  for (const Case& c : cases) {
    AgentRecord a = fresh();
    a.spec.model = c.model;
    a.model = "agent:codex";  // the resolved model plays no part
    EXPECT_EQ(a.on_program(), c.want) << c.model.value_or("(none)");
  }
}

TEST(AgentRecordOps, StartRunningKeepsTheEarliestCurrent) {
  AgentRecord a = fresh();
  a.start_running("A");
  EXPECT_EQ(a.running, (std::vector<std::string>{"A"}));
  EXPECT_EQ(a.current_task, "A");
  a.start_running("B");
  EXPECT_EQ(a.running, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(a.current_task, "A");
  const AgentRecord before = a;
  a.start_running("A");
  // Starting a task that is already on the list changes nothing, so a repeated start cannot list
  // it twice.
  EXPECT_EQ(a, before);
}

TEST(AgentRecordOps, ListOrder) {
  std::vector<AgentRecord> agents;
  for (const auto& [name, at] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"zed", 1}, {"beta", 2}, {"b", 2}, {"Beta", 2}, {"alpha", 3}}) {
    AgentRecord a = fresh();
    a.name = name;
    a.created_ms = at;
    agents.push_back(a);
  }
  // The lines are made before the records are sorted, so each overload of sort_agents has to do
  // its own work.
  std::vector<AgentLine> lines;
  for (const auto& a : agents) lines.push_back(AgentLine::of(a));
  sort_agents(agents);
  sort_agents(lines);
  std::vector<std::string> names;
  for (const auto& a : agents) names.push_back(a.name);
  // Creation time decides first, then the name by its bytes. The three agents of time 2 come out
  // as Beta, b, beta: a capital sorts before a small letter, and a prefix before the longer name.
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "Beta", "b", "beta", "alpha"}));
  names.clear();
  for (const auto& l : lines) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "Beta", "b", "beta", "alpha"}));
}

TEST(AgentRecordOps, ALineCarriesWhatTheTeamListShows) {
  AgentRecord a = fresh();
  a.name = "ada";
  a.scope = "home/ada";
  a.spec.title = "Researcher";
  a.spec.role = "\t finds things \n";
  a.spec.parent = "boss";
  a.state = AgentState::Suspended;
  a.created_ms = 42;
  // The line is filled by position, with the role before the title. The role loses its surrounding
  // tab, blanks and line end on the way.
  EXPECT_EQ(AgentLine::of(a), (AgentLine{"ada", "finds things", "Researcher", "boss", "home/ada",
                                         AgentState::Suspended, 42}));
  a.spec.parent.reset();
  EXPECT_EQ(AgentLine::of(a).parent, std::nullopt);
}

}  // namespace
}  // namespace vok_orchestrate::record
