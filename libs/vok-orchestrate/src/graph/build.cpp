// The graph of one core's project; see build.hpp.
#include "vok_orchestrate/graph/build.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::graph {

namespace {

using core::TaskRt;

// The newest finished first: later finish, then later creation, then the greater id.
auto finish_key(const TaskRt* t) {
  return std::make_tuple(t->record.finished_ms.value_or(0), t->record.created_ms,
                         std::string_view(t->record.id));
}

// True when `a` is newer than `b`: a min-heap on this keeps the newest in the window.
bool newer(const TaskRt* a, const TaskRt* b) {
  return finish_key(a) > finish_key(b);
}

std::string agent_id(std::string_view name) {
  return "agent:" + std::string(name);
}
std::string task_id(std::string_view task) {
  return "task:" + std::string(task);
}

void add_edges(Graph& g, const std::vector<MessageEdge>& messages) {
  for (const AgentNode& a : g.agents) {
    if (a.parent) g.edges.push_back({EdgeKind::Parent, a.id, agent_id(*a.parent), std::nullopt});
    for (const std::string& d : a.delegates_to) {
      if (d != "*") {
        g.edges.push_back({EdgeKind::MayDelegate, a.id, agent_id(d), std::nullopt});
        continue;
      }
      for (const AgentNode& b : g.agents)
        if (b.name != a.name) g.edges.push_back({EdgeKind::MayDelegate, a.id, b.id, std::nullopt});
    }
  }
  for (const TaskNode& t : g.tasks) {
    g.edges.push_back({EdgeKind::Owns, agent_id(t.owner), t.id, std::nullopt});
    if (t.parent) g.edges.push_back({EdgeKind::Delegated, task_id(*t.parent), t.id, t.owner});
    for (const std::string& a : t.after)
      g.edges.push_back({EdgeKind::DependsOn, t.id, task_id(a), std::nullopt});
    for (const record::ArtifactRef& o : t.outputs)
      g.edges.push_back({EdgeKind::Produced, t.id, "art:" + o.id, o.name});
    for (const record::ArtifactRef& i : t.inputs)
      g.edges.push_back({EdgeKind::Input, "art:" + i.id, t.id, i.name});
  }
  for (const MessageEdge& m : messages)
    g.edges.push_back({EdgeKind::Message, agent_id(m.from), agent_id(m.to), m.task});
}

}  // namespace

Graph build(const core::Inner& core, std::uint64_t now_ms) {
  Graph g;
  g.project = core.project();
  g.usage.measured = false;
  const core::ModelResolver* models = core.models().get();
  std::vector<vok_model::session::SessionSnapshot> lanes;
  if (models) {
    lanes = models->sessions();
    g.accounts = models->capacity();
  }
  if (auto seq = core.store().records().last_event(event::stream_of(core.project()));
      seq && *seq > 0)
    g.seq = static_cast<std::uint64_t>(*seq);

  {
    const auto state = core.lock();
    g.agents.reserve(state->agents.size());
    for (const auto& [name, rt] : state->agents)
      g.agents.push_back(core::agent_node(rt, g.project, lanes, nullptr));

    // One pass: the usage of every task, the open tasks, and a heap of the newest finished.
    std::vector<const TaskRt*> kept;
    std::vector<const TaskRt*> finished;  // a min-heap on `newer`: its top is the oldest kept
    for (const auto& [id, rt] : state->tasks) {
      g.usage.add(rt.record.usage);
      if (!record::is_finished(rt.record.state)) {
        kept.push_back(&rt);
        continue;
      }
      if (finished.size() < kFinishedTasks) {
        finished.push_back(&rt);
        std::ranges::push_heap(finished, newer);
      } else if (kFinishedTasks > 0 && newer(&rt, finished.front())) {
        std::ranges::pop_heap(finished, newer);
        finished.back() = &rt;
        std::ranges::push_heap(finished, newer);
      }
    }
    kept.insert(kept.end(), finished.begin(), finished.end());
    // The ancestors of every task kept, so that no tree is cut above a task shown.
    std::unordered_set<std::string_view> in;
    for (const TaskRt* t : kept) in.insert(t->record.id);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto& parent = kept[i]->record.parent;
      if (!parent || in.contains(*parent)) continue;
      if (auto it = state->tasks.find(*parent); it != state->tasks.end()) {
        kept.push_back(&it->second);
        in.insert(it->second.record.id);
      }
    }
    g.tasks.reserve(kept.size());
    for (const TaskRt* t : kept) g.tasks.push_back(core::task_node(*t, now_ms));
    g.tasks_left_out = state->tasks.size() - kept.size();
  }
  const std::vector<MessageEdge> messages = core.messages().newest(kMessages);

  // The stored sessions of the agents without a live one: read outside the state lock.
  if (models)
    for (AgentNode& a : g.agents)
      if (!a.session) a.session = models->stored_session(g.project + "/" + a.name);

  std::ranges::stable_sort(g.agents, {}, &AgentNode::name);
  std::ranges::stable_sort(g.tasks, [](const TaskNode& a, const TaskNode& b) {
    return std::tie(a.created_ms, a.task) < std::tie(b.created_ms, b.task);
  });
  add_edges(g, messages);
  g.at_ms = now_ms;
  return g;
}

Graph build(const core::Inner& core) {
  return build(core, record::now_ms());
}

std::optional<TaskNode> task_node(const core::Inner& core, std::string_view task,
                                  std::uint64_t now_ms) {
  const auto state = core.lock();
  const auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return std::nullopt;
  return core::task_node(it->second, now_ms);
}

}  // namespace vok_orchestrate::graph
