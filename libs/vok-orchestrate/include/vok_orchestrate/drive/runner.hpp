// The task runner: the core's driver (`CoreSettings::driver`). For each started task it puts
// back the saved result of admitted work that already has one (the turn does not run again),
// or runs the task driver (driver.hpp); once the task ended it records what an external
// program wrote (`record_work`, core/worker_turn.hpp, which also clears the run's
// "orch_worker" record and its work folder, store folder/"work"/{task id}, when it could read
// the folder's snapshot and the task is still running here), then closes the model lane of
// admitted work, settles the outcome (settlement.hpp) and gives the task's execution lease back.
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
