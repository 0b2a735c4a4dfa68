// The end of a turn's step loop and of its answer: the stall limit that nudges the model
// after steps without progress and then stops the loop, the forced answer asked of the
// strong model when the loop ended without one, the self-check of every answer (grounding,
// admitted uncertainty, changes left unchecked) and the critic that may revise an answer
// that failed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/research.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/model_call.hpp"

namespace vok_runtime::budget {
class WorkingSet;
struct Assembled;
}  // namespace vok_runtime::budget
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// The user message appended to a step's round at the third idle step in a row.
inline constexpr std::string_view kStallNudge =
    "You have gathered no new evidence for several steps. Either call load_action(name) and "
    "then a concrete action to produce evidence, or stop now and give your best grounded "
    "answer. Do not repeat discovery calls you have already made.";

// The stall state of a turn, from its start (zero).
struct StallState {
  std::uint32_t idle_steps = 0;     // consecutive steps with calls and no progress
  std::uint32_t progress_mark = 0;  // the progress measure at the start of this step
};

// Whether a meta-tool call with a digest new in the turn counts as progress: "record_note",
// "get_evidence", "record_state", "search_evidence" and "search_knowledge".
bool counts_as_progress(std::string_view meta_tool);

// The turn's progress measure: evidence cards stored, plus meta-tool calls that counted as
// progress, plus loaded actions, less retries that failed again (0 at the least).
struct ProgressInputs {
  std::uint32_t cards_created = 0;
  std::uint32_t progress_count = 0;
  std::size_t loaded_actions = 0;
  std::uint32_t failed_retries = 0;
};
std::uint32_t progress_measure(const ProgressInputs& in);

// After a step whose reply had calls, once every call is answered and when no steering was
// delivered into the round: progress beyond the step's mark ends the idle run; otherwise
// the run grows and, as it reaches 3, the nudge is logged, reported (`stall` 3, not
// stopped) and appended to `round`. (Steering delivered sets `idle_steps` to 0 instead.)
void judge_step(StallState& stall, std::uint32_t measure, std::vector<vok_model::Message>& round,
                const events::EventSink& sink);
// After that step's round was added to the working set: true when the loop must stop (more
// than 4 idle steps), after the log line and the `stall` event (stopped).
bool stall_stop(const StallState& stall, const events::EventSink& sink);

// ---- the forced answer ----

// What the forced answer needs of the turn. `refresh` recalls the project memory, renders
// the opening message with it, pins the task message in `working_set` and gives the check
// of the recalled memory for the model call (its error ends the turn). `report` is the
// turn's context report of the assembled prompt, the state message being the last
// message; the synthesis accounting is applied here.
struct ForcedAnswerInputs {
  std::function<Result<std::function<Status()>>()> refresh;
  std::string_view system_prompt;  // the rendered system prompt
  const vok_core::research::ResearchState& state;
  const profile::AgentProfile& profile;
  budget::WorkingSet& working_set;
  std::function<events::ContextReport(const budget::Assembled& assembled,
                                      const vok_model::Message& state_message)>
      report;
};

// The forced answer: up to three attempts, each refreshing the memory and asking the strong
// model (role synthesize, streamed, no tools) with the working set, the working state (8
// items) and the profile's synthesize prompt. The answer trimmed (maybe empty); none when
// the turn was stopped; the error of the refresh or the call (a memory change is tried
// again on the first two attempts).
Result<std::optional<std::string>> force_answer(const ForcedAnswerInputs& in,
                                                const ModelCaller& call,
                                                const events::EventSink& sink);

// ---- self-check and critic ----

// What the self-check reads of the turn's changes.
struct ChangeFacts {
  std::uint32_t checkable_changes = 0;
  bool checked = true;  // no checkable change, or a check after the last one
  bool asked = false;   // a check was asked for
  bool forced = false;  // the loop ended without an accepted reply
};

struct SelfCheckResult {
  bool passed = false;
  std::string note;
};

// Passes an answer that cites ("inv:"), admits uncertainty, comes from a turn of fewer than
// two steps, with cited evidence, or of a trivial turn, unless a checkable change was left
// unchecked after a check was asked or the answer was forced. Fails an empty answer.
SelfCheckResult self_check(std::string_view answer, std::size_t cited, bool trivial,
                           std::uint64_t steps, const ChangeFacts& changes);
// Emits the `self_check` event of a result.
void report_self_check(const SelfCheckResult& result, const events::EventSink& sink);

// Whether the critic reviews an answer: the check failed, the harness lets a critic run,
// the turn is not trivial, and the failure is not about an unchecked change.
bool critic_runs(const Harness& harness, bool trivial, const SelfCheckResult& result,
                 const ChangeFacts& changes);

// What the critic reads.
struct CriticRequest {
  std::string_view system_prompt;  // the rendered system prompt
  const vok_core::research::ResearchState& state;
  const profile::AgentProfile& profile;
  std::uint32_t budget = 0;
};

// One reviewer call (role critic, not streamed, no tools) after its `context` event: the
// revised answer trimmed, or none when the call failed, was stopped or came back blank.
std::optional<std::string> run_critic(const CriticRequest& in, std::string_view draft,
                                      std::string_view note, const ModelCaller& call,
                                      const events::EventSink& sink);

}  // namespace vok_runtime::harness
