// Settling General work: a finished turn's result is retained once (kind
// "orch_work_general_result", never replaced) and its board item moved to match: done when it
// completed, blocked with the error when it failed or was interrupted, back to to do when it
// was cancelled. A message admitted but never started can be cancelled.
//
// Both run as one work transaction of the core (`board::with_work`): a failure writes
// nothing, changes no cached item and publishes nothing; a change publishes one "work" event
// by "user" after the commit. Settling again answers the retained result and does nothing
// else.
#pragma once

#include <optional>
#include <string_view>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/general_work.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

// The retained result, or none while the turn is not finished (or its conversation went
// before any result was retained).
Result<std::optional<GeneralWorkResult>> settle_general_work(core::Inner& core,
                                                             std::string_view receipt);

// True when the message was cancelled now; false when it had already started or ended.
Result<bool> cancel_unstarted_general_work(core::Inner& core, std::string_view receipt);

}  // namespace vok_orchestrate::general
