// Driving automation runs: execution, the driver, settlement, answers and recovery at start.
//
// `execute_run` claims the run (runs.hpp) and, when this runtime took it, starts its driver on
// a thread of the core's run drivers; it answers the run as stored after the claim. Executing a
// run driven elsewhere, or finished, only answers it.
//
// The driver walks the steps strictly in order, re-reading the run from the store before each
// step: a cancellation requested settles it "cancelled"; completed steps are published into
// the run's conversation (once each); the first step not completed is handled by its action:
//   result    its bound input becomes its output and the run's output;
//   approval  the step asks the person (a question "aq-…" with the step's title and bound
//             input, retained with its index record; step and run "waiting_approval") and
//             waits; "deny" settles the run "cancelled", "allow_once" completes the step with
//             the values the question showed, unless they no longer hash to its digest ("the
//             approved values changed"). A question already asked is asked again unchanged.
//   agent     needs its frozen selection ("the step's frozen model is missing"), then runs as
//             the general agent's step turn (step_turn.hpp) or as a task of the frozen agent
//             (step_agent.hpp); what it answers completes the step.
// A completed step is posted into the run's conversation in the transaction that completes it;
// also the last step's change is a pass of its own, so the run is settled by the next pass,
// after its guard check.
// No step left settles the run "completed"; any error settles it "failed" with the error's
// text. However the driver ends (settled, the core stopping, the settlement failed), it gives
// the run up with `release_run`: a settled run keeps its owner until then.
//
// A driver waiting for an approval step's answer reads the run every kRunPoll, whichever
// process stored the answer or a cancellation. The core's run drivers' stop ends every wait;
// the run keeps its phase and loses its owner.
//
// `finish_run` settles the run in one transaction in the run table's and the work table's
// commit orders, shared with the settlements queued beside it (at most kSettledTogether, each
// in a part of its own that its refusal undoes alone; `RunTable::joined`): the final phase and
// error ("cancelled" without error whenever a cancellation was requested), the step left
// running ("cancelled" or "failed" with the error), the run's unfinished tasks that no live
// process runs (closed, with the error or "the parent execution ended before this task
// started"), its work item (done after a completed run, else back to do with the error as its
// blocker), and the schedule that started it (its failure count); the run keeps its owner.
// The item's `work` event goes out in its commit order, before a later change of the item's;
// the commit's sync of the log is made once the orders and the store's lock are let go (the
// admissions waiting for them do not wait on the disk for it), and returns before anything
// after: then the run's tasks still running here are cancelled and the `automation` event goes
// out.
// kNotOwner when this runtime does not own the run.
//
// `answer_question` stores the person's answer: only "allow_once" and "deny" ("an execution
// approval applies only to this question"); the question is found by id and digest ("the
// approval changed; reload it before answering"), its index record kept; the same answer twice
// changes nothing, another is refused ("this question already has another answer"); the run
// must wait for an answer ("this execution is no longer waiting for an answer"). `verify`, when
// given, checks an action question's answer in the same transaction before it is stored. The
// `automation` event goes out (also for a repeat); a run whose owner no longer lives is then
// executed here.
//
// `cancel_run` asks a run to stop: a finished run is left as it is; one whose owner lives gets
// `cancel_requested` and its driver settles it; one no live process owns is "cancelled" at
// once, loses its owner and puts its work item back to do. The `automation` event goes out
// (also for a finished run), and `work` for an item put back.
//
// `recover_runs` executes the open runs ("pending", "running", "waiting_approval") of the
// project in pages of kRecoveryPage by ascending id: each page is read in one transaction, then
// each of its runs executed in order (`execute_run`: its claim, its driver started when
// taken). The drivers it starts begin to drive once it returns (`RunDrivers::hold`), so that
// their passes do not take the store between its claims. The first error ends it; the drivers
// already started go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/run_question.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/approval/decision.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::runs {

inline constexpr std::size_t kRecoveryPage = 100;
// The most settlements that share one transaction (`finish_run`): a page of recovered runs.
inline constexpr std::size_t kSettledTogether = kRecoveryPage;
// How often a waiting driver, the run's approver and a step turn's watcher read the run.
inline constexpr std::chrono::milliseconds kRunPoll{100};
// How often a step's agent task is read while it runs.
inline constexpr std::chrono::milliseconds kAgentPoll{50};
// The longest the run tools' wait for children goes without reading its run.
inline constexpr std::chrono::milliseconds kRunReread{2000};

// Claims the run and starts its driver when taken (see above).
Result<automation::Run> execute_run(core::Inner& core, std::string_view id);

// Settles the run this runtime owns (see above).
Status finish_run(core::Inner& core, std::string_view id, automation::RunPhase phase,
                  std::optional<std::string> error);

// Checks an answer to an action question before it is stored.
using AnswerCheck =
    std::function<Status(vok_store::records::RecordTransaction& tx, const automation::Run& run,
                         const automation::RunQuestion& question)>;
// Stores the person's answer and resumes the run (see above); answers the run as answered.
Result<automation::Run> answer_question(core::Inner& core, std::string_view run,
                                        std::string_view question, std::string_view digest,
                                        vok_runtime::approval::ApprovalDecision decision,
                                        const AnswerCheck& verify = {});

// Writes the question's index record ("automation_question_index", id = the question's id),
// once: an index naming another run, project or digest is "the retained approval changed
// identity"; one that does not read (`read_question_index`) is its Json error.
Status retain_question(vok_store::records::RecordTransaction& tx, const automation::Run& run,
                       const automation::RunQuestion& question);

// Asks the run to stop (see above); answers the run as stored after the call.
Result<automation::Run> cancel_run(core::Inner& core, std::string_view id);

// Executes the open runs left by an earlier process (see above).
Status recover_runs(core::Inner& core);

}  // namespace vok_orchestrate::runs
