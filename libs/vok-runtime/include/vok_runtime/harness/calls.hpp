// The call stage of a step: a model reply's tool calls turned into the tool messages the
// next model call reads.
//
// `run_tool_calls` takes the calls in the order of the reply and decides for each whether it
// may run (the call gate's stages: guard, meta-tools, unknown actions and plan mode, repeated
// digests, card reuse, approval through `approval::decide`), collects the admitted calls into a
// batch and runs the batch through the engine
// (`flush`): calls that change nothing side by side, at most four at a time, a change always
// alone. Every call gets exactly one tool message, in the order of the calls, unless the
// turn is stopped first: then the calls not yet answered get none and the stage reports
// cancelled. Along the way it emits `tool_call`, `tool_result`, `duplicate`,
// `needs_approval`, `approval_requested` and `approval_resolved`, and keeps the turn tallies
// that the progress measure, the reply checks and the self-check read.
//
// Meta-tools are answered by the caller's `MetaAnswerer`; the stage only decides where the
// answer falls among the tool messages and, under a call guard, which meta-tools may be used.
//
// Threads: the stage runs on the turn's thread. Only the runs of one batch overlap, on spare
// threads and the turn's own, and every one has ended before the flush returns; every tally
// is changed on the turn's thread after the runs have ended, so none needs a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_runtime/guard/call_guard.hpp"

namespace vok_tools {
class Registry;
}
namespace vok_runtime::engine {
class Engine;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// The answers of the call gate that do not come from running the call.
namespace answers {
inline constexpr std::string_view kGuardedMeta =
    "refused: this operation has no guarded effect contract";
// The guard's reason fills the placeholder.
inline constexpr std::string_view kGuardRefuses =
    "refused: {}. This run cannot broaden its authority.";
// The call's action name fills the placeholder.
inline constexpr std::string_view kUnknownAction =
    "error: unknown tool `{}`. Call load_action(name) first, or check the capability index.";
inline constexpr std::string_view kPlanMode =
    "unavailable in Plan: answer with a plan and do not change state.";
inline constexpr std::string_view kRanTwice =
    "not run: this exact call already ran twice in this task, with the results above. Running "
    "it again gives the same result. Change the input to fix what went wrong (for a program, "
    "fix the error it reported), or answer from what you have.";
// Completed by kDoneBeforeFormat: this text, the earlier invocation's id and the first 600
// characters of its output as compact JSON.
inline constexpr std::string_view kDoneBefore =
    "not run again: this exact change already ran before the work was interrupted, so running "
    "it again would make it twice. Its result";
inline constexpr std::string_view kDoneBeforeFormat = "{} [{}]: {}";
inline constexpr std::string_view kCutShort =
    "not run: this exact change was under way when the work was interrupted, so it may already "
    "have happened, and only the person can tell. Do not try it again; say in your answer that "
    "it was cut short and may need to be checked.";
inline constexpr std::string_view kFailedTwice =
    "not run: this exact call already failed twice in this turn. VOK already gave it one "
    "retry. Use a different tool or input, or answer from what you know.";
inline constexpr std::string_view kNoApprover =
    "denied: this action changes state and needs human approval, and no one can approve it in "
    "this run, so it did not run. Do not retry. Say in your answer what you would have changed "
    "and that it needs approval; work from what you can read.";
inline constexpr std::string_view kDeclined =
    "denied: the user declined this action. Do not retry it; continue from read-only evidence "
    "or ask the user.";
// Appended to a result whose pictures the model is not sent.
inline constexpr std::string_view kPictureNote =
    "\n(a picture was taken, but this model is not sent pictures)";
// A call the guard asked a person about though nobody can approve it: "refused: " and
// approval::kNoGuardedRoute.
std::string no_approval_route();
}  // namespace answers

// The meta-tools a call guard lets through (with their raw arguments and no descriptor).
inline constexpr std::string_view kGuardedMetaTools[] = {"load_action", "search_evidence",
                                                         "list_actions", "get_evidence"};

// The counts of a turn that the call gate and `flush` read and change. Made once when the
// turn starts (`start_tallies`) and kept for the whole turn.
struct TurnTallies {
  using Counts = std::map<std::string, std::uint32_t, std::less<>>;

  // State-changing calls admitted per digest.
  Counts change_runs;
  // Failed runs of calls that change nothing, per digest.
  Counts failures;
  // The changes handed over as done before this turn, by digest. This digest and the next are
  // of the input with its credentials scrubbed, as the store keeps the carried-over calls.
  std::map<std::string, vok_core::Invocation, std::less<>> done_before_by_digest;
  // The digests of the changes under way when an earlier turn was interrupted.
  std::set<std::string, std::less<>> cut_short_digests;
  // Approval classes a person allowed in this turn for `once_a_turn` actions.
  std::set<std::string, std::less<>> approved_classes;
  std::uint32_t call_number = 0;
  // When the turn started; cards made before it are not the turn's own.
  vok_core::time::DateTime started;
  // The last handled outcome of a change (not one still waiting for approval); the turn's
  // start until then.
  vok_core::time::DateTime last_change_at;
  // Project paths written by the turn's calls, in order.
  std::vector<std::string> changed_files;
  // Call number of the latest successful call that can check earlier changes.
  std::optional<std::uint32_t> last_check;
  // Call number of the latest successful change that can be checked afterwards.
  std::optional<std::uint32_t> last_checkable_change;
  std::uint32_t checkable_changes = 0;
  // Retries that failed again.
  std::uint32_t failed_retries = 0;
  // A call was refused by the call guard or denied for want of approval.
  bool call_refused = false;
};

// The tallies at the start of a turn that began at `started`: the harness's `done_before`
// and `cut_short` calls keyed by the digest of their action and canonical input.
TurnTallies start_tallies(const Harness& harness, const engine::Engine& engine,
                          std::string_view project, vok_core::time::DateTime started);

// One admitted call waiting in the batch.
struct Pending {
  // The invocation recorded while waiting for a person, present when the person allowed it.
  std::optional<vok_core::Invocation> approved;
  // The call as it runs; with `approved`, the approved invocation's input.
  vok_model::ToolCall call;
  std::string digest;
  std::uint32_t number = 0;  // the call number of the turn, 1 for the first
  bool preapproved = false;  // admitted without asking a person
  bool retry = false;        // the same call failed once already in this turn
  bool checkable_change = false;
  bool counts_as_check = false;
  vok_core::RiskTier risk = vok_core::RiskTier::Read;
};

// What the step hands the call stage, read only.
struct CallStep {
  const Harness& harness;
  // The step's engine view: guarded when the turn has a guard, narrating the reply's text.
  const engine::Engine& engine;
  const profile::AgentProfile& profile;
  std::string_view project;
  // Whether the model that reads the results is sent pictures.
  bool reads_pictures = false;
  const events::EventSink& sink;
};

// The turn's records the call stage adds to.
struct CallBooks {
  TurnTallies& tallies;
  // Every invocation whose result the turn used, in order.
  std::vector<vok_core::InvocationId>& cited;
  events::Metrics& metrics;
};

// How the call stage (and `flush`) ended: every call answered, or the turn was stopped.
enum class CallFlow : std::uint8_t { Ran, Cancelled };

// The answer to one meta-tool call: the tool message text; none when the turn was stopped
// while it was answered; an error ends the turn.
using MetaAnswer = Result<std::optional<std::string>>;
using MetaAnswerer = std::function<MetaAnswer(const vok_model::ToolCall&)>;

// Runs the calls of one reply, appending one tool message per call to `round` (which
// already starts with the assistant message carrying them). Cancelled when the turn was
// stopped at a call, a batch or an approval wait; an error of the engine, the store, the
// approval records or a meta-tool ends the turn (the messages appended stay).
Result<CallFlow> run_tool_calls(const CallStep& step, std::span<const vok_model::ToolCall> calls,
                                const MetaAnswerer& meta, CallBooks books,
                                std::vector<vok_model::Message>& round);

// Runs the batch through the engine and appends each call's tool message in batch order.
// Always empties the batch. Cancelled when the turn was stopped before every run ended (a
// batch holding a change only by the turn's own cancel token); then no result is used.
Result<CallFlow> flush(const CallStep& step, std::vector<Pending>& batch, CallBooks books,
                       std::vector<vok_model::Message>& round);

// The approval wait of one change.
struct ApprovalOutcome {
  enum class Kind : std::uint8_t {
    Decided,    // the person answered: `decision`, `request` and `recorded` are set
    NoGate,     // the turn has no approval gate
    Cancelled,  // the turn was stopped while waiting
  };
  Kind kind = Kind::NoGate;
  approval::ApprovalDecision decision = approval::ApprovalDecision::Deny;
  approval::ApprovalRequest request;
  // The invocation recorded as waiting for approval.
  std::optional<vok_core::Invocation> recorded;
  // The person was shown this call (no grant answered it without asking).
  bool person_asked = false;
};

// Records the change as waiting for approval, builds the request (asked each time when the
// action asks so, is once a turn, was cut short, or a call guard is present), emits
// `approval_requested` unless the gate already grants the class of a request not asked each
// time, and waits for the gate's answer until the turn is stopped. An error recording the
// call ends the turn.
Result<ApprovalOutcome> request_approval(const CallStep& step,
                                         const vok_core::ActionDescriptor& descriptor,
                                         const vok_model::ToolCall& call, bool cut);

// Whether a change made through `action` can be checked afterwards: some registered action
// of risk "observe" has the same adapter part (the name before its first ".").
bool checkable(const vok_tools::Registry& registry, std::string_view action);

}  // namespace vok_runtime::harness
