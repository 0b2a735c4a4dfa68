// Whether results may be posted into a conversation: it must exist and belong to this core's
// project, or to the own project of one of the core's agents. Work admission asks it of every
// schedule occurrence that names a conversation to report to, the team of every task a caller
// submits to report into a chat.
#pragma once

#include <string_view>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::core {

// Refused (NotAllowed) with `refusal`; a store failure and a conversation that does not read
// give their own errors. Reads the store first, then the agents (under the state mutex, which
// the caller must not hold).
Status check_report_chat(const Inner& core, std::string_view conversation,
                         std::string_view refusal);

// A schedule's: refused with "the schedule's result conversation is unavailable in this
// project".
Status check_result_chat(const Inner& core, std::string_view conversation);

}  // namespace vok_orchestrate::core
