// What the orchestrator's start-up does for automations: continuing the runs a stopped
// process left open, and delivering the reports of runs still owed to their chats.
//
// No automation run is made in this application yet (no task is ever part of a run), so both
// have nothing to do; they grow here when the automations come.
#pragma once

#include <cstddef>

#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::automation {

// How many open runs one store transaction of the recovery lists.
inline constexpr std::size_t kRecoveryBatch = 100;

// Continues the project's open runs (pending, running or waiting for approval), in batches.
Status recover_runs(core::Inner& core);
// Posts the run reports still due into their chats, once each.
Status deliver_reports(core::Inner& core);

}  // namespace vok_orchestrate::automation
