// The graph snapshot's codec (its tables in graph_records.hpp) and its three look-ups.
#include "vok_orchestrate/graph/graph.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/graph/graph_records.hpp"

namespace vok_orchestrate::graph {

VOK_JSON_CODEC_FROM(ContextUse, records::kContextUse)
VOK_JSON_CODEC_FROM(AgentNode, records::kAgentNode)
VOK_JSON_CODEC_FROM(TaskNode, records::kTaskNode)
VOK_JSON_CODEC_FROM(EdgeKind, records::kEdgeKind)
VOK_JSON_CODEC_FROM(Edge, records::kEdge)
VOK_JSON_CODEC_FROM(MessageEdge, records::kMessageEdge)
VOK_JSON_CODEC_FROM(Graph, records::kGraph)

const TaskNode* Graph::task(std::string_view id) const {
  // Compares the `task` field, not the node's `id`, and returns the first match. The pointer
  // refers into `tasks`, so changing that vector can invalidate it.
  for (const TaskNode& t : tasks)
    if (t.task == id) return &t;
  return nullptr;
}

std::vector<std::reference_wrapper<const TaskNode>> Graph::children_of(std::string_view id) const {
  std::vector<std::reference_wrapper<const TaskNode>> out;
  // Direct children only, in the order of `tasks`; an unknown id gives an empty list.
  for (const TaskNode& t : tasks)
    if (t.parent && *t.parent == id) out.emplace_back(t);
  return out;
}

std::vector<std::reference_wrapper<const TaskNode>> Graph::roots() const {
  std::vector<std::reference_wrapper<const TaskNode>> out;
  // A root is a task that names no parent. One whose named parent is absent from `tasks` is not a
  // root.
  for (const TaskNode& t : tasks)
    if (!t.parent) out.emplace_back(t);
  return out;
}

}  // namespace vok_orchestrate::graph
