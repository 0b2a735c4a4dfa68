// The /agents command; see agents_command.hpp.
#include "agents_command.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/orchestration/graph_report.hpp"
#include "vok_interact/orchestration/task_report.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_interact::builtins::views {

Result<command::Reply> agents_command(interaction::Interaction& ix, std::string args) {
  command::Reply reply;
  const auto& orch = ix.orchestrator();
  // The external programs' catalog names the models of agents that run on one.
  const auto* workers = ix.vok().parts().workers.get();
  if (!orch) {
    reply.report.say(vok_turn::report::Tone::Muted, "This app runs a single agent.");
    return reply;
  }
  const std::string_view task = vok_core::text::trim_white_space(args);
  if (task.empty()) {
    reply.report = orchestration::graph_report_with_workers(orch->reports().graph(),
                                                            ix.views().wording(), workers);
    return reply;
  }
  // One task: its own node (also of a task too old for the overview) and its trace, read
  // from the task's own index of events whether or not the task is known; a trace that cannot
  // be read is the command's failure.
  vok_orchestrate::graph::Graph one;
  one.project = orch->project();
  if (auto node = orch->reports().task_node(task)) one.tasks.push_back(std::move(*node));
  const std::vector<vok_orchestrate::event::OrchEvent> events =
      VOK_TRY(orch->reports().task_trace(task));
  reply.report = orchestration::task_report_with_workers(one, task, events, workers);
  return reply;
}

}  // namespace vok_interact::builtins::views
