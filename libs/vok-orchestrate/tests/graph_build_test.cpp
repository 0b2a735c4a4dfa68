// The graph of a core over a real store: its nodes, edges, totals and order, the stored
// session behind a lane without a live one, the latest event's number, and the window of
// finished tasks it keeps (with the ancestors of what it shows).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "one_model_lanes.hpp"
#include "test_driver.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/graph_build.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"

namespace vok_orchestrate::graph {
namespace {

namespace json = vok_core::json;
using record::TaskState;
using testing::core_task;
using testing::DrivenCore;

// Live sessions, stored sessions and capacity as a test sets them.
class GraphLanes final : public testing::Lanes {
 public:
  // Public so that a test can fill them through its own pointer. The overrides below read them at
  // each call and return copies.
  std::vector<vok_model::session::SessionSnapshot> live;
  std::vector<vok_model::session::SessionSnapshot> stored;
  std::vector<vok_model::capacity::CapacitySnapshot> accounts;

  // Refuses every request for a model: building a graph needs only the sessions and the capacity,
  // so a test that came to ask for a model would get an error.
  Result<core::SharedModels> resolve(std::string_view, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    return std::unexpected(OrchError::not_allowed("no models here"));
  }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return accounts; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return live; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view lane) const override {
    // The whole lane name has to match, project part included; the first match wins.
    for (const auto& s : stored)
      if (s.lane == lane) return s;
    return std::nullopt;
  }
};

// The number of turns doubles as a marker: a test gives each session a different one and can then
// tell which of them the graph picked.
vok_model::session::SessionSnapshot session_of(std::string lane, std::uint32_t turns) {
  vok_model::session::SessionSnapshot s;
  s.lane = std::move(lane);
  s.turns = turns;
  return s;
}

// Puts the agent in project "p", the project the graph is built for and the first part of the lane
// names used below.
record::AgentRecord graph_agent(std::string name, std::vector<std::string> delegates = {}) {
  record::AgentRecord a;
  a.name = std::move(name);
  a.project = "p";
  a.scope = "p-" + a.name;
  a.spec = spec::AgentSpec(a.name);
  a.spec.delegates_to = std::move(delegates);
  return a;
}

record::TaskRecord graph_task(std::string id, std::uint64_t created) {
  record::TaskRecord t = core_task(std::move(id));
  t.created_ms = created;
  return t;
}

// Created, started and finished at the same moment, so sorting by creation and sorting by finish
// agree and the run time is 0 unless a test changes one of them.
record::TaskRecord finished_at(std::string id, std::uint64_t at) {
  record::TaskRecord t = graph_task(std::move(id), at);
  t.state = TaskState::Done;
  t.started_ms = at;
  t.finished_ms = at;
  return t;
}

// Turns each edge into one line, with the kind spelled as in its JSON form and a label in brackets
// only if there is one. The graph's order is kept, so comparing the lines checks the order too.
std::vector<std::string> edge_texts(const Graph& g) {
  std::vector<std::string> out;
  for (const Edge& e : g.edges)
    out.push_back(json::to_value(e.kind)->get<std::string>() + " " + e.from + " " + e.to +
                  (e.label ? " [" + *e.label + "]" : ""));
  return out;
}

std::vector<std::string> task_ids(const Graph& g) {
  std::vector<std::string> out;
  for (const TaskNode& t : g.tasks) out.push_back(t.task);
  return out;
}

TEST(GraphBuild, AnEmptyProjectHasNoNodesAndTheResolversAccounts) {
  // Shared with the core, so the test can fill it before the core is made and the core then reads
  // the same object.
  auto lanes = std::make_shared<GraphLanes>();
  vok_model::capacity::CapacitySnapshot account;
  account.account = "acct";
  account.max_concurrent = 2;
  lanes->accounts = {account};
  DrivenCore c(8, {}, lanes);
  const Graph g = build(*c.core, 1'234);
  EXPECT_EQ(g.project, "p");
  // Without a logged event the number is 0, and the time is simply the clock passed in.
  EXPECT_EQ(g.seq, 0u);
  EXPECT_EQ(g.at_ms, 1'234u);
  EXPECT_TRUE(g.agents.empty());
  EXPECT_TRUE(g.tasks.empty());
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(g.schedules.empty());
  ASSERT_EQ(g.accounts.size(), 1u);
  EXPECT_EQ(g.accounts[0].account, "acct");
  // Usage is written in full even when nothing ran: every count appears as 0, and "measured" is
  // false.
  EXPECT_EQ(*json::to_text(g.usage),
            R"({"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"model_calls":0,)"
            R"("tool_calls":0,"steps":0,"measured":false})");
  const std::string text = *json::to_text(g);
  EXPECT_EQ(text.find("tasks_left_out"), std::string::npos);  // nothing left out
}

TEST(GraphBuild, MayDelegateEdgesExpandTheStarToEveryOtherAgentInNameOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> agents;
    std::vector<std::string> edges;
  };
  // The star stands for every other agent in name order, never the agent itself, so a lone agent
  // with a star gets no edge. Expansion happens where the star stands in the list: "c" followed by
  // the star gives c, then a and c.
  const std::vector<Case> cases = {
      {{{"c", {}}, {"b", {"*"}}, {"a", {}}},
       {"may_delegate agent:b agent:a", "may_delegate agent:b agent:c"}},
      {{{"solo", {"*"}}}, {}},
      {{{"a", {}}, {"b", {"c", "*"}}, {"c", {}}},
       {"may_delegate agent:b agent:c", "may_delegate agent:b agent:a",
        "may_delegate agent:b agent:c"}},
      {{{"a", {"gone"}}}, {"may_delegate agent:a agent:gone"}},  // no endpoint is looked up
  };
  for (const Case& k : cases) {
    // A new core for each case, because a star would also expand to agents left over from the case
    // before.
    DrivenCore c;
    for (const auto& [name, delegates] : k.agents)
      ASSERT_TRUE(c.core->agents().add_agent(graph_agent(name, delegates)));
    EXPECT_EQ(edge_texts(build(*c.core, 1)), k.edges) << k.agents.front().first;
  }
}

TEST(GraphBuild, EdgesComeAgentsFirstThenTasksThenMessagesInOrder) {
  DrivenCore c;
  record::AgentRecord helper = graph_agent("helper");
  // The helper names a parent that is added only afterwards; adding an agent doesn't need its
  // parent to be there.
  helper.spec.parent = "writer";
  ASSERT_TRUE(c.core->agents().add_agent(helper));
  ASSERT_TRUE(c.core->agents().add_agent(graph_agent("writer")));
  ASSERT_TRUE(c.core->tasks().add_task(graph_task("t-1", 10)));
  record::TaskRecord child = graph_task("t-2", 20);
  child.owner = "helper";
  child.parent = "t-1";
  // t-0 is never added. Its edge is still expected, since the dependency is drawn from the list as
  // it stands and in the order of the list.
  child.after = {"t-0", "t-1"};
  child.outputs = {record::ArtifactRef{.id = "o1", .name = "out.md", .kind = "file"}};
  child.inputs = {record::ArtifactRef{.id = "i1", .name = "in.md", .kind = "file"}};
  ASSERT_TRUE(c.core->tasks().add_task(child));
  // The third value is the task a message concerns, and it becomes the edge's label. The first
  // message has none, so its edge has no label.
  c.core->live().add_message({"writer", "helper", std::nullopt, 5});
  c.core->live().add_message({"helper", "writer", "t-2", 6});
  // Direction carries meaning: a dependency runs from the waiting task to the one it needs, an
  // output from task to artifact, an input from artifact to task. The label of a delegation is the
  // owner of the child task.
  EXPECT_EQ(edge_texts(build(*c.core, 100)), (std::vector<std::string>{
                                                 "parent agent:helper agent:writer",
                                                 "owns agent:writer task:t-1",
                                                 "owns agent:helper task:t-2",
                                                 "delegated task:t-1 task:t-2 [helper]",
                                                 "depends_on task:t-2 task:t-0",
                                                 "depends_on task:t-2 task:t-1",
                                                 "produced task:t-2 art:o1 [out.md]",
                                                 "input art:i1 task:t-2 [in.md]",
                                                 "message agent:writer agent:helper",
                                                 "message agent:helper agent:writer [t-2]",
                                             }));
}

TEST(GraphBuild, TaskNodesClipResultsTimeRunsAndFilterWhatTheyWaitFor) {
  DrivenCore c;
  const std::string exact(600, 'x');
  struct Case {
    std::string id;
    std::string result;
    std::optional<std::string> shown;
  };
  // The bound is 600 characters. At 600 the result stays whole; at 601 it becomes the first 600
  // and an ellipsis. White space around a result is stripped.
  const std::vector<Case> results = {
      {"r-600", exact, exact},
      {"r-601", exact + "y", exact + "\u2026"},
      {"r-blank", "  \n done \t", "done"},
  };
  std::uint64_t created = 1;
  for (const Case& k : results) {
    record::TaskRecord t = graph_task(k.id, created++);
    t.result = k.result;
    ASSERT_TRUE(c.core->tasks().add_task(t));
  }
  // Characters, not bytes: 600 two-byte letters stay whole.
  record::TaskRecord wide = graph_task("r-umlaut", created++);
  std::string umlauts;
  // Two bytes for each letter make 1200 bytes in 600 characters. A clip that counted bytes would
  // cut this text in half.
  for (int i = 0; i < 600; ++i) umlauts += "\u00e4";
  wide.result = umlauts;
  ASSERT_TRUE(c.core->tasks().add_task(wide));

  record::TaskRecord running = graph_task("e-running", 50);
  running.state = TaskState::Running;
  running.started_ms = 1'000;
  ASSERT_TRUE(c.core->tasks().add_task(running));
  record::TaskRecord done = finished_at("e-done", 51);
  done.started_ms = 1'000;
  done.finished_ms = 1'750;
  ASSERT_TRUE(c.core->tasks().add_task(done));
  // Finishes before it starts. The times are unsigned, so a plain 1500 - 2000 would wrap round to
  // a huge number; the node must show 0.
  record::TaskRecord backwards = finished_at("e-backwards", 52);
  backwards.started_ms = 2'000;
  backwards.finished_ms = 1'500;
  ASSERT_TRUE(c.core->tasks().add_task(backwards));
  ASSERT_TRUE(c.core->tasks().add_task(graph_task("e-unstarted", 53)));
  {
    // Sets the waiting list directly in the live state. The inner block lets go of that state
    // before the graph is built from the same core.
    auto state = c.core->live().lock();
    state->tasks.at("e-running").waiting_for = {"t-9", "@answer", ""};
  }

  const Graph g = build(*c.core, 4'000);
  for (const Case& k : results) {
    const TaskNode* node = g.task(k.id);
    ASSERT_NE(node, nullptr) << k.id;
    EXPECT_EQ(node->result, k.shown) << k.id;
  }
  EXPECT_EQ(g.task("r-umlaut")->result, umlauts);
  EXPECT_EQ(g.task("e-running")->elapsed_ms, 3'000u);  // up to the clock given
  EXPECT_EQ(build(*c.core, 9'000).task("e-running")->elapsed_ms, 8'000u);
  // The same guard for a running task: with the clock at 0 and a start at 1000 the time stays at 0
  // and doesn't wrap.
  EXPECT_EQ(build(*c.core, 0).task("e-running")->elapsed_ms, 0u);  // a clock before the start
  EXPECT_EQ(g.task("e-done")->elapsed_ms, 750u);
  EXPECT_EQ(g.task("e-backwards")->elapsed_ms, 0u);
  EXPECT_EQ(g.task("e-unstarted")->elapsed_ms, 0u);
  // Of the three entries only "@answer" is filtered out. The empty one stays, so the filter must
  // not drop entries for being empty.
  EXPECT_EQ(g.task("e-running")->waiting_for, (std::vector<std::string>{"t-9", ""}));
}

TEST(GraphBuild, NodesAreSortedAndAgentsShowOnlyTheStepOfARunningTask) {
  auto lanes = std::make_shared<GraphLanes>();
  // The lane "other/alpha" has the right agent name under another project and must not be taken
  // for alpha of this one.
  lanes->live = {session_of("p/beta", 3), session_of("other/alpha", 9)};
  lanes->stored = {session_of("p/alpha", 7), session_of("p/beta", 1)};
  DrivenCore c(8, {}, lanes);
  record::AgentRecord beta = graph_agent("beta");
  beta.running = {"t-b"};
  ASSERT_TRUE(c.core->agents().add_agent(beta));
  record::AgentRecord alpha = graph_agent("alpha");
  alpha.running = {"t-a"};
  ASSERT_TRUE(c.core->agents().add_agent(alpha));
  ASSERT_TRUE(c.core->agents().add_agent(graph_agent("gamma")));
  // t-a and t-b share the creation time 5 and are added in the opposite order of their ids, so
  // only the tie rule can put t-a first.
  for (auto [id, created] : {std::pair("t-b", 5), {"t-c", 2}, {"t-a", 5}})
    ASSERT_TRUE(c.core->tasks().add_task(graph_task(id, created)));
  {
    // Beta's step belongs to t-b, which beta is running. Alpha's names t-old while alpha runs t-a,
    // so that step is stale and must not be shown.
    auto state = c.core->live().lock();
    state->agents.at("beta").step =
        record::Step{.task = "t-b", .action = "files.read", .input = {}, .since_ms = 1};
    state->agents.at("alpha").step =
        record::Step{.task = "t-old", .action = "files.read", .input = {}, .since_ms = 1};
  }
  const Graph g = build(*c.core, 10);
  std::vector<std::string> names;
  for (const AgentNode& a : g.agents) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(task_ids(g), (std::vector<std::string>{"t-c", "t-a", "t-b"}));  // ties by id

  EXPECT_FALSE(g.agents[0].step);  // its step belongs to a task it no longer runs
  ASSERT_TRUE(g.agents[1].step);
  EXPECT_EQ(g.agents[1].step->task, "t-b");
  // The live lane first; without one the stored session; without either none.
  ASSERT_TRUE(g.agents[0].session);
  // 7 is the stored session of p/alpha; 9 would mean that the lane of the other project had been
  // matched.
  EXPECT_EQ(g.agents[0].session->turns, 7u);
  ASSERT_TRUE(g.agents[1].session);
  // Beta has both kinds of session: 3 is the live one, 1 would be the stored one.
  EXPECT_EQ(g.agents[1].session->turns, 3u);
  EXPECT_FALSE(g.agents[2].session);
}

TEST(GraphBuild, SeqIsTheProjectsLatestLoggedEvent) {
  DrivenCore c;
  c.core->events().emit(event::kind::TaskQueued{"t-1", "because"});
  c.core->events().emit(event::kind::TaskQueued{"t-1", "again"});
  const auto logged = *c.core->events().events_after(0, 10);
  ASSERT_EQ(logged.size(), 2u);
  // Compared with the log instead of a fixed number, so the test doesn't depend on how events are
  // numbered.
  EXPECT_EQ(build(*c.core, 1).seq, logged.back().seq);
}

TEST(GraphBuild, KeepsTheNewestFinishedTasksTheOpenOnesAndTheirAncestors) {
  DrivenCore c;
  // An old finished root whose open child still runs, then more finished tasks than shown.
  ASSERT_TRUE(c.core->tasks().add_task(finished_at("old-root", 1)));
  record::TaskRecord open = graph_task("open-child", 2);
  // This link is what brings the root back: at time 1 it is older than every other finished task
  // and would fall outside the window by itself.
  open.parent = "old-root";
  open.state = TaskState::Running;
  open.usage.prompt_tokens = 5;
  ASSERT_TRUE(c.core->tasks().add_task(open));
  const std::size_t extra = 5;
  // Five more than the window holds, each with its own time, so f-1000 to f-1004 are the ones that
  // must be left out. Each uses one token, which lets the total show whether those five were still
  // counted.
  for (std::size_t i = 0; i < kFinishedTasks + extra; ++i) {
    record::TaskRecord t = finished_at("f-" + std::to_string(1000 + i), 10 + i);
    t.usage.prompt_tokens = 1;
    ASSERT_TRUE(c.core->tasks().add_task(t));
  }
  const Graph g = build(*c.core, 10'000);
  // The two extra nodes are the open child and its old root. Neither takes a place in the window
  // of finished tasks, and the root doesn't count as left out.
  ASSERT_EQ(g.tasks.size(), kFinishedTasks + 2);
  EXPECT_EQ(g.tasks_left_out, extra);
  EXPECT_EQ(g.tasks[0].task, "old-root");  // kept above its open child
  EXPECT_EQ(g.tasks[1].task, "open-child");
  EXPECT_EQ(g.tasks[2].task, "f-" + std::to_string(1000 + extra));  // the oldest shown
  EXPECT_EQ(g.tasks.back().task, "f-" + std::to_string(1000 + kFinishedTasks + extra - 1));
  // The totals still count every task.
  EXPECT_EQ(g.usage.prompt_tokens, 5 + kFinishedTasks + extra);
  // The count appears in the JSON here because it isn't zero; the empty graph above leaves the key
  // out.
  EXPECT_NE(json::to_text(g)->find(R"("tasks_left_out":5)"), std::string::npos);
}

TEST(GraphBuild, ShowsTheNewestMessagesOnly) {
  DrivenCore c;
  for (std::size_t i = 0; i < kMessages + 3; ++i)
    c.core->live().add_message({"a", "b", "t-" + std::to_string(i), i});
  const Graph g = build(*c.core, 1);
  // No agent or task was added, so the edges are messages alone and their number is exactly the
  // limit. The names "a" and "b" need no agent behind them.
  ASSERT_EQ(g.edges.size(), kMessages);
  // Three messages too many push out t-0, t-1 and t-2. The rest keep the order in which they came,
  // oldest first.
  EXPECT_EQ(g.edges.front().label, "t-3");
  EXPECT_EQ(g.edges.back().label, "t-" + std::to_string(kMessages + 2));
}

TEST(GraphBuild, TheNodeOfOneTaskIsFoundWhateverItsAge) {
  DrivenCore c;
  // One more than the window holds, so exactly the oldest, f-1000, falls out of the graph.
  for (std::size_t i = 0; i < kFinishedTasks + 1; ++i)
    ASSERT_TRUE(c.core->tasks().add_task(finished_at("f-" + std::to_string(1000 + i), 10 + i)));
  EXPECT_FALSE(build(*c.core, 1).task("f-1000"));
  // Asking for a single task bypasses the window, so the task that the graph has just failed to
  // find still gets its node. An id without a task gives nothing.
  const auto node = task_node(*c.core, "f-1000", 1);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, "task:f-1000");
  EXPECT_FALSE(task_node(*c.core, "f-none", 1));
}

}  // namespace
}  // namespace vok_orchestrate::graph
