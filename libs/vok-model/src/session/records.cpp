// JSON forms of the lane records: OpenReason, LaneRecord, SessionEvent, SessionState and
// SessionSnapshot, one field table each. A SessionEvent is its four common members and, in
// the same object, the members of its kind: the common table reads them by name (skipping
// the rest), the kind's tagged table reads "kind" and the kind's members from the same
// object (skipping the common ones).
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/session/lane_record.hpp"
#include "vok_model/session/session_event.hpp"
#include "vok_model/session/session_snapshot.hpp"

namespace vok_model::session {

namespace json = vok_core::json;

namespace {

// These texts are the JSON form of each reason, for example OpenReason::AfterFailure as
// "after_failure". open_reason_text() holds the same ten texts in a table of its own, so a reason
// added or renamed here must be changed there too.
constexpr auto kOpenReason = json::vocabulary<OpenReason>({
    {"first", OpenReason::First},
    {"context_full", OpenReason::ContextFull},
    {"turn_limit", OpenReason::TurnLimit},
    {"idle", OpenReason::Idle},
    {"after_failure", OpenReason::AfterFailure},
    {"cancelled", OpenReason::Cancelled},
    {"recovered", OpenReason::Recovered},
    {"nothing_new", OpenReason::NothingNew},
    {"released", OpenReason::Released},
    {"disabled", OpenReason::Disabled},
});

// Only "model" is required. Every other field is marked or_default(), so a record written before
// such a field existed can still be read. A new field needs the same mark, or records already
// stored without it would be refused.
constexpr auto kLaneRecord = json::record<LaneRecord>(
    "struct LaneRecord", json::field("model", &LaneRecord::model),
    json::field("account", &LaneRecord::account).or_default(),
    json::field("account_revision", &LaneRecord::account_revision).or_default(),
    json::field("vendor", &LaneRecord::vendor).or_default(),
    json::field("base_system", &LaneRecord::base_system).or_default(),
    json::field("base_tools", &LaneRecord::base_tools).or_default(),
    json::field("system_digest", &LaneRecord::system_digest).or_default(),
    json::field("tools_known", &LaneRecord::tools_known).or_default(),
    json::field("tools_active", &LaneRecord::tools_active).or_default(),
    json::field("seen", &LaneRecord::seen).or_default(),
    json::field("context_tokens", &LaneRecord::context_tokens).or_default(),
    json::field("turns", &LaneRecord::turns).or_default(),
    json::field("in_flight", &LaneRecord::in_flight).or_default(),
    json::field("reopen", &LaneRecord::reopen).or_default(),
    json::field("last_used_ms", &LaneRecord::last_used_ms).or_default(),
    json::field("calls", &LaneRecord::calls).or_default(),
    json::field("opens", &LaneRecord::opens).or_default(),
    json::field("rotations", &LaneRecord::rotations).or_default(),
    json::field("sent_tokens", &LaneRecord::sent_tokens).or_default(),
    json::field("saved_tokens", &LaneRecord::saved_tokens).or_default());

using E = SessionEvent;

// The common members; an event is never read from an array.
constexpr auto kEventCommon = json::record<E>(
    "struct SessionEvent", json::Policy{.accept_array_form = false}, json::field("lane", &E::lane),
    json::field("vendor", &E::vendor), json::field("context_tokens", &E::context_tokens),
    json::field("at_ms", &E::at_ms));

// This table and the three after it each serve both directions: kKind reads through them and
// json_write() writes through them. A member renamed here therefore changes in both at once.
constexpr auto kOpened = json::record<E::Opened>(
    "struct variant SessionEventKind::Opened", json::field("reason", &E::Opened::reason),
    json::field("sent_tokens", &E::Opened::sent_tokens));
constexpr auto kResumed =
    json::record<E::Resumed>("struct variant SessionEventKind::Resumed",
                             json::field("sent_tokens", &E::Resumed::sent_tokens),
                             json::field("saved_tokens", &E::Resumed::saved_tokens));
constexpr auto kFailed = json::record<E::Failed>("struct variant SessionEventKind::Failed",
                                                 json::field("error", &E::Failed::error));
constexpr auto kReleased = json::record<E::Released>("struct variant SessionEventKind::Released",
                                                     json::field("reason", &E::Released::reason));

// Reading picks the alternative by the text under "kind", and json_write() takes its tag from this
// same table. The member name "kind" is spelled again in write_kind(), and the two must stay equal
// for a written event to be read back.
constexpr auto kKind = json::tagged<E::Kind>(
    "internally tagged enum SessionEventKind", "kind", json::variant<E::Opened>("opened", kOpened),
    json::variant<E::Resumed>("resumed", kResumed), json::variant<E::Failed>("failed", kFailed),
    json::variant<E::Released>("released", kReleased));

constexpr auto kSessionState = json::vocabulary<SessionState>({
    {"closed", SessionState::Closed},
    {"busy", SessionState::Busy},
    {"idle", SessionState::Idle},
});

// Unlike kLaneRecord, no field here is marked or_default(). The fields are those snapshot_of()
// fills, so a member added to one belongs in the other as well.
constexpr auto kSnapshot = json::record<SessionSnapshot>(
    "struct SessionSnapshot", json::field("lane", &SessionSnapshot::lane),
    json::field("model", &SessionSnapshot::model),
    json::field("account", &SessionSnapshot::account),
    json::field("vendor", &SessionSnapshot::vendor), json::field("state", &SessionSnapshot::state),
    json::field("context_tokens", &SessionSnapshot::context_tokens),
    json::field("max_context_tokens", &SessionSnapshot::max_context_tokens),
    json::field("turns", &SessionSnapshot::turns), json::field("calls", &SessionSnapshot::calls),
    json::field("opens", &SessionSnapshot::opens),
    json::field("rotations", &SessionSnapshot::rotations),
    json::field("sent_tokens", &SessionSnapshot::sent_tokens),
    json::field("saved_tokens", &SessionSnapshot::saved_tokens),
    json::field("last_used_ms", &SessionSnapshot::last_used_ms),
    json::field("last_event", &SessionSnapshot::last_event));

// Writes into an object the caller has already opened and adds no braces, which keeps the kind's
// members beside the common ones. A Released event adds "kind":"released" and then its "reason".
template <class Alt, class Rec>
json::Status write_kind(json::Writer& w, std::string_view tag, const Alt& alt, const Rec& rec) {
  VOK_TRY(w.key("kind"));
  VOK_TRY(w.string(tag));
  return rec.write_members(w, alt);
}

}  // namespace

// Gives the same text as the JSON form without needing a writer. The views point at string
// literals, so they stay valid for the whole run.
std::string_view open_reason_text(OpenReason reason) {
  static constexpr std::string_view kTexts[] = {
      "first",     "context_full", "turn_limit",  "idle",     "after_failure",
      "cancelled", "recovered",    "nothing_new", "released", "disabled"};
  // The enumerator's number is the position in the table, so the texts must stand in the order of
  // the enumerators, numbered from 0 to 9. The value 4, for instance, gives "after_failure".
  // Reordering the enumerators without the table would return wrong texts with no compile error.
  return kTexts[static_cast<std::size_t>(reason)];
}

// SessionEvent is not in this list because it is spread over two tables, so its json_write() and
// json_read() are written by hand below.
VOK_JSON_CODEC_FROM(OpenReason, kOpenReason)
VOK_JSON_CODEC_FROM(LaneRecord, kLaneRecord)
VOK_JSON_CODEC_FROM(SessionState, kSessionState)
VOK_JSON_CODEC_FROM(SessionSnapshot, kSnapshot)

json::Status json_write(json::Writer& w, const SessionEvent& v) {
  VOK_TRY(w.begin_object());
  // write_members() is used so that the object stays open for the kind's members; it is closed
  // only after the visit.
  VOK_TRY(kEventCommon.write_members(w, v));
  const std::string_view tag = kKind.tag(v.kind);
  // Each instantiation of the lambda keeps just the branch for its own alternative. An alternative
  // added to E::Kind needs a branch here as well as a variant in kKind, otherwise its
  // instantiation would end without returning a status.
  VOK_TRY(std::visit(
      [&](const auto& alt) -> json::Status {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, E::Opened>) return write_kind(w, tag, alt, kOpened);
        if constexpr (std::is_same_v<Alt, E::Resumed>) return write_kind(w, tag, alt, kResumed);
        if constexpr (std::is_same_v<Alt, E::Failed>) return write_kind(w, tag, alt, kFailed);
        if constexpr (std::is_same_v<Alt, E::Released>) return write_kind(w, tag, alt, kReleased);
      },
      v.kind));
  return w.end_object();
}

json::Status json_read(const json::In& in, SessionEvent& out) {
  // Both passes read the same input object. If this one fails, the kind is not read at all. If the
  // second fails, the common members have already been read into out, so out is to be used only on
  // success.
  VOK_TRY(kEventCommon.read(in, out));
  return kKind.read(in, out.kind);
}

// Lane, model, account, state and the context limit come from the caller; the vendor id and the
// counters are copied from the record. The record has a model and an account of its own, but the
// snapshot shows the ones passed in. Being a copy, it does not follow later changes to the record.
// The last event is left empty, since no argument carries one, and is for the caller to fill in.
SessionSnapshot snapshot_of(std::string lane, std::string model, std::string account,
                            SessionState state, std::uint32_t max_context_tokens,
                            const LaneRecord& record) {
  return SessionSnapshot{.lane = std::move(lane),
                         .model = std::move(model),
                         .account = std::move(account),
                         .vendor = record.vendor,
                         .state = state,
                         .context_tokens = record.context_tokens,
                         .max_context_tokens = max_context_tokens,
                         .turns = record.turns,
                         .calls = record.calls,
                         .opens = record.opens,
                         .rotations = record.rotations,
                         .sent_tokens = record.sent_tokens,
                         .saved_tokens = record.saved_tokens,
                         .last_used_ms = record.last_used_ms,
                         .last_event = std::nullopt};
}

}  // namespace vok_model::session
