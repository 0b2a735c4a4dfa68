// Starting admitted work aimed at an agent, and the check before submitted work runs again.
//
// `execute_work` checks, in one store transaction, that the submission, its task and its
// agent still fit together and may run (an agent that is paused or ended, an automation step
// this process does not run, or a task made for another submission refuses), makes sure the
// core knows the agent and the task, and starts the task's driver. Work of the default chat
// agent runs in its conversation instead.
//
// `check_work_recovery` refuses to run submitted work again after an earlier attempt when one
// of its changing calls may have happened without its outcome being known (a call still
// marked running, or one the action engine's recovery marked interrupted): the person must
// look at its result first.
#pragma once

#include <string_view>

#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

Result<admission::WorkReceipt> execute_work(core::Inner& core, std::string_view receipt);

Status check_work_recovery(core::Inner& core, std::string_view task);

}  // namespace vok_orchestrate::general
