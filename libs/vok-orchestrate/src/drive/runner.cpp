// The task runner (see runner.hpp).
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/core/worker_turn.hpp"

#include <fmt/format.h>

#include <utility>

#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/driver.hpp"
#include "vok_orchestrate/drive/settlement.hpp"
#include "vok_orchestrate/drive/task_turn.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/general/results.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::core {

namespace {

constexpr std::string_view kRunnerTarget = "vok_orchestrate::orchestrator";

// The outcome a saved result of admitted work gives, without running the turn again (its
// outputs published and a turn the conversation lacks recorded); none when the task has none.
std::optional<Final> runner_restored(Inner& core, const std::string& task) {
  const auto record = core.tasks().task(task);
  if (!record || !record->submission) return std::nullopt;
  auto restored = general::restore_work_result(core, task);
  if (!restored)
    return Final{
        .result = std::nullopt,
        .error = fmt::format("could not read the retained result: {}", restored.error().message()),
        .state = record::TaskState::Failed};
  return std::move(*restored);
}

// Admitted work that an earlier attempt may have changed halfway is not run again: a changing
// call whose outcome is unknown fails the task with the check's words.
std::optional<Final> runner_refused(Inner& core, const std::string& task) {
  const auto record = core.tasks().task(task);
  if (!record || !record->submission) return std::nullopt;
  if (auto checked = general::check_work_recovery(core, task); !checked)
    return Final{.result = std::nullopt,
                 .error = checked.error().message(),
                 .state = record::TaskState::Failed};
  return std::nullopt;
}

}  // namespace

void run_task(const Handle& core, const std::string& task, std::optional<ExecutionLease> lease,
              const RunnerOptions& options) {
  std::optional<Final> restored = runner_restored(*core, task);
  if (!restored) restored = runner_refused(*core, task);
  Final outcome = restored ? std::move(*restored) : drive(*core, task, options.attempt);
  if (record::is_finished(outcome.state)) {
    // What an external program wrote is recorded; its run record and work folder go only
    // with that recording (a task without a readable snapshot keeps them).
    record_work(*core, task);
  }
  // The work's lane goes with the work, however its outcome came: restored, refused or run.
  close_submission_lane(*core, task);
  if (auto settled = settle(*core, task, std::move(outcome)); !settled)
    vok_os::log::error(kRunnerTarget, "could not settle the task",
                       {{"task", task}, {"error", settled.error().message()}});
  // A retained result is dropped once the task is settled done with it.
  if (auto dropped = general::settle_work_result(*core, task); !dropped)
    vok_os::log::error(kRunnerTarget, "could not settle the retained work result",
                       {{"task", task}, {"error", dropped.error().message()}});
  core->owners().give_back(std::move(lease));
}

Driver task_runner(RunnerOptions options) {
  return [options](Handle core, std::string task, std::optional<ExecutionLease> lease) {
    run_task(core, task, std::move(lease), options);
  };
}

}  // namespace vok_orchestrate::core
