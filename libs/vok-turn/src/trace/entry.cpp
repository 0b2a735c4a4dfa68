// The wording of each turn event as a timeline line, and the JSON forms of the timeline's
// records (see entry.hpp). Texts taken from events are used whole unless the table clips
// them; character counts are Unicode scalar values of the whole text.
#include "vok_turn/trace/entry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/trace/trace_records.hpp"

namespace vok_turn::trace {

namespace {

namespace json = vok_core::json;
using vok_runtime::events::HarnessEvent;

// Words each harness event as one timeline line: a text, an optional detail, a kind and a tone.
// entry() visits the event's variant with Words, which has an overload per event type and keeps no
// state, so a line depends on its event alone. Every overload builds its result through line().
// std::visit must be able to call Words with every alternative, so an event type without a
// matching overload stops the build. The strings in this table are the JSON spelling of the kinds.
constexpr auto kEntryKind = json::vocabulary<EntryKind>({
    {"classified", EntryKind::Classified},
    {"plan", EntryKind::Plan},
    {"step", EntryKind::Step},
    {"context", EntryKind::Context},
    {"model_call", EntryKind::ModelCall},
    {"text", EntryKind::Text},
    {"tool_call", EntryKind::ToolCall},
    {"tool_result", EntryKind::ToolResult},
    {"reused", EntryKind::Reused},
    {"retrieval", EntryKind::Retrieval},
    {"approval_asked", EntryKind::ApprovalAsked},
    {"approval", EntryKind::Approval},
    {"refused", EntryKind::Refused},
    {"capability", EntryKind::Capability},
    {"state", EntryKind::State},
    {"note", EntryKind::Note},
    {"present", EntryKind::Present},
    {"self_check", EntryKind::SelfCheck},
    {"steered", EntryKind::Steered},
    {"retry", EntryKind::Retry},
    {"stall", EntryKind::Stall},
    {"rules", EntryKind::Rules},
    {"cancelled", EntryKind::Cancelled},
    {"answer", EntryKind::Answer},
});

std::uint64_t chars(std::string_view text) {
  return vok_model::count_chars(text);
}

// Leaving out the detail means none at all, which differs from an empty string: that is still a
// detail that is present.
Wording line(EntryKind kind, Tone tone, std::string text,
             std::optional<std::string> detail = std::nullopt) {
  return Wording{.text = std::move(text), .detail = std::move(detail), .kind = kind, .tone = tone};
}

// Within this namespace a plain fmt:: finds the project's own helpers (clip, tokens, millis), so
// the formatting library has to be written ::fmt::.
struct Words {
  Wording operator()(const HarnessEvent::Classified& e) const {
    return line(EntryKind::Classified, Tone::Muted,
                e.trivial ? "classified: direct" : "classified: investigation");
  }
  Wording operator()(const HarnessEvent::Plan& e) const {
    return line(EntryKind::Plan, Tone::Normal,
                ::fmt::format("plan: {}", ::fmt::join(e.steps, " \u2192 ")));
  }
  Wording operator()(const HarnessEvent::Step& e) const {
    return line(EntryKind::Step, Tone::Accent, ::fmt::format("step {}", e.index));
  }
  Wording operator()(const HarnessEvent::Context& e) const {
    const auto& r = e.report;
    // The total and the budget go through fmt::tokens, while the parts after them are printed as
    // plain numbers.
    std::string text = ::fmt::format(
        "context {} / {} \u00b7 state {} \u00b7 conversation {} \u00b7 tool results {} \u00b7 "
        "retrieved {}",
        fmt::tokens(r.total), fmt::tokens(r.budget), r.working_state, r.conversation, r.tool_rounds,
        r.retrieved);
    // The suffix appears when at least one round was compressed, so an ordinary context line stays
    // short.
    if (r.compressed_rounds > 0)
      text += ::fmt::format(" \u00b7 {} rounds compressed", r.compressed_rounds);
    return line(EntryKind::Context, Tone::Muted, std::move(text));
  }
  Wording operator()(const HarnessEvent::TextDelta& e) const {
    // The count covers the whole text although the detail is clipped: 200 characters read "text
    // 200 chars" above a detail clipped with a limit of 80.
    return line(EntryKind::Text, Tone::Muted, ::fmt::format("text {} chars", chars(e.text)),
                fmt::clip(e.text, 80));
  }
  Wording operator()(const HarnessEvent::TextWithdrawn& e) const {
    // Withdrawn text has no kind of its own and is filed under Retry. Its muted tone sets it apart
    // from a real retry, which is a warning.
    return line(EntryKind::Retry, Tone::Muted,
                ::fmt::format("text withdrawn {} chars", chars(e.text)), fmt::clip(e.text, 80));
  }
  Wording operator()(const HarnessEvent::ModelCall& e) const {
    const auto& u = e.usage;
    // The two optional pieces follow the output count directly. A call by role "main" on model
    // "m1" with 1200 tokens in, 80 out, 1000 cached and no measured usage reads "model main · m1 ·
    // 1200 in / 80 out (1000 cached) (est.)", then the elapsed time.
    return line(EntryKind::ModelCall, Tone::Muted,
                ::fmt::format("model {} \u00b7 {} \u00b7 {} in / {} out{}{} \u00b7 {}", e.role,
                              e.model, u.prompt_tokens, u.completion_tokens,
                              u.cached_tokens > 0 ? ::fmt::format(" ({} cached)", u.cached_tokens)
                                                  : std::string(),
                              u.measured ? "" : " (est.)", fmt::millis(e.elapsed_ms)));
  }
  Wording operator()(const HarnessEvent::ToolCall& e) const {
    // The input is dumped to JSON in full and then clipped, so the detail may end in the middle of
    // a value and is not meant to be parsed.
    return line(EntryKind::ToolCall, Tone::Normal, e.action, fmt::clip(json::dump(e.input), 120));
  }
  Wording operator()(const HarnessEvent::ToolResult& e) const {
    // e.ok picks the mark and the tone, while the detail depends on e.error alone. A good result
    // with summary "3 files" and a duration of 12 reads "✓ 3 files · 12ms"; without a duration the
    // last part is left out.
    std::string text = ::fmt::format("{} {}", e.ok ? "\u2713" : "\u2717", fmt::clip(e.summary, 90));
    if (e.duration_ms) text += ::fmt::format(" \u00b7 {}ms", *e.duration_ms);
    // An error is passed on unclipped. Without one the detail tells the cost to the context, such
    // as "+350 tokens to context".
    return line(EntryKind::ToolResult, e.ok ? Tone::Normal : Tone::Error, std::move(text),
                e.error ? *e.error : ::fmt::format("+{} tokens to context", e.context_tokens));
  }
  Wording operator()(const HarnessEvent::Duplicate& e) const {
    return line(EntryKind::Reused, Tone::Muted, ::fmt::format("reused {}", e.action),
                fmt::clip(e.reused, 100));
  }
  Wording operator()(const HarnessEvent::Retrieval& e) const {
    return line(EntryKind::Retrieval, Tone::Normal, ::fmt::format("recall {}", e.what));
  }
  Wording operator()(const HarnessEvent::NeedsApproval& e) const {
    // With no approver to ask, the need for approval is worded as a refusal, under Refused and not
    // ApprovalAsked.
    return line(EntryKind::Refused, Tone::Warning,
                ::fmt::format("refused {} (no approver)", e.action));
  }
  Wording operator()(const HarnessEvent::ApprovalRequested& e) const {
    return line(EntryKind::ApprovalAsked, Tone::Warning,
                ::fmt::format("asked: {}", e.request.preview));
  }
  Wording operator()(const HarnessEvent::ApprovalResolved& e) const {
    return line(EntryKind::Approval,
                e.decision == ApprovalDecision::Deny ? Tone::Warning : Tone::Muted,
                ::fmt::format("approval {} ({})", decision_label(e.decision), e.grant_class));
  }
  Wording operator()(const HarnessEvent::Capability& e) const {
    return line(EntryKind::Capability, Tone::Normal, e.action, fmt::clip(e.detail, 100));
  }
  Wording operator()(const HarnessEvent::StateUpdate& e) const {
    return line(EntryKind::State, Tone::Normal, ::fmt::format("state {}", e.kind),
                fmt::clip(e.text, 100));
  }
  Wording operator()(const HarnessEvent::Note& e) const {
    return line(EntryKind::Note, Tone::Normal, ::fmt::format("note {}", e.kind),
                fmt::clip(e.body, 100));
  }
  Wording operator()(const HarnessEvent::Present& e) const {
    return line(EntryKind::Present, Tone::Normal,
                ::fmt::format("present {}", e.directive.headline()));
  }
  Wording operator()(const HarnessEvent::SelfCheck& e) const {
    // The detail is handed over unclipped, for a passed check as for a failed one.
    return line(EntryKind::SelfCheck, e.passed ? Tone::Muted : Tone::Warning,
                e.passed ? "self-check passed" : "self-check failed", e.detail);
  }
  Wording operator()(const HarnessEvent::Steered& e) const {
    return line(EntryKind::Steered, Tone::Accent, "your message reached the model",
                fmt::clip(e.text, 100));
  }
  Wording operator()(const HarnessEvent::Retry& e) const {
    // A repair is worded without a delay, a retry names the wait before it. For role "main" and
    // attempt 2 the line starts "repair main #2" or "retry main #2"; both share the kind, the tone
    // and the clipped error.
    std::string text =
        e.repair
            ? ::fmt::format("repair {} #{}: the reply could not be used", e.role, e.attempt)
            : ::fmt::format("retry {} #{} after {}", e.role, e.attempt, fmt::millis(e.delay_ms));
    return line(EntryKind::Retry, Tone::Warning, std::move(text), fmt::clip(e.error, 160));
  }
  Wording operator()(const HarnessEvent::Stall& e) const {
    return line(EntryKind::Stall, Tone::Warning,
                e.stopped ? ::fmt::format("stall: {} idle steps, answer forced", e.idle_steps)
                          : ::fmt::format("stall: {} idle steps, agent nudged", e.idle_steps));
  }
  Wording operator()(const HarnessEvent::Rules& e) const {
    std::string refs;
    for (const auto& ref : e.applied) {
      // The separator goes in once refs holds text, so two rules give "a, b" with no comma at
      // either end. When no rule applied, the detail is an empty string, not an absent one.
      if (!refs.empty()) refs += ", ";
      refs += ref.text();
    }
    return line(EntryKind::Rules, Tone::Muted,
                ::fmt::format("rules: {} applied, {} held back", e.applied.size(), e.held_back),
                std::move(refs));
  }
  Wording operator()(const HarnessEvent::Cancelled&) const {
    return line(EntryKind::Cancelled, Tone::Warning, "cancelled");
  }
  Wording operator()(const HarnessEvent::Interrupted&) const {
    // Shares the Cancelled kind and tone with a cancelled turn, so the text is what tells the two
    // apart.
    return line(EntryKind::Cancelled, Tone::Warning, "interrupted: the app stopped");
  }
  Wording operator()(const HarnessEvent::Answer& e) const {
    // A streamed answer of 120 characters reads "answer (120 chars, streamed)". The answer itself
    // is not repeated as a detail.
    return line(
        EntryKind::Answer, Tone::Success,
        ::fmt::format("answer ({} chars{})", chars(e.text), e.streamed ? ", streamed" : ""));
  }
};

}  // namespace

VOK_JSON_CODEC_FROM(EntryKind, kEntryKind)
VOK_JSON_CODEC_FROM(TraceEntry, records::kTraceEntry)
VOK_JSON_CODEC_FROM(ApprovalView, records::kApprovalView)

std::string_view decision_label(ApprovalDecision decision) {
  // There is no default case, which lets the compiler warn when a new decision is not handled. The
  // return after the switch covers values outside the enum and reads them as denied, never as
  // allowed.
  switch (decision) {
    case ApprovalDecision::AllowOnce:
      return "allowed once";
    case ApprovalDecision::AllowSession:
      return "allowed for session";
    case ApprovalDecision::AllowAlways:
      return "allowed in this project";
    case ApprovalDecision::Deny:
      return "denied";
  }
  return "denied";
}

std::optional<Wording> entry(const HarnessEvent& event) {
  // The optional is filled for every event, since each overload of Words returns a Wording.
  return std::visit(Words{}, event.kind);
}

}  // namespace vok_turn::trace
