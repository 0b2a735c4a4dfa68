// Graph: a read-only snapshot of one project's orchestration: its agents and tasks as nodes,
// the edges between them (ownership, delegation, dependencies, permitted delegation, messages,
// artifacts produced and taken), the capacity of the model accounts, the summed usage of the
// tasks and the project's schedules. A plain owned value; nothing in it refers back to the
// orchestrator. Its nodes and edges are declared in nodes.hpp.
//
// Node ids: "agent:{name}", "task:{id}", and "art:{artifact id}" for artifacts, which appear
// only as edge ends. Every type is written as an object with its members in declaration
// order; members marked "left out" below are absent when empty, the other optionals null.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_model/capacity/limiter.hpp"
#include "vok_orchestrate/graph/nodes.hpp"
#include "vok_orchestrate/record/usage.hpp"

namespace vok_orchestrate::graph {

struct Graph {
  std::string project;
  std::uint64_t seq = 0;    // the latest event of the project's log; 0 when none
  std::uint64_t at_ms = 0;  // when the snapshot was taken
  std::vector<AgentNode> agents;
  std::vector<TaskNode> tasks;
  std::vector<Edge> edges;
  std::vector<vok_model::capacity::CapacitySnapshot> accounts;
  record::Usage usage;  // the tasks' sum; never measured
  // The project's schedules in their stored JSON form.
  std::vector<vok_core::json::BoxedValue> schedules;
  // The finished tasks older than the snapshot's window, not among `tasks` (left out when 0).
  std::uint64_t tasks_left_out = 0;

  // The first task node whose task id (not its node id) is `task`.
  const TaskNode* task(std::string_view task) const;
  // The task nodes whose parent is `task`, in graph order.
  std::vector<std::reference_wrapper<const TaskNode>> children_of(std::string_view task) const;
  // The task nodes without a parent, in graph order.
  std::vector<std::reference_wrapper<const TaskNode>> roots() const;
};
VOK_JSON_CODEC(Graph);

}  // namespace vok_orchestrate::graph
