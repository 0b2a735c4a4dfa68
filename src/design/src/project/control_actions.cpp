// The control action, receipt, recovery and abandon records, and the turn session.
#include "vok_design/project/control_actions.hpp"

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"

namespace vok_design::project {

namespace json = vok_core::json;

namespace {

// The records and the action are read from objects only.
using model::detail::kClosedObject;
namespace ca = control_actions;

// The "kind" key sits in the same object as the fields of the chosen alternative, so stopping a
// turn reads as an object with kind "stop" and a turn_id. The tags and keys are the record's
// stored form: changing one makes existing records unreadable, while the C++ names may change
// freely.
constexpr auto kControlActionTable = json::tagged<decltype(ControlAction::value)>(
    "internally tagged enum ControlAction", "kind",
    json::variant<ca::SetEnabled>(
        "set_enabled",
        json::record<ca::SetEnabled>("struct variant ControlAction::SetEnabled", kClosedObject,
                                     json::field("enabled", &ca::SetEnabled::enabled))),
    json::variant<ca::Stop>(
        "stop", json::record<ca::Stop>("struct variant ControlAction::Stop", kClosedObject,
                                       json::field("turn_id", &ca::Stop::turn_id))),
    json::variant<ca::RegisterTurn>(
        "register_turn",
        json::record<ca::RegisterTurn>("struct variant ControlAction::RegisterTurn", kClosedObject,
                                       json::field("turn_id", &ca::RegisterTurn::turn_id),
                                       json::field("owner", &ca::RegisterTurn::owner))),
    json::variant<ca::FinishTurn>(
        "finish_turn",
        json::record<ca::FinishTurn>("struct variant ControlAction::FinishTurn", kClosedObject,
                                     json::field("turn_id", &ca::FinishTurn::turn_id))),
    json::variant<ca::Discard>(
        "discard",
        json::record<ca::Discard>("struct variant ControlAction::Discard", kClosedObject,
                                  json::field("proposal_id", &ca::Discard::proposal_id))));

// Only expected_generation is marked optional, so an action requested without an expected
// generation can still be recorded. The generation field beside it carries no such mark.
constexpr auto kReceiptTable = json::record<ControlActionReceipt>(
    "struct ControlActionReceipt", kClosedObject,
    json::field("project_id", &ControlActionReceipt::project_id),
    json::field("action_id", &ControlActionReceipt::action_id),
    json::field("action", &ControlActionReceipt::action),
    json::field("expected_generation", &ControlActionReceipt::expected_generation).optional(),
    json::field("generation", &ControlActionReceipt::generation),
    json::field("terminal", &ControlActionReceipt::terminal),
    json::field("pending", &ControlActionReceipt::pending));

// manual_command_digest is the one optional field, so a recovery that has no manual command needs
// no placeholder digest.
constexpr auto kRecoveryTable = json::record<RecoveryRecord>(
    "struct RecoveryRecord", kClosedObject,
    json::field("document_id", &RecoveryRecord::document_id),
    json::field("transaction_id", &RecoveryRecord::transaction_id),
    json::field("candidate_digest", &RecoveryRecord::candidate_digest),
    json::field("old_digest", &RecoveryRecord::old_digest),
    json::field("manual_command_digest", &RecoveryRecord::manual_command_digest).optional());

// Gives the two kinds their stored names. The kind field of kAbandonTable depends on the codec
// made from this list further down.
constexpr auto kAbandonKinds =
    json::vocabulary<ManualAbandonKind>({{"manual_abandon", ManualAbandonKind::manual_abandon},
                                         {"history_abandon", ManualAbandonKind::history_abandon}});

constexpr auto kAbandonTable = json::record<ManualAbandonRecord>(
    "struct ManualAbandonRecord", kClosedObject, json::field("kind", &ManualAbandonRecord::kind),
    json::field("document_id", &ManualAbandonRecord::document_id),
    json::field("transaction_id", &ManualAbandonRecord::transaction_id),
    json::field("command_digest", &ManualAbandonRecord::command_digest));

}  // namespace

// Writes the inner variant directly, so the wrapping struct adds no level of its own: the output
// starts at "kind", not at a "value" key. json_read must use the same table to stay its mirror.
json::Status json_write(json::Writer& w, const ControlAction& v) {
  return kControlActionTable.write(w, v.value);
}
json::Status json_read(const json::In& in, ControlAction& out) {
  return kControlActionTable.read(in, out.value);
}
VOK_JSON_CODEC_FROM(ControlActionReceipt, kReceiptTable)
VOK_JSON_CODEC_FROM(RecoveryRecord, kRecoveryTable)
VOK_JSON_CODEC_FROM(ManualAbandonKind, kAbandonKinds)
VOK_JSON_CODEC_FROM(ManualAbandonRecord, kAbandonTable)

Result<TurnSession> TurnSession::create(const control::v2::Turn& turn,
                                        std::shared_ptr<atomic::ProjectLock> lease) {
  // Only a live turn can open a session, so a finished turn cannot be taken up again through this
  // path.
  if (turn.status != control::v2::TurnStatus::live) return fail("Turn is not live");
  // The owner is optional in a turn and is dereferenced just below, so this test has to come
  // first.
  if (!turn.owner) return fail("Turn owner is missing");
  // The values are matched to members by position, so this order must follow the declaration of
  // TurnSession. The lease is moved in and the session then shares ownership of the project lock;
  // on the failures above, the share passed in is dropped when the function returns.
  return TurnSession{*turn.owner, turn.project_id, turn.turn_id,
                     turn.nonce,  turn.generation, std::move(lease)};
}

// The project is compared with both the session and the turn, so an equal turn_id from another
// project does not match. Nonce and generation must agree too: a session of generation 4 rejects
// the same turn at generation 5. Status is not compared, so a match says that it is the same turn,
// not that it is still live.
bool TurnSession::matches(std::string_view project, const control::v2::Turn& turn) const {
  return project_id == project && turn.project_id == project && turn_id == turn.turn_id &&
         nonce == turn.nonce && generation == turn.generation && turn.owner && *turn.owner == owner;
}

}  // namespace vok_design::project
