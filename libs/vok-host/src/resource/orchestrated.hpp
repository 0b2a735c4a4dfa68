// What the orchestration kinds share: the orchestrator of the reference's chat, the watch a
// view files for the project's orchestration events, and the answer of a control that
// started work.
#pragma once

#include <span>
#include <string>

#include "resource/call.hpp"
#include "vok_host/conv.hpp"
#include "vok_interact/orchestration/control.hpp"

namespace vok_host::resource {

// The orchestrator the reference's chat is attached to, the chat opened when it is stored but
// not open: "which chat?", "there is no chat `{}` here", or "this app runs a single agent"
// for a chat without one.
Result<SharedOrchestrator> resource_orchestrator(const Context& x, const Call& call,
                                                 const vok_os::sync::CancelToken& cancel);

// Files the calling reference among the watchers of the project's orchestration events
// (resource kind project, the project's id, the topic "orch").
void watch_orchestration(const Context& x, const Call& call);

// The control's outcome as a kind that may start work answers it: {"task"} for a task,
// {"execution", "work", "conversation"} for an automation execution, {} for anything else.
Value started_answer(const vok_interact::orchestration::ControlOutcome& outcome);
// A task started, {"task"}, as `started_answer` writes it.
Value task_started(std::string task);
// The members of what a started control answers, each left out when it started nothing of
// its kind, for the page's record ("TaskStarted").
std::span<const rows::ShapeMember> started_shape();

}  // namespace vok_host::resource
