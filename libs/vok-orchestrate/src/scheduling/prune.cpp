// Forgetting the old runs of a schedule (see prune.hpp).
#include "vok_orchestrate/scheduling/prune.hpp"

#include <optional>
#include <string>
#include <vector>

#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::scheduling {

void prune_runs(core::Inner& core, std::string_view id) {
  std::optional<std::string> named;
  if (const auto schedule = core.schedule_table().get(id); schedule)
    named = schedule->task.item.value_or(std::string());
  // Copies of the schedule's prunable runs only: at most the kept ones and the few since.
  std::vector<record::TaskRecord> runs;
  core.live().each_task([&](const record::TaskRecord& t) {
    if (record::is_prunable_run(t, id, named)) runs.push_back(t);
  });
  for (const std::string& old : record::runs_to_prune(std::move(runs), id, named))
    core.tasks().forget(
        old, [&](const record::TaskRecord& t) { return record::is_prunable_run(t, id, named); });
}

}  // namespace vok_orchestrate::scheduling
