// The task runner (see runner.hpp).
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/core/worker_turn.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/driver.hpp"
#include "vok_orchestrate/drive/settlement.hpp"
#include "vok_orchestrate/drive/task_turn.hpp"
#include "vok_orchestrate/general/execute.hpp"
#include "vok_orchestrate/general/results.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace {

constexpr std::string_view kRunnerTarget = "vok_orchestrate::orchestrator";
constexpr std::string_view kRunnerWorkerKind = "orch_worker";
constexpr std::size_t kRunnerIdMost = 128;

// Whether `task` may name a folder: not empty, at most 128 ASCII letters, digits and "-".
bool runner_id_ok(std::string_view task) {
  if (task.empty() || task.size() > kRunnerIdMost) return false;
  for (const char c : task) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Removes the task's work folder (see runner.hpp); false when nothing was removed.
bool runner_remove_folder(const std::filesystem::path& root, std::string_view task) {
  if (!runner_id_ok(task)) return false;
  std::error_code ec;
  // The work folder itself must be a real folder of the store, not a link to elsewhere.
  const std::filesystem::path work = root / "work";
  if (std::filesystem::is_symlink(work, ec) || !std::filesystem::is_directory(work, ec))
    return false;
  const std::filesystem::path folder = work / std::string(task);
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  // A link is removed itself; what it points to is left alone.
  if (std::filesystem::is_symlink(status)) return std::filesystem::remove(folder, ec) && !ec;
  const auto canonical_work = std::filesystem::canonical(work, ec);
  if (ec) return false;
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec || canonical.parent_path() != canonical_work) return false;
  // remove_all removes the links inside without following them.
  const auto count = std::filesystem::remove_all(canonical, ec);
  return !ec && count > 0;
}

// What an external program left for the task: its run record and its work folder.
void runner_leftovers(Inner& core, const std::string& task) {
  const auto& store = core.store();
  if (auto removed = store.records().remove(kRunnerWorkerKind, task); !removed)
    vok_os::log::warn(
        kRunnerTarget,
        fmt::format("could not remove the program's run: {}", removed.error().message()),
        {{"task", task}});
  (void)runner_remove_folder(store.root(), task);
}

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
    // What an external program wrote is recorded before its run's leftovers go.
    record_work(*core, task);
    runner_leftovers(*core, task);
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
