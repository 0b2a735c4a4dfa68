// The graph of one core's project; see build.hpp.
#include "vok_orchestrate/core/graph_build.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::graph {

namespace {

// Edges refer to nodes by these prefixed texts, so an agent and a task with the same name stay
// apart. The prefixes must match the ids that the nodes themselves carry.
std::string agent_id(std::string_view name) {
  return "agent:" + std::string(name);
}
std::string task_id(std::string_view task) {
  return "task:" + std::string(task);
}

// Derives the edges from fields of the nodes, so both lists in `g` must be complete and in their
// final order first. An edge's target is named from the field alone and is not checked against the
// nodes: a parent task left out of the graph still gets its edge.
void add_edges(Graph& g, const std::vector<MessageEdge>& messages) {
  for (const AgentNode& a : g.agents) {
    if (a.parent) g.edges.push_back({EdgeKind::Parent, a.id, agent_id(*a.parent), std::nullopt});
    for (const std::string& d : a.delegates_to) {
      if (d != "*") {
        g.edges.push_back({EdgeKind::MayDelegate, a.id, agent_id(d), std::nullopt});
        continue;
      }
      // The wildcard is spread over the agents in this graph, leaving out the agent itself. With
      // agents a, b and c, a `*` on a gives a to b and a to c.
      for (const AgentNode& b : g.agents)
        if (b.name != a.name) g.edges.push_back({EdgeKind::MayDelegate, a.id, b.id, std::nullopt});
    }
  }
  for (const TaskNode& t : g.tasks) {
    g.edges.push_back({EdgeKind::Owns, agent_id(t.owner), t.id, std::nullopt});
    // Runs from the delegating task to the new one and is labelled with the agent that received
    // it.
    if (t.parent) g.edges.push_back({EdgeKind::Delegated, task_id(*t.parent), t.id, t.owner});
    // Points from the later task to the one it waits for, against the order in which they run.
    for (const std::string& a : t.after)
      g.edges.push_back({EdgeKind::DependsOn, t.id, task_id(a), std::nullopt});
    for (const record::ArtifactRef& o : t.outputs)
      g.edges.push_back({EdgeKind::Produced, t.id, "art:" + o.id, o.name});
    // Inputs run from artifact to task and outputs from task to artifact, so an artifact passed on
    // links its producer to its consumer through one shared id.
    for (const record::ArtifactRef& i : t.inputs)
      g.edges.push_back({EdgeKind::Input, "art:" + i.id, t.id, i.name});
  }
  for (const MessageEdge& m : messages)
    g.edges.push_back({EdgeKind::Message, agent_id(m.from), agent_id(m.to), m.task});
}

}  // namespace

// Gathers what the models know, then the live state, then the stored sessions, and sorts the nodes
// before the edges are made. `now_ms` is used for the picture and for `at_ms`, so both speak of
// the same moment.
Graph build(const core::Inner& core, std::uint64_t now_ms) {
  Graph g;
  g.project = core.project();
  g.usage.measured = false;
  // May be null, in which case the graph has no accounts and no sessions from the models.
  const core::ModelResolver* models = core.agents().models().get();
  std::vector<vok_model::session::SessionSnapshot> lanes;
  if (models) {
    lanes = models->sessions();
    g.accounts = models->capacity();
  }
  // Read before the picture is taken, so the picture can already show changes later than `seq`. If
  // the read fails or there is no event yet, `seq` keeps its initial value.
  if (auto seq = core.store().records().last_event(event::stream_of(core.project()));
      seq && *seq > 0)
    g.seq = static_cast<std::uint64_t>(*seq);

  // The agents, the tasks, the message edges and the schedules from one section of the state.
  core::LiveTable::Picture picture =
      core.live().picture(g.project, lanes, now_ms, kFinishedTasks, kMessages);
  g.agents = std::move(picture.agents);
  g.tasks = std::move(picture.tasks);
  g.usage = picture.usage;
  g.tasks_left_out = picture.tasks_left_out;
  const std::vector<MessageEdge> messages = std::move(picture.messages);

  // The stored sessions of the agents without a live one: read outside the state lock.
  if (models)
    for (AgentNode& a : g.agents)
      if (!a.session) a.session = models->stored_session(g.project + "/" + a.name);

  // Has to come before `add_edges`, which walks these lists, so that the same state gives the
  // edges in the same order too.
  std::ranges::stable_sort(g.agents, {}, &AgentNode::name);
  // Tasks created in the same millisecond are ordered by their id.
  std::ranges::stable_sort(g.tasks, [](const TaskNode& a, const TaskNode& b) {
    return std::tie(a.created_ms, a.task) < std::tie(b.created_ms, b.task);
  });
  add_edges(g, messages);
  // The schedules: without a next run first, then by next run; ties by creation.
  std::vector<schedule::ScheduleRecord> schedules = std::move(picture.schedules);
  // False sorts before true, which puts the schedules without a next run in front: (false, 0, 50)
  // comes before (true, 10, 5).
  std::ranges::stable_sort(schedules, {}, [](const schedule::ScheduleRecord& r) {
    return std::tuple(r.next_ms.has_value(), r.next_ms.value_or(0), r.created_ms);
  });
  // A schedule that cannot be turned into a value is left out, and the rest of the graph is still
  // returned.
  for (const schedule::ScheduleRecord& r : schedules)
    if (auto value = vok_core::json::to_value(r)) g.schedules.push_back(std::move(*value));
  g.at_ms = now_ms;
  return g;
}

Graph build(const core::Inner& core) {
  return build(core, record::now_ms());
}

std::optional<TaskNode> task_node(const core::Inner& core, std::string_view task,
                                  std::uint64_t now_ms) {
  return core.live().task_node(task, now_ms);
}

}  // namespace vok_orchestrate::graph
