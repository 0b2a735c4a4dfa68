// HarnessEvent and FileBefore: their JSON forms, one field table per kind.
//
// What each kind takes when a stored form leaves a member out: the members the writer may
// leave out ("files", "before", "context", "repair") and the ones it always writes but older
// or shorter forms may lack ("first_token_ms", "retries", "context_tokens", "raw_tokens")
// read as their empty values; every other member is required. "duration_ms" and "error" of
// a tool result are optional in the object form (absent or null is none) but their elements
// must be there in the array form (null allowed).
#include "vok_runtime/events/harness_event.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_runtime::events {

namespace json = vok_core::json;
using E = HarnessEvent;

namespace {

// Both members are required, since neither field is marked optional or given a default: a stored
// entry with a path but no artifact does not read. The quoted names are the stored form and the
// member pointers are the C++ side. Renaming a C++ member therefore stops the build until the
// table follows, while changing a quoted name still compiles but no longer matches data already
// stored. The order of the fields matters as well, because the array form carries no names and its
// elements are told apart by position.
constexpr auto kFileBefore =
    json::record<FileBefore>("struct FileBefore", json::field("path", &FileBefore::path),
                             json::field("artifact", &FileBefore::artifact));

// The kinds' tables, each described as "struct variant HarnessEvent::<Kind>" in messages.
constexpr auto kHarnessEvent = json::tagged<E::Kind>(
    "internally tagged enum HarnessEvent", "type",
    json::variant<E::Classified>(
        "classified", json::record<E::Classified>("struct variant HarnessEvent::Classified",
                                                  json::field("trivial", &E::Classified::trivial))),
    json::variant<E::Plan>("plan", json::record<E::Plan>("struct variant HarnessEvent::Plan",
                                                         json::field("steps", &E::Plan::steps))),
    json::variant<E::Step>(
        "step",
        json::record<E::Step>("struct variant HarnessEvent::Step",
                              json::field("index", &E::Step::index).with_codec<json::Usize>())),
    json::variant<E::Context>("context",
                              json::record<E::Context>("struct variant HarnessEvent::Context",
                                                       json::field("report", &E::Context::report))),
    json::variant<E::TextDelta>(
        "text_delta", json::record<E::TextDelta>("struct variant HarnessEvent::TextDelta",
                                                 json::field("text", &E::TextDelta::text))),
    json::variant<E::TextWithdrawn>(
        "text_withdrawn",
        json::record<E::TextWithdrawn>("struct variant HarnessEvent::TextWithdrawn",
                                       json::field("text", &E::TextWithdrawn::text))),
    json::variant<E::ModelCall>(
        "model_call",
        json::record<E::ModelCall>(
            "struct variant HarnessEvent::ModelCall", json::field("role", &E::ModelCall::role),
            json::field("model", &E::ModelCall::model), json::field("usage", &E::ModelCall::usage),
            json::field("elapsed_ms", &E::ModelCall::elapsed_ms),
            json::field("first_token_ms", &E::ModelCall::first_token_ms).or_default(),
            json::field("retries", &E::ModelCall::retries).or_default())),
    json::variant<E::ToolCall>(
        "tool_call", json::record<E::ToolCall>("struct variant HarnessEvent::ToolCall",
                                               json::field("id", &E::ToolCall::id),
                                               json::field("action", &E::ToolCall::action),
                                               json::field("input", &E::ToolCall::input))),
    json::variant<E::ToolResult>(
        "tool_result",
        json::record<E::ToolResult>(
            "struct variant HarnessEvent::ToolResult", json::field("id", &E::ToolResult::id),
            json::field("action", &E::ToolResult::action), json::field("ok", &E::ToolResult::ok),
            json::field("summary", &E::ToolResult::summary),
            json::field("invocation", &E::ToolResult::invocation),
            json::field("duration_ms", &E::ToolResult::duration_ms),
            json::field("error", &E::ToolResult::error),
            json::field("context_tokens", &E::ToolResult::context_tokens).or_default(),
            json::field("raw_tokens", &E::ToolResult::raw_tokens).or_default(),
            json::field("files", &E::ToolResult::files).optional(),
            json::field("before", &E::ToolResult::before).optional())),
    json::variant<E::Duplicate>(
        "duplicate", json::record<E::Duplicate>("struct variant HarnessEvent::Duplicate",
                                                json::field("action", &E::Duplicate::action),
                                                json::field("reused", &E::Duplicate::reused))),
    json::variant<E::Retrieval>(
        "retrieval", json::record<E::Retrieval>("struct variant HarnessEvent::Retrieval",
                                                json::field("what", &E::Retrieval::what))),
    json::variant<E::NeedsApproval>(
        "needs_approval",
        json::record<E::NeedsApproval>("struct variant HarnessEvent::NeedsApproval",
                                       json::field("action", &E::NeedsApproval::action))),
    json::variant<E::ApprovalRequested>(
        "approval_requested",
        json::record<E::ApprovalRequested>("struct variant HarnessEvent::ApprovalRequested",
                                           json::field("request", &E::ApprovalRequested::request))),
    json::variant<E::ApprovalResolved>(
        "approval_resolved",
        json::record<E::ApprovalResolved>("struct variant HarnessEvent::ApprovalResolved",
                                          json::field("action", &E::ApprovalResolved::action),
                                          json::field("class", &E::ApprovalResolved::grant_class),
                                          json::field("decision", &E::ApprovalResolved::decision))),
    json::variant<E::Capability>(
        "capability", json::record<E::Capability>("struct variant HarnessEvent::Capability",
                                                  json::field("action", &E::Capability::action),
                                                  json::field("detail", &E::Capability::detail))),
    json::variant<E::StateUpdate>(
        "state_update", json::record<E::StateUpdate>("struct variant HarnessEvent::StateUpdate",
                                                     json::field("kind", &E::StateUpdate::kind),
                                                     json::field("text", &E::StateUpdate::text))),
    json::variant<E::Note>("note", json::record<E::Note>("struct variant HarnessEvent::Note",
                                                         json::field("kind", &E::Note::kind),
                                                         json::field("body", &E::Note::body))),
    json::variant<E::Present>(
        "present", json::record<E::Present>("struct variant HarnessEvent::Present",
                                            json::field("directive", &E::Present::directive))),
    json::variant<E::SelfCheck>(
        "self_check", json::record<E::SelfCheck>("struct variant HarnessEvent::SelfCheck",
                                                 json::field("passed", &E::SelfCheck::passed),
                                                 json::field("detail", &E::SelfCheck::detail))),
    json::variant<E::Steered>(
        "steered",
        json::record<E::Steered>("struct variant HarnessEvent::Steered",
                                 json::field("text", &E::Steered::text),
                                 json::field("context", &E::Steered::context).optional())),
    json::variant<E::Retry>(
        "retry", json::record<E::Retry>("struct variant HarnessEvent::Retry",
                                        json::field("role", &E::Retry::role),
                                        json::field("attempt", &E::Retry::attempt),
                                        json::field("delay_ms", &E::Retry::delay_ms),
                                        json::field("error", &E::Retry::error),
                                        json::field("repair", &E::Retry::repair).optional())),
    json::variant<E::Stall>("stall",
                            json::record<E::Stall>("struct variant HarnessEvent::Stall",
                                                   json::field("idle_steps", &E::Stall::idle_steps),
                                                   json::field("stopped", &E::Stall::stopped))),
    json::variant<E::Rules>(
        "rules",
        json::record<E::Rules>(
            "struct variant HarnessEvent::Rules", json::field("applied", &E::Rules::applied),
            json::field("held_back", &E::Rules::held_back).with_codec<json::Usize>())),
    json::variant<E::Cancelled>(
        "cancelled", json::record<E::Cancelled>("struct variant HarnessEvent::Cancelled")),
    json::variant<E::Interrupted>(
        "interrupted", json::record<E::Interrupted>("struct variant HarnessEvent::Interrupted")),
    json::variant<E::Answer>(
        "answer", json::record<E::Answer>("struct variant HarnessEvent::Answer",
                                          json::field("text", &E::Answer::text),
                                          json::field("streamed", &E::Answer::streamed))));

}  // namespace

// Builds the reader and writer of FileBefore straight from its table, which is enough because the
// table describes the struct itself. HarnessEvent gets handwritten functions below for two
// reasons: its table describes the kind held inside the event, not the event, and its reader has
// to choose a mode before the table is used.
VOK_JSON_CODEC_FROM(FileBefore, kFileBefore)

json::Status json_write(json::Writer& w, const HarnessEvent& v) {
  // Only the kind is written, so the event adds no level of its own to the JSON. The tag and the
  // kind's members share one object: a Retrieval whose what is "notes" becomes
  // {"type":"retrieval","what":"notes"}, and a Cancelled, which has no fields, is just
  // {"type":"cancelled"}. Stored names can differ from the C++ ones, as grant_class of
  // ApprovalResolved is stored as "class". A new kind needs its own entry in the table, with a tag
  // no other kind uses, before it can be written or read.
  return kHarnessEvent.write(w, v.kind);
}

// An event's tag is a word wherever the event stands: inside a tagged record (an orchestrator
// event), whose members are read as buffered content, a number does not name a kind either.
json::Status json_read(const json::In& in, HarnessEvent& out) {
  // Content mode means that an enclosing tagged record has already buffered this event's members.
  // Read in that mode, a "type" of 3 could be taken as the position of a kind, so the same event
  // would be accepted inside another record and refused on its own.
  const bool buffered = in.mode() == json::Mode::content;
  // Only content mode is replaced; an input in another mode goes through as it came. The input is
  // const, so the switch holds for this read and the caller carries on in its own mode. The table
  // reads "type", picks the matching kind and fills out.kind with its members. A model_call
  // without "retries" still reads, with the empty value in its place, but one without "elapsed_ms"
  // fails, and the status returned here is the only sign of it. Callers must check that status
  // before using the event.
  return kHarnessEvent.read(buffered ? in.with_mode(json::Mode::value) : in, out.kind);
}

// Names the kind an event holds without writing the event out: a ToolCall gives "tool_call". The
// name comes from the table that json_write and json_read use, so it equals the "type" in the
// stored form, and code that compares or groups events by tag agrees with stored data. Changing a
// tag in the table changes all three together, and events stored under the old word then no longer
// read.
std::string_view HarnessEvent::tag() const {
  return kHarnessEvent.tag(kind);
}

}  // namespace vok_runtime::events
