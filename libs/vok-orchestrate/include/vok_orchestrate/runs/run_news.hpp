// The pause of a waiter on a run: a waiting approval step, the run's approver and a step
// turn's watcher read the stored run again every `kRunPoll`, whichever process changed it.
#pragma once

#include <chrono>

#include "vok_orchestrate/runs/driver.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::runs {

// Waits `interval` before the next read of a run; false when `stop` fired meanwhile.
bool wait_run_poll(const vok_os::sync::CancelToken& stop,
                   std::chrono::milliseconds interval = kRunPoll);

}  // namespace vok_orchestrate::runs
