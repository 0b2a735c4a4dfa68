// The report of one task: its settings, usage, result or error, and its trace (its
// orchestrator events worded one per row).
#pragma once

#include <string_view>
#include <vector>

#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_orchestrate::graph {
struct Graph;
}  // namespace vok_orchestrate::graph
namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker

namespace vok_interact::orchestration {

// The report of task `task` of the snapshot with its events (in log order); a task the
// snapshot does not hold gives only "no task `{task}`". Its model is named through the
// worker catalog, when there is one (`worker_name`).
vok_turn::report::Report task_report_with_workers(
    const vok_orchestrate::graph::Graph& graph, std::string_view task,
    const std::vector<vok_orchestrate::event::OrchEvent>& events,
    const vok_orchestrate::core::worker::Workers* workers = nullptr);

}  // namespace vok_interact::orchestration
