// The task runner (see runner.hpp).
#include "vok_orchestrate/core/runner.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "vok_orchestrate/core/driver.hpp"
#include "vok_orchestrate/core/settlement.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace {

// Drives one task to its outcome and clears away what an external program left for it. The driver
// removes the leftovers of a finished task, settles the outcome and gives the lease back last. The
// folder functions turn a task id into a path below the store's work directory, and removal goes
// ahead only when that path really lies there.
constexpr std::string_view kRunnerTarget = "vok_orchestrate::orchestrator";
constexpr std::size_t kRunnerIdMost = 128;

// What an external program left for the task: its run record and its work folder.
void runner_leftovers(Inner& core, const std::string& task) {
  const auto& store = core.store();
  if (auto removed = store.records().remove(kWorkerKind, task); !removed)
    vok_os::log::warn(
        kRunnerTarget,
        fmt::format("could not remove the program's run: {}", removed.error().message()),
        {{"task", task}});
  (void)remove_work_folder(store.root(), task);
}

}  // namespace

// Dots and slashes are refused, so an accepted id is a single path component and cannot climb out
// of the work directory.
bool work_id_ok(std::string_view task) {
  if (task.empty() || task.size() > kRunnerIdMost) return false;
  for (const char c : task) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> work_folder(const std::filesystem::path& root,
                                                              std::string_view task) {
  if (!work_id_ok(task))
    return std::unexpected(fmt::format("the task id `{}` cannot name a work folder",
                                       std::string(task.substr(0, kRunnerIdMost))));
  return root / "work" / std::string(task);
}

// False covers both nothing to remove and a removal that was refused or failed.
bool remove_work_folder(const std::filesystem::path& root, std::string_view task) {
  auto folder = work_folder(root, task);
  if (!folder) return false;
  std::error_code ec;
  // The work folder itself must be a real folder of the store, not a link to elsewhere.
  const std::filesystem::path work = root / "work";
  if (std::filesystem::is_symlink(work, ec) || !std::filesystem::is_directory(work, ec))
    return false;
  // The status of the entry itself, not of what a link points to; otherwise the link case below
  // would go unseen.
  const auto status = std::filesystem::symlink_status(*folder, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  if (std::filesystem::is_symlink(status)) {
    // A link is removed itself; what it points to is left alone.
    return std::filesystem::remove(*folder, ec) && !ec;
  }
  const auto canonical_work = std::filesystem::canonical(work, ec);
  if (ec) return false;
  const auto canonical = std::filesystem::canonical(*folder, ec);
  // The resolved folder must be a direct child of the resolved work directory before anything is
  // deleted recursively.
  if (ec || canonical.parent_path() != canonical_work) return false;
  // remove_all removes links inside without following them.
  const auto count = std::filesystem::remove_all(canonical, ec);
  return !ec && count > 0;
}

Status recover_orphan(Inner& core, std::string_view task) {
  return core.finish(task, Final{.result = std::nullopt,
                                 .error = "interrupted: the process stopped while it ran; its "
                                          "agent is gone",
                                 .state = record::TaskState::Failed});
}

void run_task(const Handle& core, const std::string& task, std::optional<ExecutionLease> lease,
              const RunnerOptions& options) {
  Final outcome = drive(*core, task, options.attempt);
  // An outcome that is not finished keeps its run record and work folder.
  if (record::is_finished(outcome.state)) runner_leftovers(*core, task);
  if (auto settled = settle(*core, task, std::move(outcome)); !settled)
    vok_os::log::error(kRunnerTarget, "could not settle the task",
                       {{"task", task}, {"error", settled.error().message()}});
  // Given back after settling, whether or not that succeeded, so the claim still stands while the
  // outcome is being stored.
  core->give_back(std::move(lease));
}

Driver task_runner(RunnerOptions options) {
  // The options are captured by value, so the driver may outlive the caller's copy.
  return [options](Handle core, std::string task, std::optional<ExecutionLease> lease) {
    run_task(core, task, std::move(lease), options);
  };
}

}  // namespace vok_orchestrate::core
