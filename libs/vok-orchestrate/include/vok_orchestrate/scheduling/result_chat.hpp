// Whether a schedule's results may be posted into a conversation: it must exist and belong to
// this core's project, or to the own project of one of the core's agents. Work admission asks
// it of every schedule occurrence that names a conversation to report to.
#pragma once

#include <string_view>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::scheduling {

// Refused with "the schedule's result conversation is unavailable in this project"; a store
// failure and a conversation that does not read give their own errors. Reads the store first,
// then the agents (under the state mutex, which the caller must not hold).
Status check_result_chat(const core::Inner& core, std::string_view conversation);

}  // namespace vok_orchestrate::scheduling
