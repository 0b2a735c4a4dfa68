// The person's overview of one orchestration graph: the tree of tasks, the agents with what
// each is doing, the capacity of the model accounts, the questions that wait for the person
// and a one-line summary (what /agents shows without an argument). `doing` says in a few
// words what an agent does now; the UI host uses it too. All of them only read the snapshot
// (and, for `doing`, the action labels; for a model on an external program, the worker
// catalog's offers) and build text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/graph/nodes.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_orchestrate::graph {
struct Graph;
}  // namespace vok_orchestrate::graph
namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker

namespace vok_interact::orchestration {

// The name to show for a model: a model on an external program ("agent:…") reads the title
// of the catalog's offer, or of the offered model, whose spec is exactly that model (the
// first in the catalog's order), else "Unavailable" (also without a catalog); any other
// model is kept.
std::string worker_name(std::string_view model,
                        const vok_orchestrate::core::worker::Workers* workers = nullptr);

// What the agent is doing now: the question it waits on, "Paused", what its task waits for,
// its current call or its task's objective; none when there is nothing to say.
std::optional<std::string> doing(const vok_orchestrate::graph::Graph& graph,
                                 const vok_orchestrate::graph::AgentNode& agent,
                                 const vok_turn::labels::Labels& labels);

// The "Agents and tasks" report of the snapshot, with the snapshot as its data; the agents'
// models are named through the worker catalog, when there is one.
vok_turn::report::Report graph_report_with_workers(
    const vok_orchestrate::graph::Graph& graph, const vok_turn::labels::Labels& labels,
    const vok_orchestrate::core::worker::Workers* workers = nullptr);

// The line that says how to answer a task's pending question:
// "/task answer {task} {question} once|session|always|deny".
std::string answer_line(std::string_view task, std::string_view question);

}  // namespace vok_interact::orchestration
