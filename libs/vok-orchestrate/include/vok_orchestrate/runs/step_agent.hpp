// An agent step of a named agent: the step admitted once as tracked work of the agent frozen
// for it (a task), and waited on until that task has settled.
//
// The step's identities depend only on the run and the step: the request "wr-" and the
// BLAKE3 hex of the turn key "{run}/{step}", the task "t-" and the BLAKE3 hex of the request.
// Admission is one change of the run by its owner: a cancelled run is "the execution was
// cancelled"; a submission of the request already stored changes nothing (the step was
// admitted before, also by an earlier process); otherwise the queued task of the frozen agent
// (in the step's scope and conversation, for the run's work item, one attempt; the legacy
// policies of the step, when the revision carries them, give its `after`, budget, rules, work
// and attempts) and its submission ("automation-step", the revision's digest, the frozen
// model) are inserted, and the step records the task as its receipt and runs. Every bound file
// is read whole from the run's project or an earlier step's scope ("an explicitly bound file
// is unavailable"); a legacy `after` task must exist.
//
// The task is then started (general/execute.hpp) and waited for: every kAgentPoll the run is
// read (a cancellation of the run cancels the task and its tree as the orchestrator's cancel
// does, and that cancel's refusal ends the step), the run's guard checked (its refusal ends the
// step) and the task read, until the task has settled and its lease is given back. Done: its
// result and
// outputs are the step's output; failed or cancelled: its error, or "the agent did not
// complete its step".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::runs {

inline constexpr std::string_view kStepOrigin = "automation-step";

// "wr-" and the BLAKE3 hex of the step's turn key.
std::string step_request(std::string_view run, std::string_view step);
// "t-" and the BLAKE3 hex of `request`.
std::string step_task(std::string_view request);

// The agent step at `index` of `run` as a task of its frozen agent (see above).
Result<automation::Output> run_step_task(core::Inner& core, const automation::Run& run,
                                         std::size_t index, const automation::Output& input);

}  // namespace vok_orchestrate::runs
