// HarnessEvent: one thing an agent turn reports while it runs, and FileBefore, the pre-change
// copy of a file that a tool result lists. The turn loop hands each event by value to the
// turn's EventSink, in order; facades store it in the turn record, send it to the page and
// wrap it in orchestrator events, each as the JSON object written here.
//
// JSON form: {"type": tag, fields...}: the tag first, then the kind's fields in the order
// declared below. Always written as null when absent: "first_token_ms" (model_call),
// "duration_ms" and "error" (tool_result). Left out instead: "files" and "before"
// (tool_result) when empty, "context" (steered) when empty, "repair" (retry) when false.
// The kinds without fields are the tag alone: {"type":"cancelled"}.
//
// Reading (HarnessEvent's codec; see harness_event.cpp for the defaults each kind takes):
// an object whose "type" may stand anywhere, or an array [tag, field values...]. The tag is
// read first and its failures come first ("missing field `type`", "duplicate field `type`",
// "invalid type: X, expected variant identifier", "unknown variant `S`, expected one of
// ..." listing all 26 tags; a number is never a tag, also where the event stands inside a
// tagged record); then the kind's members are read in buffered-content context,
// so nested records refuse a long array with "invalid length L, expected N elements in
// sequence". Anything else fails with "invalid type: X, expected internally tagged enum
// HarnessEvent". Records that embed an event read it as a required member: an absent one
// fails with "missing field `event`".
//
// Events are plain values: copies are independent, and writing one cannot fail for valid
// UTF-8 texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/present.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_model/usage.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/events/context_report.hpp"

namespace vok_runtime::events {

// One pre-change copy of a file an action call changed: the file's path as recorded in the
// copy's metadata, and the stored artifact holding the content from before the call.
struct FileBefore {
  std::string path;
  std::string artifact;

  friend bool operator==(const FileBefore&, const FileBefore&) = default;
};

VOK_JSON_CODEC(FileBefore);

// The kinds of HarnessEvent, one record each (HarnessEvent::Step names kinds::Step). They
// stand outside HarnessEvent so that they are complete where its variant is declared.
namespace kinds {

// 0: the turn's request was classified; a trivial turn has no planning and no critic.
struct Classified {
  bool trivial = false;
  friend bool operator==(const Classified&, const Classified&) = default;
};
// 1: the plan drafted by the planning call (only when it has steps).
struct Plan {
  std::vector<std::string> steps;
  friend bool operator==(const Plan&, const Plan&) = default;
};
// 2: a step begins; 1 for the first.
struct Step {
  std::uint64_t index = 0;
  friend bool operator==(const Step&, const Step&) = default;
};
// 3: the token breakdown of a prompt about to be sent.
struct Context {
  ContextReport report;
  friend bool operator==(const Context&, const Context&) = default;
};
// 4: reply text the person may see.
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
// 5: all the text streamed for a reply, which the viewer must take back.
struct TextWithdrawn {
  std::string text;
  friend bool operator==(const TextWithdrawn&, const TextWithdrawn&) = default;
};
// 6: a model call succeeded.
struct ModelCall {
  std::string role;  // role_name of its CallRole
  std::string model;
  vok_model::Usage usage;
  std::uint64_t elapsed_ms = 0;  // first attempt's start to success, retries included
  std::optional<std::uint64_t> first_token_ms;  // last attempt's start to its first text
  std::uint32_t retries = 0;
  friend bool operator==(const ModelCall&, const ModelCall&) = default;
};
// 7: an action call starts.
struct ToolCall {
  std::string id;  // the model's id for the call
  std::string action;
  vok_core::json::BoxedValue input;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
// 8: an action call's invocation finished and its evidence card was stored.
struct ToolResult {
  std::string id;
  std::string action;
  bool ok = false;
  std::string summary;
  std::string invocation;
  std::optional<std::int64_t> duration_ms;  // none while the invocation has no finish
  std::optional<std::string> error;
  std::uint32_t context_tokens = 0;  // what the result adds to the prompt
  std::uint32_t raw_tokens = 0;      // the invocation's output as JSON text
  std::vector<std::string> files;    // produced files
  std::vector<FileBefore> before;    // pre-change copies
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
// 9: an earlier result stands in for a repeated call.
struct Duplicate {
  std::string action;
  std::string reused;  // one line naming what stands in for the call
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
// 10: the model used a retrieval meta-tool.
struct Retrieval {
  std::string what;
  friend bool operator==(const Retrieval&, const Retrieval&) = default;
};
// 11: an action needs approval and no one can approve in this run.
struct NeedsApproval {
  std::string action;
  friend bool operator==(const NeedsApproval&, const NeedsApproval&) = default;
};
// 12: the person is asked to approve a call.
struct ApprovalRequested {
  approval::ApprovalRequest request;
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};
// 13: the answer to an approval request arrived.
struct ApprovalResolved {
  std::string action;
  std::string grant_class;  // the JSON member "class"
  approval::ApprovalDecision decision = approval::ApprovalDecision::Deny;
  friend bool operator==(const ApprovalResolved&, const ApprovalResolved&) = default;
};
// 14: a capability meta-tool ran; `detail` is the text the model received.
struct Capability {
  std::string action;
  std::string detail;
  friend bool operator==(const Capability&, const Capability&) = default;
};
// 15: the model recorded a working-state update.
struct StateUpdate {
  std::string kind;
  std::string text;
  friend bool operator==(const StateUpdate&, const StateUpdate&) = default;
};
// 16: the model recorded a note.
struct Note {
  std::string kind;
  std::string body;
  friend bool operator==(const Note&, const Note&) = default;
};
// 17: the model asks to show the person something.
struct Present {
  vok_core::PresentDirective directive;
  friend bool operator==(const Present&, const Present&) = default;
};
// 18: the settled answer was checked.
struct SelfCheck {
  bool passed = false;
  std::string detail;
  friend bool operator==(const SelfCheck&, const SelfCheck&) = default;
};
// 19: a message the person sent while the turn worked was taken in.
struct Steered {
  std::string text;
  std::string context;  // empty when none
  friend bool operator==(const Steered&, const Steered&) = default;
};
// 20: a model call is tried again, or an unusable reply repaired.
struct Retry {
  std::string role;
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string error;
  bool repair = false;
  friend bool operator==(const Retry&, const Retry&) = default;
};
// 21: steps in a row without progress reached a mark.
struct Stall {
  std::uint32_t idle_steps = 0;
  bool stopped = false;
  friend bool operator==(const Stall&, const Stall&) = default;
};
// 22: the rules put into the prompt, and how many bound rules were left out.
struct Rules {
  std::vector<vok_core::rules::RuleRef> applied;
  std::uint64_t held_back = 0;
  friend bool operator==(const Rules&, const Rules&) = default;
};
// 23: the turn was cancelled.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// 24: the turn was stopped because the application is stopping.
struct Interrupted {
  friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
// 25: the turn's final answer; `streamed` says whether its text already went out.
struct Answer {
  std::string text;
  bool streamed = false;
  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace kinds

struct HarnessEvent {
  using Classified = kinds::Classified;
  using Plan = kinds::Plan;
  using Step = kinds::Step;
  using Context = kinds::Context;
  using TextDelta = kinds::TextDelta;
  using TextWithdrawn = kinds::TextWithdrawn;
  using ModelCall = kinds::ModelCall;
  using ToolCall = kinds::ToolCall;
  using ToolResult = kinds::ToolResult;
  using Duplicate = kinds::Duplicate;
  using Retrieval = kinds::Retrieval;
  using NeedsApproval = kinds::NeedsApproval;
  using ApprovalRequested = kinds::ApprovalRequested;
  using ApprovalResolved = kinds::ApprovalResolved;
  using Capability = kinds::Capability;
  using StateUpdate = kinds::StateUpdate;
  using Note = kinds::Note;
  using Present = kinds::Present;
  using SelfCheck = kinds::SelfCheck;
  using Steered = kinds::Steered;
  using Retry = kinds::Retry;
  using Stall = kinds::Stall;
  using Rules = kinds::Rules;
  using Cancelled = kinds::Cancelled;
  using Interrupted = kinds::Interrupted;
  using Answer = kinds::Answer;

  // The kinds in their fixed order: the index is part of the format.
  using Kind =
      std::variant<Classified, Plan, Step, Context, TextDelta, TextWithdrawn, ModelCall, ToolCall,
                   ToolResult, Duplicate, Retrieval, NeedsApproval, ApprovalRequested,
                   ApprovalResolved, Capability, StateUpdate, Note, Present, SelfCheck, Steered,
                   Retry, Stall, Rules, Cancelled, Interrupted, Answer>;

  Kind kind;

  // The kind's "type" tag: "classified", "tool_result"...
  std::string_view tag() const;

  friend bool operator==(const HarnessEvent&, const HarnessEvent&) = default;
};

VOK_JSON_CODEC(HarnessEvent);

// Where a turn hands its events: called once per event, in order, on the turn's own task;
// the turn goes on only when the call returns.
using EventSink = std::function<void(HarnessEvent)>;

}  // namespace vok_runtime::events
