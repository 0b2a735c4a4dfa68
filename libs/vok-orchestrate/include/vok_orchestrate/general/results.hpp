// The answer of work that ran a turn in a conversation, kept until the task is settled with it.
//
// `save_work_result` retains the turn's result ("orch_work_result", keyed by the task) before
// anything else happens with it: in one transaction it checks that this orchestrator holds
// the task's work in that conversation, keeps the result (the same one again is no change,
// another one is refused) and gives an automation run step its output text. Then it publishes
// the task's outputs and records the turn in the conversation.
//
// `publish_work_outputs` makes every file the task's calls produced in its work scope one of
// the task's outputs (never a copy kept before a change, never one twice); work outside an
// automation run also records them in the project's artifacts.
//
// `restore_work_result`, when a task starts again, finds a retained result and finishes what
// the crash left: outputs published, and the turn recorded once (a recorded turn is checked
// against the result instead). Its answer is the task's final outcome: done with the answer,
// cancelled, or failed with the answer kept when a step cannot be completed; none when nothing
// was retained.
//
// `settle_work_result` removes the retained result once the task is done with that answer;
// any other ending keeps it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

// Called by `save_work_result` once the result is retained and its outputs published, before
// the turn is recorded: a test stops the process there.
using RetainedHook = std::function<void()>;

Status save_work_result(core::Inner& core, std::string_view task,
                        vok_runtime::session::Session& conversation, std::string_view input,
                        const vok_runtime::harness::HarnessOutcome& outcome,
                        const RetainedHook& retained = {});

Status publish_work_outputs(core::Inner& core, std::string_view task);

Result<std::optional<core::Final>> restore_work_result(core::Inner& core, std::string_view task);

Status settle_work_result(core::Inner& core, std::string_view task);

}  // namespace vok_orchestrate::general
