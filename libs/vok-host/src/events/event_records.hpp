// The field tables of the feed's events (vok_host/events.hpp) but "orch" (orch_records.hpp),
// for the emitter and for the page's records of the events beside it. Internal to the
// component; include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_host/events.hpp"

namespace vok_host::events::records {

// Binds the members of each event struct to the JSON keys they travel under, as compile-time
// tables that hold member pointers and no event data. The keys matter beyond the codec: Feed::send
// and FeedPosition::running find "session", "text" and "input" by literal name, so renaming one
// here still compiles but silently cuts the event off from its turn log. None of these tables
// lists "kind", which the feed also reads, or "seq", which send sets itself under its lock.
inline constexpr auto kTurnStarted = vok_core::json::record<TurnStarted>(
    "struct TurnStarted", vok_core::json::field("input", &TurnStarted::input),
    vok_core::json::field("session", &TurnStarted::session));

// Feed::send joins consecutive events of kind "text" for one session through the "text" key: "Hel"
// with seq 7 and "lo" with seq 8 become one log entry, "Hello" with seq 8. A piece whose "text" is
// not a string is logged as an event of its own and ends the run.
inline constexpr auto kTurnText = vok_core::json::record<TurnText>(
    "struct TurnText", vok_core::json::field("text", &TurnText::text),
    vok_core::json::field("session", &TurnText::session));

// In a turn log, an event of a kind other than "text" closes the open text run, so text, event,
// text stays three entries in that order.
inline constexpr auto kTurnEvent = vok_core::json::record<TurnEvent>(
    "struct TurnEvent", vok_core::json::field("event", &TurnEvent::event),
    vok_core::json::field("activity", &TurnEvent::activity),
    vok_core::json::field("session", &TurnEvent::session));

inline constexpr auto kTurnCleanup = vok_core::json::record<TurnCleanup>(
    "struct TurnCleanup", vok_core::json::field("session", &TurnCleanup::session),
    vok_core::json::field("message", &TurnCleanup::message));

// "session" must carry the same string as the turn's start: on kind "turn_finished" send appends
// the event and then erases the log found under that key. With another string the log would stay
// until the session's next start replaces it.
inline constexpr auto kTurnFinished = vok_core::json::record<TurnFinished>(
    "struct TurnFinished", vok_core::json::field("session", &TurnFinished::session),
    vok_core::json::field("ok", &TurnFinished::ok),
    vok_core::json::field("cancelled", &TurnFinished::cancelled),
    vok_core::json::field("error", &TurnFinished::error),
    vok_core::json::field("out_of_credit", &TurnFinished::out_of_credit),
    vok_core::json::field("answer", &TurnFinished::answer),
    vok_core::json::field("steps", &TurnFinished::steps),
    vok_core::json::field("footer", &TurnFinished::footer),
    vok_core::json::field("index", &TurnFinished::index),
    vok_core::json::field("result", &TurnFinished::result),
    vok_core::json::field("elapsed_ms", &TurnFinished::elapsed_ms),
    vok_core::json::field("undelivered", &TurnFinished::undelivered),
    vok_core::json::field("summary", &TurnFinished::summary));
// A "text" key alone does not make an event fold; send joins pieces by kind, so output sent under
// another kind keeps one log entry per piece.
inline constexpr auto kToolOutput = vok_core::json::record<ToolOutput>(
    "struct ToolOutput", vok_core::json::field("session", &ToolOutput::session),
    vok_core::json::field("call", &ToolOutput::call),
    vok_core::json::field("text", &ToolOutput::text));

// Only "place" is marked optional.
inline constexpr auto kApprovalAsked = vok_core::json::record<ApprovalAsked>(
    "struct ApprovalAsked", vok_core::json::field("id", &ApprovalAsked::id),
    vok_core::json::field("request", &ApprovalAsked::request),
    vok_core::json::field("line", &ApprovalAsked::line),
    vok_core::json::field("title", &ApprovalAsked::title),
    vok_core::json::field("choices", &ApprovalAsked::choices),
    vok_core::json::field("session", &ApprovalAsked::session),
    vok_core::json::field("chat", &ApprovalAsked::chat),
    vok_core::json::field("project", &ApprovalAsked::project),
    vok_core::json::field("place", &ApprovalAsked::place).optional());

// With no "session" key, send adds the event to the backlog but to no turn log, so a page that
// attaches later does not find it in Feed::position.
inline constexpr auto kApprovalClosed = vok_core::json::record<ApprovalClosed>(
    "struct ApprovalClosed", vok_core::json::field("id", &ApprovalClosed::id));

// A record without fields: the event's arrival is the whole message.
inline constexpr auto kAttentionChanged =
    vok_core::json::record<AttentionChanged>("struct AttentionChanged");

// send looks for "session" at the top level only, so one nested inside the summary would not tie
// this event to a turn log.
inline constexpr auto kSummaryChanged = vok_core::json::record<SummaryChanged>(
    "struct SummaryChanged", vok_core::json::field("summary", &SummaryChanged::summary));

inline constexpr auto kWorkingChanged = vok_core::json::record<WorkingChanged>(
    "struct WorkingChanged", vok_core::json::field("working", &WorkingChanged::working));

inline constexpr auto kFilesChanged = vok_core::json::record<FilesChanged>(
    "struct FilesChanged", vok_core::json::field("project", &FilesChanged::project),
    vok_core::json::field("paths", &FilesChanged::paths),
    vok_core::json::field("session", &FilesChanged::session),
    vok_core::json::field("ref", &FilesChanged::ref));

inline constexpr auto kProcEvent = vok_core::json::record<ProcEvent>(
    "struct ProcEvent", vok_core::json::field("session", &ProcEvent::session),
    vok_core::json::field("ref", &ProcEvent::ref),
    vok_core::json::field("event", &ProcEvent::event),
    vok_core::json::field("here", &ProcEvent::here));

// The key "_client_owner" differs from its member's name, unlike the other keys here, so a search
// for the member alone misses readers of the JSON. "session" and "ref" are the two fields not
// marked optional.
inline constexpr auto kTerm = vok_core::json::record<Term>(
    "struct Term", vok_core::json::field("session", &Term::session),
    vok_core::json::field("ref", &Term::ref),
    vok_core::json::field("generation", &Term::generation).optional(),
    vok_core::json::field("cursor", &Term::cursor).optional(),
    vok_core::json::field("data", &Term::data).optional(),
    vok_core::json::field("exit", &Term::exit).optional(),
    vok_core::json::field("_client_owner", &Term::client_owner).optional());

// Emitter::emit fills this one, which lets a caller send a named payload that has no struct of its
// own.
inline constexpr auto kExt =
    vok_core::json::record<Ext>("struct Ext", vok_core::json::field("name", &Ext::name),
                                vok_core::json::field("payload", &Ext::payload));

inline constexpr auto kOrchPost = vok_core::json::record<OrchPost>(
    "struct OrchPost", vok_core::json::field("session", &OrchPost::session),
    vok_core::json::field("post", &OrchPost::post));
// Addressed by project, task and agent instead of a session, so its pieces are not folded in a
// turn log.
inline constexpr auto kOrchText = vok_core::json::record<OrchText>(
    "struct OrchText", vok_core::json::field("project", &OrchText::project),
    vok_core::json::field("task", &OrchText::task),
    vok_core::json::field("agent", &OrchText::agent),
    vok_core::json::field("text", &OrchText::text));
inline constexpr auto kOrchLagged = vok_core::json::record<OrchLagged>(
    "struct OrchLagged", vok_core::json::field("missed", &OrchLagged::missed));
// "session" may be absent; send then treats the event as belonging to no turn.
inline constexpr auto kSessionsChanged = vok_core::json::record<SessionsChanged>(
    "struct SessionsChanged",
    vok_core::json::field("session", &SessionsChanged::session).optional());

}  // namespace vok_host::events::records
