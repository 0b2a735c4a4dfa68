// The old runs of a schedule forgotten, so that a frequent schedule does not fill the store:
// of its finished runs the newest `record::kKeptRuns` (50) by creation time stay, and each
// older one leaves the live table and the store (its record and its trace).
//
// A run that is still open is never forgotten, nor one that another task or a board item
// still needs: a run with children, one made by a hand-off (`handoff_key`), and one that works
// on a board item the schedule's task names. The work item a run's own admission made for it
// holds nothing back: every admitted run has one, and the item's view shows a forgotten task
// as missing.
//
// Reads the core's live table, the one this process holds: another process's runs are its to
// forget. A deletion that fails is logged and the entry stays gone.
#pragma once

#include <string_view>

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::scheduling {

// Forgets the finished runs of the schedule `id` past its newest 50 (`record::runs_to_prune`).
void prune_runs(core::Inner& core, std::string_view id);

}  // namespace vok_orchestrate::scheduling
