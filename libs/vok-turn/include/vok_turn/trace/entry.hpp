// The timeline of a turn's trace: one TraceEntry per recorded event, the vocabulary of line
// kinds (EntryKind), the record of how a call's approval was settled (ApprovalView), and
// `entry`, which words one turn event as a kind, a tone, a short text and an optional detail.
//
// JSON (written and read: traces travel between runtimes):
//   TraceEntry   {"at_ms", "step", "kind", "text", "detail" (left out when none), "call"
//                (left out when none), "tone" (always)}; "at_ms", "step", "kind" and "text"
//                required, "detail" and "call" may be missing or null, a missing "tone" is
//                normal; also the array of the seven values (at least four).
//   EntryKind    its name: "classified", "plan", ... "answer" (also {"name": null}).
//   ApprovalView {"class", "decision", "remembered"}, all written and all required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_turn::trace {

using report::Tone;
using vok_runtime::approval::ApprovalDecision;

// The kinds of timeline lines, in their fixed order; each names the events that make it.
enum class EntryKind : std::uint8_t {
  Classified,
  Plan,
  Step,
  Context,
  ModelCall,
  Text,  // text_delta
  ToolCall,
  ToolResult,
  Reused,  // duplicate
  Retrieval,
  ApprovalAsked,  // approval_requested
  Approval,       // approval_resolved
  Refused,        // needs_approval
  Capability,
  State,  // state_update
  Note,
  Present,
  SelfCheck,
  Steered,
  Retry,  // retry and text_withdrawn
  Stall,
  Rules,
  Cancelled,  // cancelled and interrupted
  Answer,
};
VOK_JSON_CODEC(EntryKind);

struct TraceEntry {
  std::uint64_t at_ms = 0;  // the recorded offset of the event
  std::uint64_t step = 0;   // the latest step index up to the event; 0 before the first step
  EntryKind kind = EntryKind::Classified;
  std::string text;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> call;  // the number of the call view the event belongs to
  Tone tone = Tone::Normal;
  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};
VOK_JSON_CODEC(TraceEntry);

struct ApprovalView {
  std::string grant_class;  // the JSON member "class"
  ApprovalDecision decision = ApprovalDecision::Deny;
  // The answer came without asking the person: no approval_requested was recorded between
  // the call and this answer.
  bool remembered = false;
  friend bool operator==(const ApprovalView&, const ApprovalView&) = default;
};
VOK_JSON_CODEC(ApprovalView);

// How one event reads as a timeline line.
struct Wording {
  std::string text;
  std::optional<std::string> detail;
  EntryKind kind = EntryKind::Classified;
  Tone tone = Tone::Normal;
  friend bool operator==(const Wording&, const Wording&) = default;
};

// The wording of one event: every one of the 26 kinds has one. Pure.
std::optional<Wording> entry(const vok_runtime::events::HarnessEvent& event);

// How a person's approval decision reads in a trace: "allowed once", "allowed for session",
// "allowed in this project" or "denied".
std::string_view decision_label(ApprovalDecision decision);

}  // namespace vok_turn::trace
