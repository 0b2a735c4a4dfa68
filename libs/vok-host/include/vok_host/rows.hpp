// The host's methods as declared rows: one row per method holds every fact about it that the
// router, the transports and the page need. A row is declared the way a record's field is:
//
//   rows::row("send").device().chat_scoped().gives(rows::kOwnPage).by(&send_handler)
//
// name         the method text, matched byte for byte; with `.prefix()` every method that
//              starts with it (the "chat_" family)
// scope        the least caller scope that may call it: `.device()` (a paired phone or
//              browser page: the chat methods it needs to read and drive chats) or `.owner()`
//              (everything that installs or runs programs, reads or sets keys, changes project
//              folders, adds computers, signs devices out or reaches feature handlers). A row
//              must say which: one that does not is answered as the owner's and fails the
//              rows test.
// relay class  what the held-chat relay does with the call before the router runs it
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

// What the held-chat relay does with a call before the router runs it.
enum class Relay : std::uint8_t {
  other,        // refused while the window shows a held chat, else handled here
  local,        // always handled here, whatever the window shows
  leave_first,  // leaves a held chat the window shows, then handled here
  chat_scoped,  // relayed when the chat it concerns is held elsewhere, else handled here
  relay_only,   // answered only by the relay ("place_*"); otherwise unknown here
};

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
  Relay relay = Relay::other;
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
  constexpr Row chat_scoped() const {
    return with([](Row& r) { r.relay = Relay::chat_scoped; });
  }
  constexpr Row relay_only() const {
    return with([](Row& r) { r.relay = Relay::relay_only; });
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
// The row of `method`: the one of that exact name, else the prefix row it starts with; none
// for any other text.
const Row* find(std::string_view method);
// The least scope for `method`: its row's; the owner's for a row without one and for a
// method without a row.
CallerScope scope_of(std::string_view method);

// Admits a call of `method` (whose row is `row`, none for an unknown method) from `caller`:
// refuses a window-only method from another transport and a caller below the method's scope,
// and otherwise makes object params the row's own: every "_" member removed, the row's given
// members set. The refusal's text when the call may not go on.
std::optional<std::string> admit(const Row* row, const HostCaller& caller, Value& params);

// The refusal of a call the relay cannot route while the window shows a chat held on
// `place`; none when the call may go on.
std::optional<std::string> relay_refusal(std::string_view method,
                                         std::optional<std::string_view> shown_place);

// Runs a row's answer for `method` (a row without handler answers as the row says).
Result<Value> answer(const Row& row, std::string_view method, const Context& context,
                     const Value& params, const vok_os::sync::CancelToken& cancel);

}  // namespace rows
}  // namespace vok_host
