// The feed events' field tables and their one emitter (events.hpp).
#include "vok_host/events.hpp"

#include <array>
#include <string>

#include "events/orch_records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/sink.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"

namespace vok_host::events {

namespace json = vok_core::json;

namespace {

constexpr auto kTurnStarted =
    json::record<TurnStarted>("struct TurnStarted", json::field("input", &TurnStarted::input),
                              json::field("session", &TurnStarted::session));

constexpr auto kTurnText =
    json::record<TurnText>("struct TurnText", json::field("text", &TurnText::text),
                           json::field("session", &TurnText::session));

constexpr auto kTurnEvent = json::record<TurnEvent>(
    "struct TurnEvent", json::field("event", &TurnEvent::event),
    json::field("activity", &TurnEvent::activity), json::field("session", &TurnEvent::session));

constexpr auto kTurnCleanup =
    json::record<TurnCleanup>("struct TurnCleanup", json::field("session", &TurnCleanup::session),
                              json::field("message", &TurnCleanup::message));

constexpr auto kTurnFinished = json::record<TurnFinished>(
    "struct TurnFinished", json::field("session", &TurnFinished::session),
    json::field("ok", &TurnFinished::ok), json::field("cancelled", &TurnFinished::cancelled),
    json::field("error", &TurnFinished::error),
    json::field("out_of_credit", &TurnFinished::out_of_credit),
    json::field("answer", &TurnFinished::answer), json::field("steps", &TurnFinished::steps),
    json::field("footer", &TurnFinished::footer), json::field("index", &TurnFinished::index),
    json::field("result", &TurnFinished::result),
    json::field("elapsed_ms", &TurnFinished::elapsed_ms),
    json::field("undelivered", &TurnFinished::undelivered),
    json::field("summary", &TurnFinished::summary));
constexpr auto kToolOutput = json::record<ToolOutput>(
    "struct ToolOutput", json::field("session", &ToolOutput::session),
    json::field("call", &ToolOutput::call), json::field("text", &ToolOutput::text));

constexpr auto kApprovalAsked = json::record<ApprovalAsked>(
    "struct ApprovalAsked", json::field("id", &ApprovalAsked::id),
    json::field("request", &ApprovalAsked::request), json::field("line", &ApprovalAsked::line),
    json::field("title", &ApprovalAsked::title), json::field("choices", &ApprovalAsked::choices),
    json::field("session", &ApprovalAsked::session), json::field("chat", &ApprovalAsked::chat),
    json::field("project", &ApprovalAsked::project),
    json::field("place", &ApprovalAsked::place).optional());

constexpr auto kApprovalClosed =
    json::record<ApprovalClosed>("struct ApprovalClosed", json::field("id", &ApprovalClosed::id));

constexpr auto kAttentionChanged = json::record<AttentionChanged>("struct AttentionChanged");

constexpr auto kSummaryChanged = json::record<SummaryChanged>(
    "struct SummaryChanged", json::field("summary", &SummaryChanged::summary));

constexpr auto kWorkingChanged = json::record<WorkingChanged>(
    "struct WorkingChanged", json::field("working", &WorkingChanged::working));

constexpr auto kFilesChanged = json::record<FilesChanged>(
    "struct FilesChanged", json::field("project", &FilesChanged::project),
    json::field("paths", &FilesChanged::paths), json::field("session", &FilesChanged::session),
    json::field("ref", &FilesChanged::ref));

constexpr auto kProcEvent = json::record<ProcEvent>(
    "struct ProcEvent", json::field("session", &ProcEvent::session),
    json::field("ref", &ProcEvent::ref), json::field("event", &ProcEvent::event),
    json::field("here", &ProcEvent::here));

constexpr auto kTerm = json::record<Term>(
    "struct Term", json::field("session", &Term::session), json::field("ref", &Term::ref),
    json::field("generation", &Term::generation).optional(),
    json::field("cursor", &Term::cursor).optional(), json::field("data", &Term::data).optional(),
    json::field("exit", &Term::exit).optional(),
    json::field("_client_owner", &Term::client_owner).optional());

constexpr auto kExt = json::record<Ext>("struct Ext", json::field("name", &Ext::name),
                                        json::field("payload", &Ext::payload));

// Orchestration forwarding
constexpr auto kOrchPost =
    json::record<OrchPost>("struct OrchPost", json::field("session", &OrchPost::session),
                           json::field("post", &OrchPost::post));
constexpr auto kOrchText = json::record<OrchText>(
    "struct OrchText", json::field("project", &OrchText::project),
    json::field("task", &OrchText::task), json::field("agent", &OrchText::agent),
    json::field("text", &OrchText::text));
constexpr auto kOrchLagged =
    json::record<OrchLagged>("struct OrchLagged", json::field("missed", &OrchLagged::missed));
// Attention forwarding
constexpr auto kSessionsChanged = json::record<SessionsChanged>(
    "struct SessionsChanged", json::field("session", &SessionsChanged::session).optional());

// {"kind", then the record's members}, every text written with invalid UTF-8 replaced. A
// record that still cannot be written (a number JSON has no form for) is logged and sent as
// its kind alone, never silently.
template <class T>
Value emitted(const T& record) {
  Value event = Value::object();
  event["kind"] = std::string(T::kKind);
  auto members = json::to_value(record, json::InvalidUtf8::replace);
  if (!members) {
    vok_os::log::error("vok_host::events", "a feed event could not be written",
                       {{"kind", std::string(T::kKind)}, {"error", members.error().message()}});
    return event;
  }
  for (auto& [key, value] : members->items()) event[key] = std::move(value);
  return event;
}

// The compact text of `emitted(record)`, appended to `out`: {"kind", then the record's
// members}, without the record's value made first.
template <class T>
void emitted_text(std::string& out, const T& record) {
  std::string members;
  json::StringSink sink(members);
  if (auto wrote = json::write_to(sink, record, json::InvalidUtf8::replace);
      !wrote || members.size() < 2) {
    vok_os::log::error("vok_host::events", "a feed event could not be written",
                       {{"kind", std::string(T::kKind)},
                        {"error", wrote ? std::string("no members") : wrote.error().message()}});
    members = "{}";
  }
  out += R"({"kind":")";
  out += T::kKind;
  out += '"';
  if (members.size() > 2) {
    out += ',';
    out.append(members, 1);
  } else {
    out += '}';
  }
}

template <class T>
Kind kind_of(std::initializer_list<std::string_view> optional = {}, bool numbered = true) {
  Kind k{T::kKind, {}, optional, numbered};
  // Every member is written, empty or not, so a default record shows them all.
  static const Value sample = emitted(T{});
  for (const auto& [key, _] : sample.items())
    if (key != "kind") k.members.push_back(key);
  return k;
}

}  // namespace

VOK_JSON_CODEC_FROM(TurnStarted, kTurnStarted)
VOK_JSON_CODEC_FROM(TurnText, kTurnText)
VOK_JSON_CODEC_FROM(TurnEvent, kTurnEvent)
VOK_JSON_CODEC_FROM(TurnCleanup, kTurnCleanup)
VOK_JSON_CODEC_FROM(TurnFinished, kTurnFinished)
VOK_JSON_CODEC_FROM(ToolOutput, kToolOutput)
VOK_JSON_CODEC_FROM(ApprovalAsked, kApprovalAsked)
VOK_JSON_CODEC_FROM(ApprovalClosed, kApprovalClosed)
VOK_JSON_CODEC_FROM(AttentionChanged, kAttentionChanged)
VOK_JSON_CODEC_FROM(SummaryChanged, kSummaryChanged)
VOK_JSON_CODEC_FROM(WorkingChanged, kWorkingChanged)
VOK_JSON_CODEC_FROM(FilesChanged, kFilesChanged)
VOK_JSON_CODEC_FROM(ProcEvent, kProcEvent)
VOK_JSON_CODEC_FROM(Term, kTerm)
VOK_JSON_CODEC_FROM(Ext, kExt)
VOK_JSON_CODEC_FROM(Orch, records::kOrch)
VOK_JSON_CODEC_FROM(OrchPost, kOrchPost)
VOK_JSON_CODEC_FROM(OrchText, kOrchText)
VOK_JSON_CODEC_FROM(OrchLagged, kOrchLagged)
// Attention forwarding
VOK_JSON_CODEC_FROM(SessionsChanged, kSessionsChanged)

Value event_of(const TurnStarted& e) {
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

std::span<const Kind> kinds() {
  static const std::array<Kind, 20> all{
      kind_of<TurnStarted>(),
      kind_of<TurnText>(),
      kind_of<TurnEvent>(),
      kind_of<TurnCleanup>(),
      kind_of<TurnFinished>(),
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
