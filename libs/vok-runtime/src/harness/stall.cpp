// The stall limit of the step loop, the forced answer, the self-check of the answer and the
// critic that may revise it.
#include "vok_runtime/harness/stall.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "vok_core/saturating.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/working_state.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_runtime::harness {

namespace {

constexpr std::string_view kStallLog = "vok_runtime::harness";
// The nudge comes at exactly three idle steps and the stop above four, so a stalled model gets two
// more steps after the nudge before the loop ends at five.
constexpr std::uint32_t kNudgeAt = 3;
constexpr std::uint32_t kStopAbove = 4;
// Counts all attempts, the first included.
constexpr int kForcedAttempts = 3;
constexpr std::size_t kFinalDigestItems = 8;

void emit_stall(std::uint32_t idle_steps, bool stopped, const events::EventSink& sink) {
  sink(events::HarnessEvent{
      events::HarnessEvent::Stall{.idle_steps = idle_steps, .stopped = stopped}});
}

}  // namespace

// Exact, case-sensitive match against a fixed list; a meta tool that is not listed here does not
// count.
bool counts_as_progress(std::string_view meta_tool) {
  static constexpr std::array<std::string_view, 5> kProgress = {
      "record_note", "get_evidence", "record_state", "search_evidence", "search_knowledge"};
  return std::find(kProgress.begin(), kProgress.end(), meta_tool) != kProgress.end();
}

// Failed retries are taken off last, after the gains are summed. With 2 cards, 1 progress count, 3
// loaded actions and 1 failed retry the measure is 2 + 1 + 3 - 1 = 5. The saturating steps keep it
// from wrapping: more failures than gains give 0, not a huge number that would look like progress.
std::uint32_t progress_measure(const ProgressInputs& in) {
  std::uint32_t total = vok_core::saturating_add(in.cards_created, in.progress_count);
  total = vok_core::saturating_add(total, in.loaded_actions);
  return vok_core::saturating_sub(total, in.failed_retries);
}

// Compares the measure after a step with the mark taken before it. An equal or lower measure is an
// idle step, and a single higher one clears the whole count. The round must not have been pushed
// to the working set yet, because the nudge is added to it.
void judge_step(StallState& stall, std::uint32_t measure, std::vector<vok_model::Message>& round,
                const events::EventSink& sink) {
  if (measure > stall.progress_mark) {
    stall.idle_steps = 0;
    return;
  }
  stall.idle_steps = vok_core::saturating_add(stall.idle_steps, 1);
  // Equality, not "at least", so the nudge is sent once in a run of idle steps and can come again
  // after progress has reset the count.
  if (stall.idle_steps == kNudgeAt) {
    vok_os::log::info(kStallLog, "no progress; nudging the model",
                      {{"idle_steps", std::to_string(stall.idle_steps)}});
    emit_stall(stall.idle_steps, false, sink);
    round.push_back(vok_model::Message::user(std::string(kStallNudge)));
  }
}

// Reads the count that judge_step left and does not change it. Counts up to 4 let the loop go on;
// 5 emits the stopping event.
bool stall_stop(const StallState& stall, const events::EventSink& sink) {
  if (stall.idle_steps <= kStopAbove) return false;
  vok_os::log::info(kStallLog, "no progress; forcing a final answer",
                    {{"idle_steps", std::to_string(stall.idle_steps)}});
  emit_stall(stall.idle_steps, true, sink);
  return true;
}

// Asks for an answer with no tools on offer, from the working set, the state and the synthesize
// prompt. The result has three shapes: an error, an empty optional when the call was stopped, and
// a trimmed text, which may itself be empty.
Result<std::optional<std::string>> force_answer(const ForcedAnswerInputs& in,
                                                const ModelCaller& call,
                                                const events::EventSink& sink) {
  for (int attempt = 1;; ++attempt) {
    // Refreshing comes first in each attempt: it may renew the opening that assemble_with uses
    // below, and it returns the check that belongs to exactly that memory.
    auto memory_check = in.refresh();
    if (!memory_check) return std::unexpected(std::move(memory_check.error()));
    const vok_model::Message state = state_message(in.state.digest(kFinalDigestItems));
    const vok_model::Message synthesize = vok_model::Message::user(in.profile.prompts.synthesize);
    const std::uint32_t synthesize_tokens = budget::WorkingSet::message_tokens(synthesize);
    // Both messages appended further down are reserved here, so the assembled total already
    // includes them. Appending another message means adding its tokens to this sum.
    budget::Assembled assembled = in.working_set.assemble_with(
        in.system_prompt,
        vok_core::saturating_add(budget::WorkingSet::message_tokens(state), synthesize_tokens));
    events::ContextReport report = in.report(assembled, state);
    // Applied before the event goes out, so the report also accounts for the synthesize message,
    // which the step report knows nothing about.
    events::for_synthesis(report, synthesize_tokens);
    sink(events::HarnessEvent{events::HarnessEvent::Context{.report = std::move(report)}});

    std::vector<vok_model::Message> messages = std::move(assembled.messages);
    messages.push_back(state);
    messages.push_back(synthesize);
    const ModelCallInput request{.role = events::CallRole::Synthesize,
                                 .system = in.system_prompt,
                                 .messages = share(std::move(messages)),
                                 .tools = {},
                                 .stream = true,
                                 .raw_reply = nullptr,
                                 .memory_check = std::move(*memory_check)};
    ModelOutcome outcome = call(request);
    if (outcome) {
      if (!*outcome) return std::optional<std::string>();  // stopped
      return std::optional<std::string>(
          std::string(vok_core::text::trim_white_space((*outcome)->text)));
    }
    // Changed memory alone is worth another attempt, since the next pass refreshes it. On the
    // third attempt even that error is returned, which bounds the loop.
    if (attempt < kForcedAttempts && outcome.error().is<AgentError::MemoryChanged>()) continue;
    return std::unexpected(std::move(outcome.error()));
  }
}

// The tests run in order and the first failure wins: an empty answer, then an unchecked change,
// then missing grounding. The result's note is shown in the self-check event and, on failure, can
// be handed to the critic.
SelfCheckResult self_check(std::string_view answer, std::size_t cited, bool trivial,
                           std::uint64_t steps, const ChangeFacts& changes) {
  if (answer.empty()) return SelfCheckResult{.passed = false, .note = "no answer produced"};
  const std::string change_note = fmt::format(
      "changed {}; checked after: {}", changes.checkable_changes, changes.checked ? "yes" : "no");
  // An unchecked change fails the answer only if a check was asked for or the answer was forced.
  // Otherwise the grounding test decides, and the change is still mentioned in a passing note.
  if (changes.checkable_changes > 0 && !changes.checked && (changes.asked || changes.forced)) {
    return SelfCheckResult{.passed = false, .note = change_note};
  }
  static constexpr std::array<std::string_view, 5> kUncertain = {
      "unknown", "cannot determine", "not enough", "no evidence", "unable to"};
  const std::string lowered = vok_core::text::ascii_lower(answer);
  // Plain substring search on the lowered text, so "Unable to" matches, and so does a phrase in
  // the middle of a sentence.
  const bool uncertain = std::any_of(kUncertain.begin(), kUncertain.end(), [&](auto word) {
    return lowered.find(word) != std::string::npos;
  });
  // One sign is enough. A turn of 1 step passes with nothing cited; a non-trivial one of 3 steps
  // needs a citation, an "inv:" in the text or one of the phrases above. "inv:" is looked for in
  // the original text, so its case matters.
  const bool grounded = answer.find("inv:") != std::string_view::npos || uncertain || steps < 2 ||
                        cited > 0 || trivial;
  if (!grounded) {
    return SelfCheckResult{
        .passed = false,
        .note = "answer is ungrounded: no evidence cited and no uncertainty acknowledged"};
  }
  // With one citation and two unchecked changes that pass, the note reads "answered; 1 evidence
  // item cited; changed 2; checked after: no".
  std::string note =
      fmt::format("answered; {} evidence {} cited", cited, cited == 1 ? "item" : "items");
  if (changes.checkable_changes > 0) note += "; " + change_note;
  return SelfCheckResult{.passed = true, .note = std::move(note)};
}

void report_self_check(const SelfCheckResult& result, const events::EventSink& sink) {
  sink(events::HarnessEvent{
      events::HarnessEvent::SelfCheck{.passed = result.passed, .detail = result.note}});
}

bool critic_runs(const Harness& harness, bool trivial, const SelfCheckResult& result,
                 const ChangeFacts& changes) {
  // The same condition as in self_check; keep the two in step. The critic is given no tools, so it
  // could not run the check that such an answer lacks.
  const bool unchecked_change =
      changes.checkable_changes > 0 && !changes.checked && (changes.asked || changes.forced);
  return !result.passed && harness.settings().critic && !trivial && !unchecked_change;
}

// Makes one unstreamed call with the draft and the failed check's note. An empty result means the
// draft is kept, whether the call failed, was stopped or returned blank text, so a critic's
// failure does not fail the turn.
std::optional<std::string> run_critic(const CriticRequest& in, std::string_view draft,
                                      std::string_view note, const ModelCaller& call,
                                      const events::EventSink& sink) {
  const std::string system = fmt::format("{}\n\n{} (the check that failed: {})", in.system_prompt,
                                         in.profile.prompts.reviewer, note);
  const std::string digest = in.state.digest(kFinalDigestItems);
  const std::vector<vok_model::Message> messages = {vok_model::Message::user(
      fmt::format("== WORKING STATE ==\n{}\n\n== DRAFT ANSWER ==\n{}", digest, draft))};
  sink(events::HarnessEvent{events::HarnessEvent::Context{
      .report =
          events::critic_report(events::CriticInputs{.instructions = in.profile.prompts.system,
                                                     .system_prompt = in.system_prompt,
                                                     .critic_system = system,
                                                     .digest = digest,
                                                     .critic_message = messages.front().content,
                                                     .budget = in.budget})}});
  const ModelCallInput request{.role = events::CallRole::Critic,
                               .system = system,
                               .messages = share(messages),
                               .tools = {},
                               .stream = false,
                               .raw_reply = nullptr,
                               .memory_check = {}};
  const ModelOutcome outcome = call(request);
  if (!outcome || !*outcome) return std::nullopt;  // the draft stands
  const std::string_view revised = vok_core::text::trim_white_space((*outcome)->text);
  if (revised.empty()) return std::nullopt;
  // Copied because the trimmed view points into `outcome`, which ends with this function.
  return std::string(revised);
}

}  // namespace vok_runtime::harness
