// The task runner: the core's driver (`CoreSettings::driver`). For each started task it runs
// the task driver (driver.hpp), cleans up what an external program's run left in the task's
// work folder once the task ended, settles the outcome (settlement.hpp) and gives the task's
// execution lease back.
//
// The work folder of a task is the store folder's "work" folder, then the task's id. An id is
// used in a path only when it is made of ASCII letters, digits and "-" (so never "/", "." or
// ".."), and only a folder directly below the store's work folder is ever removed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/run_attempt.hpp"

namespace vok_orchestrate::core {

// The kind of the record an external program keeps of its run, keyed by the task id.
inline constexpr std::string_view kWorkerKind = "orch_worker";

struct RunnerOptions {
  AttemptOptions attempt{};
};

// The core's driver: runs each started task to its settlement.
Driver task_runner(RunnerOptions options = {});

// Runs one task: driver, program leftovers, settlement, the lease given back.
void run_task(const Handle& core, const std::string& task, std::optional<ExecutionLease> lease,
              const RunnerOptions& options = {});

// Whether `task` may name a folder: not empty, at most 128 ASCII letters, digits and "-".
bool work_id_ok(std::string_view task);

// store root / "work" / task, or why the id cannot name a folder.
std::expected<std::filesystem::path, std::string> work_folder(const std::filesystem::path& root,
                                                              std::string_view task);

// Removes the task's work folder with its content, only below the store's work folder (never
// following a link out of it); false when nothing was removed.
bool remove_work_folder(const std::filesystem::path& root, std::string_view task);

// Settles at start-up a task whose agent is gone: failed with "interrupted: the process
// stopped while it ran; its agent is gone".
Status recover_orphan(Inner& core, std::string_view task);

}  // namespace vok_orchestrate::core
