// The host's feed events as records, each declared once with its field table (events.cpp)
// and written by one emitter, `event_of`: {"kind": the record's kind, then its members in
// table order} ("seq" follows, set by the feed). Every text is written with invalid UTF-8
// replaced by U+FFFD, so an event never loses a member to a byte it could not write.
//
// By feature:
//   turns        "turn_started", "text", "event", "turn_cleanup", "turn_finished" (one
//                shape, however the turn ended), "tool_output" (handed on unnumbered)
//   approvals    "approval", "approval_closed", "attention"
//   the window   "summary", "working", "files_changed"
//   processes    "proc"
//   Terminals    "term"
//   handlers     "ext"
//   the team     "orch", "post", "orch_text" (handed on unnumbered), "orch_lagged"
//   attention    "sessions"
// `kinds()` lists every kind with its members, the list the page's contract is held to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vok_core/json/declare.hpp"
#include "vok_core/resource.hpp"

namespace vok_host::events {

using Value = nlohmann::ordered_json;

// ---- turns ----

// The person's message of a turn that starts.
struct TurnStarted {
  static constexpr std::string_view kKind = "turn_started";
  std::string input;
  std::string session;
};
VOK_JSON_CODEC(TurnStarted);

// A piece of the answer's text as it streams.
struct TurnText {
  static constexpr std::string_view kKind = "text";
  std::string text;
  std::string session;
};
VOK_JSON_CODEC(TurnText);

// One event of the running turn (a tool call, its result, an approval's outcome...) with its
// activity line (null when it has none).
struct TurnEvent {
  static constexpr std::string_view kKind = "event";
  Value event;
  Value activity;
  std::string session;
};
VOK_JSON_CODEC(TurnEvent);

// The turn's pending changes could not be finished yet; the host retries.
struct TurnCleanup {
  static constexpr std::string_view kKind = "turn_cleanup";
  std::string session;
  std::string message;
};
VOK_JSON_CODEC(TurnCleanup);

// How a turn ended, in one shape: a turn that crashed has every member too (no footer, no
// index, no summary).
struct TurnFinished {
  static constexpr std::string_view kKind = "turn_finished";
  std::string session;
  bool ok = false;
  bool cancelled = false;
  std::optional<std::string> error;
  Value out_of_credit;  // the provider's notice, null when credit did not run out
  std::string answer;
  std::uint64_t steps = 0;
  std::vector<std::string> footer;
  std::optional<std::uint32_t> index;  // where the turn's trace was stored
  bool result = false;                 // a failed turn whose trace was stored
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> undelivered;
  Value summary;  // the window's summary when the turn was the window's, else null
};
VOK_JSON_CODEC(TurnFinished);
// The members of "turn_finished" that a turn whose thread failed leaves out.
inline constexpr std::array<std::string_view, 5> kCrashLeavesOut = {
    "out_of_credit", "footer", "index", "result", "elapsed_ms"};

// What a running tool call of a turn reports (a program's output as it comes), handed on
// without a `seq`: it is for those watching now and is kept nowhere.
struct ToolOutput {
  static constexpr std::string_view kKind = "tool_output";
  std::string session;
  std::string call;
  std::string text;
};
VOK_JSON_CODEC(ToolOutput);

// ---- approvals ----

// A question of the approval gate, open until "approval_closed" with its id. The question of
// a chat held on another computer names that computer ("place"); others have none.
struct ApprovalAsked {
  static constexpr std::string_view kKind = "approval";
  std::uint64_t id = 0;
  Value request;
  std::string line;
  std::string title;
  Value choices;
  Value session;
  Value chat;
  Value project;
  std::optional<std::string> place;
};
VOK_JSON_CODEC(ApprovalAsked);

// An approval (a number) or an orchestrator's question (a text) that is no longer open.
struct ApprovalClosed {
  static constexpr std::string_view kKind = "approval_closed";
  Value id;
};
VOK_JSON_CODEC(ApprovalClosed);

// The attention list changed: the page reads it anew.
struct AttentionChanged {
  static constexpr std::string_view kKind = "attention";
};
VOK_JSON_CODEC(AttentionChanged);

// ---- the window ----

struct SummaryChanged {
  static constexpr std::string_view kKind = "summary";
  Value summary;
};
VOK_JSON_CODEC(SummaryChanged);

struct WorkingChanged {
  static constexpr std::string_view kKind = "working";
  Value working;
};
VOK_JSON_CODEC(WorkingChanged);

// Files of a project a chat watches changed: one event per watching chat.
struct FilesChanged {
  static constexpr std::string_view kKind = "files_changed";
  std::string project;
  std::vector<std::string> paths;
  std::string session;
  Value ref;  // the reference the chat subscribed under
};
VOK_JSON_CODEC(FilesChanged);

// ---- project processes ----

// An event of a project process (its start, a piece of its output, a change of its state)
// for one chat that watches it: one event per watching chat.
struct ProcEvent {
  static constexpr std::string_view kKind = "proc";
  std::string session;
  Value ref;    // the reference the chat watches under, its id the process id
  Value event;  // the process event: {"type": "started"|"output"|"changed", ...}
  bool here = true;
};
VOK_JSON_CODEC(ProcEvent);

// ---- Terminals ----

// A terminal's output for one watcher ("generation", "cursor" just past the chunk, "data"),
// its end for one watcher ("generation", "exit": true), or the end of the project routes to
// it ("exit": true and "_client_owner", the device that opened the route or null). "session"
// is the watcher's chat, empty for a route.
struct Term {
  static constexpr std::string_view kKind = "term";
  std::string session;
  Value ref;
  std::optional<std::string> generation;
  std::optional<std::uint64_t> cursor;
  std::optional<std::string> data;
  std::optional<bool> exit;
  std::optional<Value> client_owner;
};
VOK_JSON_CODEC(Term);

// ---- feature handlers ----

struct Ext {
  static constexpr std::string_view kKind = "ext";
  std::string name;
  Value payload;
};
VOK_JSON_CODEC(Ext);

// ---- Orchestration forwarding ----

// An event of the followed orchestrator with its wording: the event's JSON form, its line and
// tone (null when the event has no wording) and, for an agent's turn event, its activity line
// (null otherwise).
struct Orch {
  static constexpr std::string_view kKind = "orch";
  Value event;
  Value line;
  Value tone;
  Value activity;
  // Only in a watching chat's own copy (attention forwarding): that chat and the reference
  // under which it watches the project's orchestration stream.
  std::optional<std::string> session;
  std::optional<vok_core::resource::ResourceRef> ref;
};
VOK_JSON_CODEC(Orch);

// A result or message an orchestrated agent posted into a chat.
struct OrchPost {
  static constexpr std::string_view kKind = "post";
  std::string session;
  Value post;
};
VOK_JSON_CODEC(OrchPost);

// A piece of an orchestrated agent's streamed text.
struct OrchText {
  static constexpr std::string_view kKind = "orch_text";
  std::string project;
  std::string task;
  std::string agent;
  std::string text;
};
VOK_JSON_CODEC(OrchText);

// The forwarder fell behind the orchestrator and lost `missed` events.
struct OrchLagged {
  static constexpr std::string_view kKind = "orch_lagged";
  std::uint64_t missed = 0;
};
VOK_JSON_CODEC(OrchLagged);
// ---- Attention forwarding ----

// The list entry of one conversation (an agent's, "agent:{project}:{agent}", or an
// automation's) changed; without `session`, after the forwarder lost events, any may have.
struct SessionsChanged {
  static constexpr std::string_view kKind = "sessions";
  std::optional<std::string> session;
};
VOK_JSON_CODEC(SessionsChanged);

// ---- the emitter ----

Value event_of(const TurnStarted& e);
Value event_of(const TurnText& e);
Value event_of(const TurnEvent& e);
Value event_of(const TurnCleanup& e);
Value event_of(const TurnFinished& e);
Value event_of(const ToolOutput& e);
Value event_of(const ApprovalAsked& e);
Value event_of(const ApprovalClosed& e);
Value event_of(const AttentionChanged& e);
Value event_of(const SummaryChanged& e);
Value event_of(const WorkingChanged& e);
Value event_of(const FilesChanged& e);
Value event_of(const ProcEvent& e);
Value event_of(const Term& e);
Value event_of(const Ext& e);
Value event_of(const Orch& e);
Value event_of(const OrchPost& e);
Value event_of(const OrchText& e);
Value event_of(const OrchLagged& e);
Value event_of(const SessionsChanged& e);

// The same event's compact text, appended to `out` (the bytes `event_of`'s value writes to):
// a long listing of them is written straight into one text.
void append_event_text(std::string& out, const Orch& e);

// Every kind above with its members in order ("kind" and "seq" left out): those always
// written, then those written only when they hold something ("sessions" names its chat only
// when it knows it; a watching chat's copy of "orch" adds "session" and "ref"; a crashed
// turn's "turn_finished" has none of kCrashLeavesOut), and whether the feed numbers it
// ("tool_output" is handed on as it comes, without a "seq"). The event's
// record (event_shapes) gives the order of both together.
struct Kind {
  std::string_view kind;
  std::vector<std::string_view> members;
  std::vector<std::string_view> optional = {};
  bool numbered = true;
};
std::span<const Kind> kinds();

}  // namespace vok_host::events
