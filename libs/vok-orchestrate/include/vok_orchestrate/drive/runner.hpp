// The task runner: the core's driver (`CoreSettings::driver`). For each started task it puts
// back the saved result of admitted work that already has one (the turn does not run again),
// or runs the task driver (driver.hpp); it clears what an external program's run left for the task
// once the task ended (its "orch_worker" record and its work folder, store folder/"work"/{task
// id}), then closes the model lane of admitted work, settles the outcome (settlement.hpp) and
// gives the task's execution lease back.
//
// A task id names a work folder only when it is made of ASCII letters, digits and "-" (so
// never "/", "." or ".."), and only a real folder directly below the store's own "work"
// folder is ever removed: a link in its place is removed itself, never followed.
#pragma once

#include <optional>
#include <string>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/drive/run_attempt.hpp"

namespace vok_orchestrate::core {

struct RunnerOptions {
  AttemptOptions attempt{};
};

// The core's driver: runs each started task to its settlement.
Driver task_runner(RunnerOptions options = {});

// Runs one task: driver, program leftovers, the work's lane, settlement, the lease given back.
void run_task(const Handle& core, const std::string& task, std::optional<ExecutionLease> lease,
              const RunnerOptions& options = {});

}  // namespace vok_orchestrate::core
