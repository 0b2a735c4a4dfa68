// Forgetting the old runs of a schedule (see prune.hpp).
#include "vok_orchestrate/scheduling/prune.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"

namespace vok_orchestrate::scheduling {

namespace {

// Whether `task` is a run of the schedule `id` that may be forgotten. `named` is the board item
// the schedule's task names ("" when it names none); none when the schedule is not in the
// table, so that no run of a board item goes.
bool forgettable_run(const record::TaskRecord& task, std::string_view id,
                     const std::optional<std::string>& named) {
  if (task.schedule != id || !record::is_finished(task.state)) return false;
  if (!task.children.empty() || task.handoff_key) return false;
  return !task.item || (named && task.item != named);
}

}  // namespace

void prune_runs(core::Inner& core, std::string_view id) {
  std::optional<std::string> named;
  if (const auto schedule = core.schedule_table().get(id); schedule)
    named = schedule->task.item.value_or(std::string());
  std::vector<std::pair<std::uint64_t, std::string>> runs;
  core.live().each_task([&](const record::TaskRecord& t) {
    if (forgettable_run(t, id, named)) runs.emplace_back(t.created_ms, t.id);
  });
  if (runs.size() <= kKeptRuns) return;
  std::ranges::stable_sort(runs, [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptRuns; i < runs.size(); ++i)
    core.tasks().forget(runs[i].second,
                        [&](const record::TaskRecord& t) { return forgettable_run(t, id, named); });
}

}  // namespace vok_orchestrate::scheduling
