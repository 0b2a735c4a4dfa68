// Held chats, internal to the component: chats whose agent runs on another runtime of this
// program (a place, reached through the followed link of that name) and that this window
// lists, shows, writes to and watches as its own. The conversation lives only there; here are
// its stored record (vok_interact::held), its live entry and the relay of its place (desk.hpp).
//
//   lookups     held_chat, shown_held, held_for, held_project, place_of, runtime_of
//   presenting  held_summary, emit_held_summary, keep_changes, held_hello, held_rows,
//               held_working
//   reading     held_read (the chat's state from its runtime), on_place (every call to it)
//   questions   held_question, held_questions, close_held_question
//   life        held_make, held_open, leave_held, ensure_relay, spawn_relay, start_relays
//   events      held_event (one event of a place's stream), held_resync (after a connection)
//
// Nothing here holds a lock across a call to another runtime, a wait or a feed send; the lock
// order is the live table, then the store, then a link. Every call to another runtime goes
// through its link with the link's own time limit and is never retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk.hpp"
#include "vok_core/project.hpp"
#include "vok_host/error.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/watch.hpp"

namespace vok_host {

struct Context;

namespace held {

using HeldChat = vok_interact::held::HeldChat;
using Value = nlohmann::ordered_json;

// ---- lookups ----
// The stored record of `session`; none for an empty id, no record or a failed read.
std::optional<HeldChat> held_chat(const Context& x, std::string_view session);
// The held chat the window shows; none when it shows its own or the record is gone.
std::optional<HeldChat> shown_held(const Context& x);
// The chat named by the text under `key` when it is a non-empty text (none without such a
// record, whatever is shown), else the shown one.
std::optional<HeldChat> held_for(const Context& x, const Value& params, std::string_view key);
// The chat's local project: the store's error, or "this chat's project is gone".
Result<vok_core::Project> held_project(const Context& x, const HeldChat& chat);
// {"name": the place, "state": its link's state, or "gone" when it is not followed}.
Value place_of(const Context& x, const HeldChat& chat);
// The label of the chat's question ids: its runtime id, else the one its link reports, else
// its place.
std::string runtime_of(const Context& x, const HeldChat& chat);
// Why the chat's place cannot be used now; none when its link is "ok".
std::optional<std::string> unreachable(const Context& x, const HeldChat& chat);
// Calls `method` of the chat's runtime: refused with `unreachable`'s reason, "model" added
// from the chat's spec when params have none and it is not empty.
Result<Value> on_place(const Context& x, const HeldChat& chat, std::string_view method,
                       Value params);

// ---- presenting ----
// The window's summary with the chat's own members in place (project, session, model,
// grants, running, changes, place, location).
Value held_summary(const Context& x, const HeldChat& chat);
// Sends the chat's summary event, only while it is the shown chat.
void emit_held_summary(const Context& x, const HeldChat& chat);
// Keeps the count of a "place_changes" answer as the changes of the chat's live entry (when it
// has one) and tells the page ("place_changes" {session, place, count}); whether the kept
// count changed.
bool keep_changes(const Context& x, const HeldChat& chat, const Value& changes);
struct HelloParts {
  std::optional<std::string> running;
  Value summary;
  Value live;  // the running turn's events
};
HelloParts held_hello(const Context& x, const HeldChat& chat);
// The chat-list rows of the held chats of `project` (every project's without), newest first.
Value held_rows(const Context& x, std::optional<std::string_view> project);
// The working rows of the held chats that run a turn.
Value held_working(const Context& x);
// The working rows of every open conversation, then of the held chats; and its event sent.
Value working_all(const Context& x);
void emit_working_all(const Context& x);

// Whether `v` is a non-negative whole number.
bool whole(const Value& v);

// ---- reading ----
// "chat_read" of the chat (limit 0) into its live entry and, when its title or turns
// changed, its record; the whole answer.
Result<Value> held_read(const Context& x, const HeldChat& chat);

// ---- questions ----
// The local question of an approval event of the chat's runtime, labelled `label`, cut to what
// its card shows whatever that runtime sent: "title" at most kCardTitleBytes, "line"
// kCardLineBytes, "chat" kCardChatBytes, at most kCardChoices "choices" of a label, a decision
// and a hint, and a "request" of its "action", "agent", "task", "target" and an "input" cut to
// kCardInputBytes of keys and texts (what the card's details show). None for an id whose text
// is longer than kCardIdBytes: such a question could not be answered by its id.
std::optional<Value> held_question(const Context& x, const HeldChat& chat, std::string_view label,
                                   const Value& event);
inline constexpr std::size_t kCardTitleBytes = 1024;
inline constexpr std::size_t kCardLineBytes = 4096;
inline constexpr std::size_t kCardChatBytes = 256;
inline constexpr std::size_t kCardChoices = 8;
inline constexpr std::size_t kCardInputBytes = 4096;
inline constexpr std::size_t kCardIdBytes = 256;
// What a held chat's live entry keeps of what its runtime sends it wholesale (a turn's start,
// a "chat_read" answer, a new summary), cut as its cards are whatever that runtime sent, so
// that every page load's "hello" and every "working" event stays small however many held chats
// run: the running turn's input as a card's line (kCardLineBytes); of a summary the members
// shown here ("session", "model", "grants") within kHeldSummaryBytes of keys and texts; of the
// running turn's events read at once those within kHeldLiveBytes, texts cut where they end.
std::string held_input(std::string_view input);
Value held_summary_kept(const Value& summary);
std::vector<Value> held_events_kept(const Value& live);
inline constexpr std::size_t kHeldSummaryBytes = 16U << 10;
inline constexpr std::size_t kHeldLiveBytes = 256U << 10;
// Copies of every held chat's questions: chats in the table's order, each in arrival order.
std::vector<Value> held_questions(const Context& x);
// The most questions one held chat keeps open: far more than its own turn (one question at
// a time) and the tasks of its project ask together, as the host's table holds a question
// only while its asker waits on it.
inline constexpr std::size_t kHeldQuestions = 64;
// The most bytes (of their compact text) the questions of every held chat together keep: a
// card is a few KiB at most, so every page load's "hello" stays small whatever other runtimes
// send.
inline constexpr std::size_t kHeldQuestionBytes = 512U << 10;
// Adds `question` to the open questions of the chat `session` in `live`; beyond kHeldQuestions
// that chat's oldest is let go, and beyond kHeldQuestionBytes over every chat the oldest of the
// chat that keeps the most bytes, until the new one fits. The local ids of the questions it let
// go.
std::vector<std::string> keep_question(std::map<std::string, HeldLive, std::less<>>& live,
                                       std::string_view session, Value question);
// Removes the chat's questions of local id `id`; "approval_closed" when one went.
void close_held_question(const Context& x, std::string_view session, std::string_view id);

// ---- life ----
// A chat made on a place: either the copy's question for the person, or the chat.
struct Asked {
  Value ask;
};
struct Made {
  HeldChat chat;
  Value copy;  // the project copy's whole answer
};
using Making = std::variant<Asked, Made>;
// Makes a chat on `place` for `project`, after sending the project's copy there; records it
// and its fresh live entry. Nothing is shown.
Result<Making> held_make(const Context& x, std::string_view place, std::string_view model,
                         const vok_core::Project& project, bool big,
                         const vok_os::sync::CancelToken& cancel);
// Shows the chat (its project opened first when another one is shown), reads it once and
// sends its summary; the summary. Never fails.
Value held_open(const Context& x, const HeldChat& chat, const vok_os::sync::CancelToken& cancel);
// Stops showing a held chat; the window's own chat is told again when it runs no turn.
void leave_held(const Context& x, const vok_os::sync::CancelToken& cancel);
// The relay of `place` started or found, and waited for until it is ready, at most 5 seconds
// from the start of the wait whatever its step; a relay that ended is not waited for.
void ensure_relay(const Context& x, std::string_view place);
// The relay of `place` started or found: its ready flag and step, or the flag alone.
RelayWatch watch_relay(const Context& x, std::string_view place);
vok_os::sync::Watch<bool>::Receiver spawn_relay(const Context& x, std::string_view place);
// One relay for every place that holds a stored chat.
void start_relays(const Context& x);
// Clears what this host keeps for a removed computer `place` and its held chats `sessions`:
// the project Terminal routes there, the chats' subscriptions, live entries and questions
// (each closed), the place's relay, and the window's view of one of its chats.
void forget_place(const Context& x, std::string_view place,
                  const std::vector<std::string>& sessions,
                  const vok_os::sync::CancelToken& cancel);

// ---- events ----
// One event of `place`'s stream: reduced, matched with the chats held there and this host's
// project Terminal routes, reflected in the live entry and sent into the feed.
void held_event(const Context& x, std::string_view place, const Value& event);
// The catch-up after the relay of `place` connected.
void held_resync(const Context& x, std::string_view place);

}  // namespace held

}  // namespace vok_host
