// The capacity a step turn of an automation run holds: one permit of its model account and
// then one of the orchestrator's execution capacity, the same two every agent turn holds, so
// automation turns count against the same limits. They sit in one `core::Slots` behind its
// lock, shared by the turn and its run tools.
//
// `take_step_slots` waits for the account permit, then for the execution permit, each wait
// raced against `cancel` ("the execution was cancelled"; the account permit goes back when the
// second wait ends that way). The permits stay with the turn until the last holder of the
// shared record drops it, except while the run tools wait for delegated tasks:
// `park_step_slots` gives both permits back when the first wait starts, and
// `unpark_step_slots` takes the account permit and then the execution permit again when the
// last wait ends, once `may_go_on` (the run's guard: its grant still current, no fault) lets
// the step go on; its refusal is answered and nothing is taken (cancelled: nothing is taken
// and the same refusal is answered). Waits in force are counted in `Slots::parked`.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_orchestrate::runs {

inline constexpr std::string_view kExecutionCancelled = "the execution was cancelled";

// The step turn's capacity, shared with its run tools.
using StepSlots = std::shared_ptr<vok_os::sync::Mutex<core::Slots>>;

// Both permits of `account` (see above).
Result<StepSlots> take_step_slots(core::Inner& core, std::string_view account,
                                  const vok_os::sync::CancelToken& cancel);

// A wait for delegated tasks begins: the first one in force gives both permits back.
void park_step_slots(const StepSlots& slots);

// A wait for delegated tasks ended: the last one takes both permits again (see above).
Status unpark_step_slots(core::Inner& core, const StepSlots& slots,
                         const std::function<Status()>& may_go_on,
                         const vok_os::sync::CancelToken& cancel);

}  // namespace vok_orchestrate::runs
