// An agent step of the general agent: exactly one recorded turn in the step's own
// conversation, with the model frozen for the step, the capacity every agent turn holds, only
// the tools the run's guard lets through, and a retained result, so that a restarted process
// finishes the step without running the model again.
//
// `run_step_turn` (the step's runner):
//   - opens the step's conversation (missing: "the automation execution is unavailable"; in
//     another project than the step's scope: "the step conversation changed projects");
//   - builds the prompt: the action's prompt, a blank line and the bound input's text when it
//     has one, then one line "\nart:{id} {name} ({kind})" per bound file, each file copied into
//     the step's scope first ("an explicitly bound file is unavailable");
//   - reads the result retained under the turn key "{run}/{step}". None: a conversation that
//     already has a turn is "the step already has a turn without its execution receipt";
//     otherwise the turn runs (`step_turn`) with a watcher beside it. A retained result must be
//     of this conversation, its first turn and this very prompt ("the retained step result
//     does not match its admitted input"); the conversation's turn is recorded from it when it
//     has none, and else must be that one turn ("the retained step result conflicts with its
//     conversation"); the step's output is made from it without calling the model. A retained
//     result of a turn that stopped early is "the step stopped before completion; its partial
//     result is retained".
//
// The watcher looks every kRunPoll (run_news.hpp) and cancels the turn, and the run's delegated
// tasks, as soon as the guard's `ensure_current` refuses (its text recorded as the guard's
// fault: a fault recorded, the run no longer driven here, its frozen revision or grant changed),
// or the run cannot be read, has a cancellation requested or is finished.
//
// `step_turn` (the turn itself): the lane "{project}/automation/{run}/{step}" is resolved
// with the frozen model and always closed afterwards; the resolved selection must be the
// frozen one byte for byte ("the frozen model selection is unavailable") and both tiers must
// leave their tools to this program ("the selected model cannot verify that all actions pass
// through this execution's approvals"). The turn takes its account's and the orchestrator's
// permits (step_slots.hpp); its tools are the engine's for the step's scope without the
// "agents." namespace, the run's own tools (run_tools.hpp, sharing the turn's permits), and the
// per-agent services' tools lent to the owner "{project}/{run}/{step}"; its calls are recorded
// under the turn key and pass the run's guard; its approvals go to the run's approver. The step is
// marked running (a cancelled run: "the execution was cancelled"), reviewed actions are completed
// (approver.hpp, which first checks that the guard is current), and the turn runs by the
// orchestrator's settings for turns (context budget, planner, critic), its step limit at most
// kStepTurnSteps. Its result is retained (with the answer as the run's output text when it
// has one) before the turn is recorded; a guard fault then fails the step with its text, a turn
// that stopped early with "the step stopped before completion; its partial result is retained".
// A turn the program's stop cut short retains and records nothing ("the program stopped during
// the step"): the step stays begun, with no result, and the driver's hold ends with the run
// interrupted, for the person to execute again (or, waiting for the person, still waiting): a
// retained half answer would be the step's result at the next execution, which never asks the
// model again, so an action approved meanwhile would never be made.
//
// The step's output: the answer, and every file the turn's calls produced in the step's scope
// (first occurrence first; a pre-change copy, "before" in its meta, is left out; a missing one
// is "a produced file is missing").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/selection.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::runs {

// The most steps a step turn takes.
inline constexpr std::uint64_t kStepTurnSteps = 16;
inline constexpr std::string_view kStepStopped =
    "the step stopped before completion; its partial result is retained";
// The error of a step turn the program's stop cut short: nothing of it is retained, and the
// driver's hold ends with the run interrupted.
inline constexpr std::string_view kStepLeft = "the program stopped during the step";

// "{project}/automation/{run}/{step}".
std::string step_lane(const core::Inner& core, std::string_view run, std::string_view step);

// The agent step at `index` of `run` as the general agent's turn (see above), under the
// driver's guard of the run (made for the general agent).
Result<automation::Output> run_step_turn(core::Inner& core, const std::shared_ptr<RunGuard>& guard,
                                         const automation::Run& run, std::size_t index,
                                         const automation::Output& input);

// The turn of the step at `index` (see above).
Result<automation::Output> step_turn(core::Inner& core, const std::shared_ptr<RunGuard>& guard,
                                     const vok_runtime::cancel::CancelToken& cancel,
                                     const automation::Run& run,
                                     const automation::FrozenSelection& selection,
                                     vok_runtime::session::Session& conversation,
                                     std::string_view prompt, std::size_t index);

// The step's output from its turn's outcome (see above).
Result<automation::Output> step_turn_output(const core::Inner& core, std::string_view scope,
                                            std::string_view work,
                                            const vok_runtime::harness::HarnessOutcome& outcome);

}  // namespace vok_orchestrate::runs
