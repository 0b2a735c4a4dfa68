// graph::build: the Graph snapshot of one core's project, read from the core's runtime state,
// its model resolver, its event log and the clock. It changes nothing and stores nothing.
//
// What it holds: every agent; every open task; the newest `kFinishedTasks` finished tasks
// (by finish time) and the ancestors of every task it holds, so that a tree is never cut
// above a task shown; the newest `kMessages` messages. Older finished tasks are counted in
// `Graph::tasks_left_out`; the usage totals still add up every task of the project.
//
// The state mutex is held for one short section: a pass over the agent and task tables that
// copies the agents, the open tasks and the window of finished ones, and adds up the usage.
// The model resolver's live reads and the event log come before it, the stored sessions, the
// sorting and the edges after it. Because `seq` is read first, the nodes may already show
// the effect of events logged after it.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vok_orchestrate/graph/graph.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::graph {

// How many finished tasks (done, failed, cancelled) a snapshot shows, the newest first kept:
// a short list, so that /agents and the page's view of the team cost the same on a board of a
// thousand finished tasks as on one of ten (each node shown is most of what a snapshot costs).
inline constexpr std::size_t kFinishedTasks = 20;
// How many messages between agents a snapshot shows as edges, the newest kept.
inline constexpr std::size_t kMessages = 1000;

// The snapshot at `now_ms` (milliseconds since the Unix epoch; the running tasks' elapsed
// times and `at_ms` are read from it).
Graph build(const core::Inner& core, std::uint64_t now_ms);
// The same at the current time (0 when the clock reads before the Unix epoch).
Graph build(const core::Inner& core);
// The node of one task of the core, whatever its age; none for a task it does not have.
std::optional<TaskNode> task_node(const core::Inner& core, std::string_view task,
                                  std::uint64_t now_ms);

}  // namespace vok_orchestrate::graph
