// The runs schedules start: an automation's due occurrence (from the schedule tick) and a
// schedule's "run now".
//
// `dispatch_due` decides in one transaction, in the run table's commit order (after every run
// admitted or settled before it), whether the schedule's next
// occurrence may run: nothing when it is paused, not due, waiting for its retry time or its
// automation is switched off; an occurrence from before the schedule targeted its automation,
// one held back by open runs (two, or one without overlap) or too late under "skip" (over 15
// minutes; counted as missed, the others as skipped) moves the schedule on; one that may run
// needs the active grant of the active revision ("the automation has no activation", "the
// activation is unavailable", "the automation activation changed") and is then admitted
// (runs/admission.hpp), which counts it and moves the schedule on. Answers the admitted run.
//
// `admit_by_hand` admits the run of a schedule's "run now" under the request's own trigger
// identity: the same request gives the same run; it needs the automation's active revision
// and grant, not a due occurrence, an unpaused schedule or an enabled automation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::runs {

// How late an occurrence may start under "skip".
inline constexpr std::uint64_t kSkipLateMs = 900'000;

Result<std::optional<automation::Run>> dispatch_due(core::Inner& core, std::string_view schedule,
                                                    std::uint64_t now);

Result<automation::Run> admit_by_hand(core::Inner& core, std::string_view schedule,
                                      std::string_view request);

}  // namespace vok_orchestrate::runs
