// Feed events as client envelopes and the event-stream frames (client_event.hpp).
#include "vok_server/serve/client_event.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/resource.hpp"
#include "vok_server/served_host.hpp"

namespace vok_server::serve {

namespace json = vok_core::json;

namespace {

// Accepts a whole number stored as either signed or unsigned. A negative number, a fraction, text
// or null gives none, so -1 is never turned into a huge unsigned value.
std::optional<std::uint64_t> unsigned_member(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Null only when the key is absent; a member holding JSON null gives a pointer to that null. The
// pointer refers into `event` and must not outlive it.
const json::Value* member(const json::Value& event, std::string_view key) {
  const auto it = event.find(key);
  return it == event.end() ? nullptr : &*it;
}

bool is_true(const json::Value* v) {
  return v && v->is_boolean() && v->get<bool>();
}

// A member of another type counts as absent, so callers handle both cases with one default.
std::optional<std::string> text_member(const json::Value& event, std::string_view key) {
  const json::Value* v = member(event, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// None for anything but an object with a non-negative whole `seq`.
std::optional<std::uint64_t> event_seq(const json::Value& event) {
  if (!event.is_object()) return std::nullopt;
  const json::Value* seq = member(event, "seq");
  return seq ? unsigned_member(*seq) : std::nullopt;
}

// None means the device gets nothing: the event has no usable `seq`, or it is a terminal event the
// device may not see. Otherwise `affects` names the views to refresh. For example,
// `{"seq":7,"kind":"sessions"}` becomes "event-7", affecting home, chat and openChat.
std::optional<vok_protocol::EventEnvelope> client_event(TerminalPort& terminals,
                                                        std::string_view device_id,
                                                        const json::Value& event) {
  const auto seq = event_seq(event);
  if (!seq) return std::nullopt;
  const auto kind = text_member(event, "kind");
  vok_protocol::EventEnvelope out{"event-" + std::to_string(*seq),
                                  vok_protocol::DecimalString::of(*seq),
                                  kind.value_or("changed"),
                                  {"home"},
                                  std::nullopt};
  if (kind == "term") {
    const json::Value* ref_value = member(event, "ref");
    if (!ref_value) return std::nullopt;
    const auto ref = json::from_value<vok_core::resource::ResourceRef>(*ref_value);
    // A device reaches Terminals only through the routes it opened.
    if (!ref || ref->authority.scope != vok_core::resource::ResourceAuthority::Scope::Project)
      return std::nullopt;
    // Either the event names this device as its owner, or the terminal port is asked, and only
    // when the first test fails. An event without `_client_owner` never matches by name, since an
    // empty optional equals no string.
    const bool own = text_member(event, "_client_owner") == std::string(device_id) ||
                     terminals.client_owns_terminal(device_id, ref->authority.route);
    if (!own) return std::nullopt;
    const json::Value* cursor = member(event, "cursor");
    const auto cursor_value = cursor ? unsigned_member(*cursor) : std::nullopt;
    out.type = "terminal";
    // Replaces the initial "home", so terminal output does not make the home view stale.
    out.affects = {"terminal:" + ref->authority.route};
    out.terminal = vok_protocol::TerminalEvent{
        ref->authority.route,
        text_member(event, "generation").value_or(""),
        cursor_value ? std::optional(vok_protocol::DecimalString::of(*cursor_value)) : std::nullopt,
        text_member(event, "data"),
        is_true(member(event, "gap")),
        is_true(member(event, "exit"))};
  }
  const json::Value* session = member(event, "session");
  if (kind == "sessions" || kind == "turn_started" || kind == "turn_finished") {
    out.affects.emplace_back("chat");
    if (kind == "sessions") {
      // The open chat is affected when the event names no session (absent or null) or one
      // beginning with "agent:". So "agent:a1" adds openChat, and "s-12" adds only chat and its
      // own entry below.
      const bool open_chat =
          !session || session->is_null() ||
          (session->is_string() && session->get_ref<const std::string&>().size() > 5 &&
           session->get_ref<const std::string&>().starts_with("agent:"));
      if (open_chat) out.affects.emplace_back("openChat");
    }
  }
  // Reached for every kind, terminal events included, so a named session is always marked for
  // refresh.
  if (session && session->is_string()) out.affects.push_back("chat:" + session->get<std::string>());
  return out;
}

// Tells a device to reload all its views instead of relying on single events. It carries `after`
// as its sequence: 7 gives the id "resync-7".
vok_protocol::EventEnvelope resync_event(std::uint64_t after) {
  return vok_protocol::EventEnvelope{"resync-" + std::to_string(after),
                                     vok_protocol::DecimalString::of(after),
                                     "resync",
                                     {"home", "chat", "openChat"},
                                     std::nullopt};
}

// One server-sent event. The `id:` line is what an event-stream client remembers and sends back
// when it reconnects, and the blank line at the end completes the event.
std::string event_frame(const vok_protocol::EventEnvelope& envelope) {
  std::string out = "id: " + envelope.id + "\ndata: ";
  json::StringSink sink(out);
  // With invalid text replaced, a string sink never refuses: writing cannot fail.
  VOK_MUST(json::write_to(sink, envelope, json::InvalidUtf8::replace));
  out += "\n\n";
  return out;
}

// Has no `id:` line, so it leaves the client's remembered event id unchanged.
std::string page_event_frame(const json::Value& event) {
  return "data: " + json::dump(event) + "\n\n";
}

}  // namespace vok_server::serve
