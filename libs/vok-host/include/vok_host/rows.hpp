// The host's methods as declared rows: one row per method holds every fact about it that the
// router, the transports and the page need. A row is declared the way a record's field is:
//
//   rows::row("send").device().held(rows::Relay::send).gives(rows::kOwnPage).by(&send_handler)
//
// name         the method text, matched byte for byte; with `.prefix()` every method that
//              starts with it and has no row of its own (the "chat_" family), the longest
//              such prefix when several are declared
// scope        the least caller scope that may call it: `.device()` (a paired phone or
//              browser page: the chat methods it needs to read and drive chats) or `.owner()`
//              (everything that installs or runs programs, reads or sets keys, changes project
//              folders, adds computers, signs devices out or reaches feature handlers). A row
//              must say which: one that does not is answered as the owner's and fails the
//              rows test.
// relay class  how the call behaves for a chat held on another computer (`Relay`): handled here
//              (`.local()`), after leaving a shown held chat (`.leave_first()`), refused while
//              one is shown (`.refused_when_held()`), or one step of the held-chat route
//              (`.held(Relay::send)`). A row must say which: one that does not is refused
//              while a held chat is shown and fails the rows test
// given        the private ("_") members the host sets from the caller (`.gives(...)`)
// answer       its handler (`.by(...)`); without one, a fixed refusal (`.answers(text)`) or
//              "unknown method `{method}`" (`.unknown_here()`). A row must say which: one that
//              says none is answered as an unknown method and fails the rows test
// shapes       the members of its params record, given by a handler that reads its params
//              through a table (`.by(params::reads<kTable, &handler>)`, params.hpp), and of
//              its answer record (`.returns(answers::shape<kTable>)`, answers.hpp): the
//              declarations program prints them and the page's wire types are made from them;
//              an answer that is no record of the host's (a list or a view its codec writes)
//              names the page's type of it instead (`.returns_page("TranscriptTurn[]")`), and
//              one that is a list without "limit" and a page with it names both
//
// Each feature declares its rows in its own source file and the table gathers them once;
// nothing else keeps a list of method names. The transports read nothing here: they say who
// calls (vok_server::HostCaller) and `Host::call` admits the call by its row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_host/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_host {

struct Context;

namespace rows {

using vok_server::CallerScope;
using vok_server::HostCaller;
using Value = nlohmann::ordered_json;

// How a call behaves for a chat held on another computer: the held-chat route's step for it
// (held/route.hpp), which runs before the row's own answer. Every row declares one; a row that
// does not is refused while a held chat is shown and fails the rows test.
enum class Relay : std::uint8_t {
  unset,        // not declared
  refused,      // refused while the window shows a held chat, else handled here
  local,        // always handled here, whatever the window shows
  leave_first,  // leaves a held chat the window shows, then handled here
  // What belongs to another computer, whatever the window shows:
  resource,       // a held chat's resource or a project Terminal route elsewhere
  dictation,      // a recording on the computer its "place" names
  place_models,   // the models of the computer "place" names
  place_key,      // a provider key sent to the shown chat's computer or to "place"
  place_changes,  // the held chat's project copy: its changes counted
  place_bring,    // the held chat's project copy: its changes brought back
  // A held chat opened, made or answered:
  open_session,  // shows a held chat "id" names, else leaves the shown one
  new_session,   // a chat made on "place" and shown, else leaves the shown one
  approve,       // a held chat's question answered on its runtime
  // The chat methods of a held chat named by its params ("session", "id"), else the shown one,
  // carried under "chat_" and the method's name:
  chat_named,  // "steer", "cancel": {"session", "text"}
  rename,      // "rename_session": the title kept here once its runtime took it
  transcript,  // "transcript": a page of "chat_read"
  // The shown held chat's methods, carried to its runtime:
  send,           // "chat_send", after a turn cut off from this side ended there
  model,          // "chat_model", the model kept here once its runtime took it
  summary,        // the held chat's summary as this side keeps it
  no_context,     // answered null: the computer's context belongs to the chat's runtime
  call,           // one call of a turn, read from "chat_trace"
  command,        // the slash commands that work here or leave the shown chat; no others
  trace,          // "chat_trace" with the turn's index
  context,        // "chat_context"
  shown_plain,    // "chat_" and the method's name, with no params
  shown_whole,    // "chat_" and the method's name, with the call's params and its session
  setup,          // "chat_setup", with the call's params and its session
  model_account,  // "chat_" and the method's name, with the call's params as they are
  // Handled here in one form and refused in the other while a held chat is shown:
  every_agent,  // "agents" with "all": true is every project's listing, here
  computer,     // "capability_turn" of the computer belongs to the chat's runtime
};

// The name of a relay class, as the declarations print it ("send", "refused", ...).
std::string_view relay_name(Relay relay);

// The private members a row's params get from the caller; every other "_" member a caller
// sent is removed first, so no caller can pose as another.
using Given = std::uint8_t;
inline constexpr Given kDevice = 1;          // "_by" and "_origin", from a server caller
inline constexpr Given kDictationOwner = 2;  // "_dictation_owner"
inline constexpr Given kOwnPage = 4;         // "_own_page": true from the window's own page
inline constexpr Given kOwner = 8;           // "_owner": true when the owner calls
inline constexpr Given kCaller = 16;         // "_caller": who calls (HostCaller::owner)
// "_client_owner": the device a device route of the server calls for (HostCaller::owner's
// "device:<id>")
inline constexpr Given kClientOwner = 32;

// A method's handler: the open conversations, the feed and the engine, and the call's params.
using Handler = Result<Value> (*)(const Context&, const Value& params,
                                  const vok_os::sync::CancelToken&);
// The handler of a whole prefix family, given the method's name.
using FamilyHandler = Result<Value> (*)(const Context&, std::string_view method,
                                        const Value& params, const vok_os::sync::CancelToken&);

// One member of a row's params or answer record, as the page's wire types write it: its key,
// its type in TypeScript ("string", "number", "boolean", "string[]", "unknown", …) and whether
// it may be left out.
struct ShapeMember {
  std::string_view name;
  std::string_view type;
  bool optional = false;
};
// The members of a record in table order (made from its field table on first use).
using Shape = std::span<const ShapeMember> (*)();

// A handler that reads its params through a table, with the shape of that table.
struct Reading {
  Handler handler = nullptr;
  Shape params = nullptr;
};

struct Row {
  std::string_view name;
  std::optional<CallerScope> scope;
  Relay relay = Relay::unset;
  bool is_prefix = false;
  Given given = 0;
  // Refused with this text unless the window's own page calls; empty: any transport.
  std::string_view window_refusal;
  Handler handler = nullptr;
  FamilyHandler family = nullptr;  // a prefix row's, asked before `handler`
  std::string_view refusal;        // the fixed answer of a row without handler
  bool unknown = false;            // answered "unknown method `{method}`"
  Shape params_shape = nullptr;    // the params record; none: params read by hand
  Shape answer_shape = nullptr;    // the answer record; none: an answer written by hand
  // The page's type of an answer that is no record of the host's ("Trace | null"); empty: none
  // named. With an answer record too, the answer is one or the other.
  std::string_view answer_page_type;

  constexpr Row device() const {
    return with([](Row& r) { r.scope = CallerScope::device; });
  }
  constexpr Row owner() const {
    return with([](Row& r) { r.scope = CallerScope::owner; });
  }
  constexpr Row local() const {
    return with([](Row& r) { r.relay = Relay::local; });
  }
  constexpr Row leave_first() const {
    return with([](Row& r) { r.relay = Relay::leave_first; });
  }
  constexpr Row refused_when_held() const {
    return with([](Row& r) { r.relay = Relay::refused; });
  }
  constexpr Row held(Relay step) const {
    Row r = *this;
    r.relay = step;
    return r;
  }
  constexpr Row prefix() const {
    return with([](Row& r) { r.is_prefix = true; });
  }
  constexpr Row gives(Given g) const {
    Row r = *this;
    r.given = static_cast<Given>(r.given | g);
    return r;
  }
  constexpr Row window_only(std::string_view text) const {
    Row r = *this;
    r.window_refusal = text;
    return r;
  }
  constexpr Row by_family(FamilyHandler h) const {
    Row r = *this;
    r.family = h;
    return r;
  }
  constexpr Row by(Handler h) const {
    Row r = *this;
    r.handler = h;
    return r;
  }
  constexpr Row by(Reading reading) const {
    Row r = *this;
    r.handler = reading.handler;
    r.params_shape = reading.params;
    return r;
  }
  // The params record of a row whose params another step reads (the relay's own methods,
  // read by the held route): its shape only.
  constexpr Row takes(Shape shape) const {
    Row r = *this;
    r.params_shape = shape;
    return r;
  }
  constexpr Row returns(Shape shape) const {
    Row r = *this;
    r.answer_shape = shape;
    return r;
  }
  constexpr Row returns_page(std::string_view type) const {
    Row r = *this;
    r.answer_page_type = type;
    return r;
  }
  constexpr Row answers(std::string_view text) const {
    Row r = *this;
    r.refusal = text;
    return r;
  }
  constexpr Row unknown_here() const {
    return with([](Row& r) { r.unknown = true; });
  }

 private:
  template <class F>
  constexpr Row with(F f) const {
    Row r = *this;
    f(r);
    return r;
  }
};

constexpr Row row(std::string_view name) {
  Row r;
  r.name = name;
  return r;
}

// A record the page reads inside answers and events (a conversations list's row), declared by
// its page type's name and the shape of the table that writes it: the page's wire types make
// the type from it instead of naming it by hand.
struct PageRecord {
  std::string_view name;
  Shape shape = nullptr;
};

// Every declared row, in the order of the features and of their declarations.
std::span<const Row> all();
// Every declared page record, in the order of the features.
std::span<const PageRecord> page_records();
// The row of `method`: the one of that exact name, else the longest prefix row it starts
// with; none for any other text.
const Row* find(std::string_view method);
// The least scope for `method`: its row's; the owner's for a row without one and for a
// method without a row.
CallerScope scope_of(std::string_view method);

// Admits a call of `method` (whose row is `row`, none for an unknown method) from `caller`:
// refuses a window-only method from another transport and a caller below the method's scope,
// and otherwise makes object params the row's own: every "_" member removed, the row's given
// members set. The refusal's text when the call may not go on.
std::optional<std::string> admit(const Row* row, const HostCaller& caller, Value& params);

// The refusal of a call the held-chat route refuses while the window shows a chat held on
// `place` (a row declared `refused` or not at all, or a method without a row): "`{method}` is
// not routed for resources on {place}; nothing ran on this computer".
std::string not_routed(std::string_view method, std::string_view place);

// Runs a row's answer for `method` (a row without handler answers as the row says).
Result<Value> answer(const Row& row, std::string_view method, const Context& context,
                     const Value& params, const vok_os::sync::CancelToken& cancel);

}  // namespace rows
}  // namespace vok_host
