// The feed events' field tables and their one emitter (events.hpp).
#include "vok_host/events.hpp"
#include <algorithm>

#include <array>
#include <string>

#include "events/event_records.hpp"
#include "events/orch_records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"

namespace vok_host::events {

namespace json = vok_core::json;

namespace {

// {"kind", then the record's members}, every text written with invalid UTF-8 replaced. A
// record that still cannot be written (a number JSON has no form for) is logged and sent as
// its kind alone, never silently.
template <class T>
Value emitted(const T& record) {
  // The kind goes in before the record is converted, so a caller gets a usable object on the
  // failure path too. The name "kind" is thereby taken: a record member called that would
  // overwrite it in the loop below, and emitted_text would write the key twice.
  Value event = Value::object();
  event["kind"] = std::string(T::kKind);
  auto members = json::to_value(record, json::InvalidUtf8::replace);
  if (!members) {
    vok_os::log::error("vok_host::events", "a feed event could not be written",
                       {{"kind", std::string(T::kKind)}, {"error", members.error().message()}});
    // The caller is not told of the failure; only the log shows that the members are missing.
    return event;
  }
  for (auto& [key, value] : members->items()) event[key] = std::move(value);
  return event;
}

// The compact text of `emitted(record)`, appended to `out`: {"kind", then the record's
// members}, without the record's value made first.
template <class T>
void emitted_text(std::string& out, const T& record) {
  // The record is written to a buffer of its own, not to `out`, so a write that fails halfway
  // leaves no broken JSON behind text already there.
  std::string members;
  json::StringSink sink(members);
  if (auto wrote = json::write_to(sink, record, json::InvalidUtf8::replace);
      !wrote || members.size() < 2) {
    // The error can be read only when the write failed; a write that succeeded with less than "{}"
    // has none, hence the text chosen here.
    vok_os::log::error("vok_host::events", "a feed event could not be written",
                       {{"kind", std::string(T::kKind)},
                        {"error", wrote ? std::string("no members") : wrote.error().message()}});
    // Drops whatever part was written, so the code below closes the event after its kind.
    members = "{}";
  }
  // The kind is copied in without escaping, so a kKind must hold no quote, backslash or control
  // character.
  out += R"({"kind":")";
  out += T::kKind;
  out += '"';
  // Splices two objects into one: for members {"a":1} the text from index 1 is "a":1}, which gives
  // {"kind":"x","a":1} with the record's own closing brace. An empty {} has length 2 and takes the
  // other branch, which avoids a trailing comma.
  if (members.size() > 2) {
    out += ',';
    out.append(members, 1);
  } else {
    out += '}';
  }
}

template <class T>
Kind kind_of(std::vector<std::string_view> optional = {}, bool numbered = true) {
  // `optional` is moved from here, so the loop below has to look names up in k.optional.
  Kind k{T::kKind, {}, std::move(optional), numbered};
  // Every member is written, empty or not, so a default record shows them all.
  static const Value sample = emitted(T{});
  // Splits the sample's keys: with "place" given as optional, ApprovalAsked lists its other keys
  // as members. A misspelt optional name raises no error here and leaves the real member among the
  // required ones. T must be writable when default-made, or the list stays empty.
  for (const auto& [key, _] : sample.items())
    if (key != "kind" && std::ranges::find(k.optional, key) == k.optional.end())
      k.members.push_back(key);
  return k;
}

}  // namespace

// Ties each record type to its field table. A new event needs a line here, an event_of overload,
// and an entry in both kinds() and event_shapes().
VOK_JSON_CODEC_FROM(TurnStarted, records::kTurnStarted)
VOK_JSON_CODEC_FROM(TurnText, records::kTurnText)
VOK_JSON_CODEC_FROM(TurnEvent, records::kTurnEvent)
VOK_JSON_CODEC_FROM(TurnCleanup, records::kTurnCleanup)
VOK_JSON_CODEC_FROM(TurnFinished, records::kTurnFinished)
VOK_JSON_CODEC_FROM(ToolOutput, records::kToolOutput)
VOK_JSON_CODEC_FROM(ApprovalAsked, records::kApprovalAsked)
VOK_JSON_CODEC_FROM(ApprovalClosed, records::kApprovalClosed)
VOK_JSON_CODEC_FROM(AttentionChanged, records::kAttentionChanged)
VOK_JSON_CODEC_FROM(SummaryChanged, records::kSummaryChanged)
VOK_JSON_CODEC_FROM(WorkingChanged, records::kWorkingChanged)
VOK_JSON_CODEC_FROM(FilesChanged, records::kFilesChanged)
VOK_JSON_CODEC_FROM(ProcEvent, records::kProcEvent)
VOK_JSON_CODEC_FROM(Term, records::kTerm)
VOK_JSON_CODEC_FROM(Ext, records::kExt)
VOK_JSON_CODEC_FROM(Orch, records::kOrch)
VOK_JSON_CODEC_FROM(OrchPost, records::kOrchPost)
VOK_JSON_CODEC_FROM(OrchText, records::kOrchText)
VOK_JSON_CODEC_FROM(OrchLagged, records::kOrchLagged)
// Attention forwarding
VOK_JSON_CODEC_FROM(SessionsChanged, records::kSessionsChanged)

Value event_of(const TurnStarted& e) {
  // As in the overloads below, a record that cannot be written still yields an event.
  return emitted(e);
}
Value event_of(const TurnText& e) {
  return emitted(e);
}
Value event_of(const TurnEvent& e) {
  return emitted(e);
}
Value event_of(const TurnCleanup& e) {
  return emitted(e);
}
Value event_of(const TurnFinished& e) {
  return emitted(e);
}
Value event_of(const ToolOutput& e) {
  return emitted(e);
}
Value event_of(const ApprovalAsked& e) {
  return emitted(e);
}
Value event_of(const ApprovalClosed& e) {
  return emitted(e);
}
Value event_of(const AttentionChanged& e) {
  return emitted(e);
}
Value event_of(const SummaryChanged& e) {
  return emitted(e);
}
Value event_of(const WorkingChanged& e) {
  return emitted(e);
}
Value event_of(const FilesChanged& e) {
  return emitted(e);
}
Value event_of(const ProcEvent& e) {
  return emitted(e);
}
Value event_of(const Term& e) {
  return emitted(e);
}
Value event_of(const Ext& e) {
  return emitted(e);
}
// Attention forwarding
Value event_of(const SessionsChanged& e) {
  return emitted(e);
}

// Orchestration forwarding
Value event_of(const Orch& e) {
  return emitted(e);
}
// Adds to the end of `out` and keeps what it holds, for callers that want text and no Value.
void append_event_text(std::string& out, const Orch& e) {
  emitted_text(out, e);
}
Value event_of(const OrchPost& e) {
  return emitted(e);
}
Value event_of(const OrchText& e) {
  return emitted(e);
}
Value event_of(const OrchLagged& e) {
  return emitted(e);
}

// shape_of looks each record up here by its kKind and throws when it is absent, and takes from
// `optional` which members may be left out.
std::span<const Kind> kinds() {
  // Built once, on the first call, so the returned span stays valid while the program runs. The
  // count must change together with the list.
  static const std::array<Kind, 20> all{
      kind_of<TurnStarted>(),
      kind_of<TurnText>(),
      kind_of<TurnEvent>(),
      kind_of<TurnCleanup>(),
      kind_of<TurnFinished>(
          std::vector<std::string_view>(kCrashLeavesOut.begin(), kCrashLeavesOut.end())),
      kind_of<ToolOutput>({}, /*numbered=*/false),
      kind_of<ApprovalAsked>({"place"}),
      kind_of<ApprovalClosed>(),
      kind_of<AttentionChanged>(),
      kind_of<SummaryChanged>(),
      kind_of<WorkingChanged>(),
      kind_of<FilesChanged>(),
      kind_of<ProcEvent>(),
      kind_of<Term>({"generation", "cursor", "data", "exit", "_client_owner"}),
      kind_of<Ext>(),
      // Orchestration forwarding
      kind_of<Orch>({"session", "ref"}),
      kind_of<OrchPost>(),
      kind_of<OrchText>({}, /*numbered=*/false),
      kind_of<OrchLagged>(),
      // Attention forwarding
      kind_of<SessionsChanged>({"session"}),
  };
  return all;
}

}  // namespace vok_host::events
