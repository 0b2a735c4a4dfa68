// The automation runs of one project's core: who drives a run, the one way to change it, and
// the run's step inputs.
//
// Ownership. A run is driven and changed only by the runtime named in its `owner` (the core's
// instance token, its process and that process's start time). `claim_run` takes a run in one
// store transaction: a run whose owner lives is not taken (also when that owner is this very
// runtime, so a run is never driven twice), nor a finished one; otherwise every step left
// "running" is checked first. A step whose task a live process still drives is interrupted.
// Any other step is settled when its retained result is stored (the
// task's saved result or done state for a step carried by a task, the step turn's result
// under the step turn key "{run}/{step}" otherwise), or when it recorded calls under its work
// key and every one finished harmlessly (none running, no changing call failed, no effect
// unconfirmed; a change still awaiting its answer never ran, and the step's resumption
// completes it) and no delegated task of it is open; a step with neither a retained result nor
// a recorded call leaves nothing to trust. Any other step is interrupted: the run becomes
// "interrupted" with kStepInterrupted, loses
// its owner and is not taken. When every running step is settled the run is taken: this runtime's
// owner, phase "running", no error (a run that waited for the person's answer waits again once
// its driver asks the question it kept). The claim emits no event.
//
// `change_run` is the one way to change a run: one transaction that loads it, refuses
// kNotOwner unless this runtime owns it, applies the change, saves it, and then emits the
// `automation` event. `release_run` gives the run up when its driver ends: the owner goes and a
// run still "pending" or "running" becomes "interrupted" with kStoppedUnconfirmed (a failed
// release is logged; the next claim finds a dead owner), and the run's unfinished tasks are
// cancelled. A stop of the program ends the driver's hold the same way; only a killed process,
// whose hold never ends, leaves the run to the next start's recovery.
//
// Bindings. A step's input is the concatenation of its bindings (texts joined by a blank
// line, files each once, first occurrence first): a literal, an artifact by id, one of the
// run's inputs (nothing when the run has none of that name), or the output of a completed
// step ("a bound step has no completed output"). More than 262,144 bytes of text or 128 files
// is "the bound step input exceeds the execution limit". `bound_input` then resolves every
// file in the run's project or an earlier step's scope ("an explicitly bound file is
// unavailable").
//
// Error lines of the run module go to the target "vok_orchestrate::orchestrator::runs" with
// the fields `run` and `error`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/automation/output.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/step.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::runs {

inline constexpr std::string_view kRunsTarget = "vok_orchestrate::orchestrator::runs";
inline constexpr std::string_view kUnavailable = "the automation execution is unavailable";
inline constexpr std::string_view kNotOwner = "another runtime owns this execution";
inline constexpr std::string_view kChangedBeforeAdmission =
    "the automation changed before admission";
inline constexpr std::string_view kStepInterrupted =
    "A step was interrupted. Review its saved result before continuing";
inline constexpr std::string_view kStoppedUnconfirmed =
    "The execution stopped before its result was confirmed";
inline constexpr std::string_view kTurnResultKind = "automation_turn_result";
inline constexpr std::size_t kBoundTextBytes = 262'144;
inline constexpr std::size_t kBoundFiles = 128;

// "pending", "running", "waiting_approval".
const std::vector<std::string>& open_phases();
// `NotAllowed` kUnavailable.
OrchError unavailable();
// The core's clock in milliseconds (0 before the epoch).
std::uint64_t run_now(const core::Inner& core);
// "{run}/{step}".
std::string turn_key(std::string_view run, std::string_view step);

struct Claimed {
  automation::Run run;
  bool taken = false;
};
// Claims the run for this runtime (see above).
Result<Claimed> claim_run(core::Inner& core, std::string_view id);
// The same claim inside the caller's transaction (several runs claimed with one commit).
Result<Claimed> claim_run_in(vok_store::records::RecordTransaction& tx, const core::Inner& core,
                             std::string_view id);

using RunChange =
    std::function<Status(vok_store::records::RecordTransaction& tx, automation::Run& run)>;
// Changes the run this runtime owns (see above); answers the run as saved.
Result<automation::Run> change_run(core::Inner& core, std::string_view id, const RunChange& change);

// Gives the run up (see above).
void release_run(core::Inner& core, std::string_view id);

// The projects with an open run ("pending", "running", "waiting_approval"), sorted, each once:
// their orchestrators take the runs up at start.
Result<std::vector<std::string>> projects_with_open_runs(const vok_store::Store& store);

// The stored run; none when there is none.
Result<std::optional<automation::Run>> stored_run(const core::Inner& core, std::string_view id);

// The input of the step of `bindings` (see above), from the run record alone.
Result<automation::Output> bindings(const automation::Run& run,
                                    const std::vector<automation::Binding>& bindings);
// The same with every file resolved (its id, name and kind) in the scopes the step at `index`
// may see.
Result<automation::Output> bound_input(const core::Inner& core, const automation::Run& run,
                                       std::size_t index,
                                       const std::vector<automation::Binding>& bindings);
// Posts the completed step at `index` into the run's conversation once (a second call changes
// nothing): its input (an agent step's prompt and bound text, an approval's title, a result
// step's name) and its output's text ("Approved" without one); its files are copied into the
// project.
Status publish_step(core::Inner& core, std::string_view run, std::size_t index);
// The same inside the caller's transaction, for `run` as that transaction holds it (a step
// completed and posted with one commit).
Status publish_step_in(vok_store::records::RecordTransaction& tx, const core::Inner& core,
                       const automation::Run& run, std::size_t index);

}  // namespace vok_orchestrate::runs
