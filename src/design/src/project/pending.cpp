// The field tables of the pending publication records, their actions and dispositions.
#include "vok_design/project/pending.hpp"

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"

namespace vok_design::project {

namespace json = vok_core::json;

namespace {

// The pending records, their actions and dispositions are read from objects only.
using model::detail::kClosedObject;
using model::detail::kOpenObject;
namespace pa = pending_actions;

// The manual and history bodies stand apart from the tables because both action versions use them:
// PendingAction and PendingActionV2 store these two kinds alike and differ only in their keep.
constexpr auto kManualBody =
    json::record<pa::Manual>("struct variant PendingAction::Manual", kClosedObject,
                             json::field("command", &pa::Manual::command));
constexpr auto kHistoryBody =
    json::record<pa::History>("struct variant PendingAction::History", kClosedObject,
                              json::field("command", &pa::History::command));

// The member "kind" picks the alternative, so a manual change is stored as one object with kind
// "manual" beside its command. The tags and field names are the stored form itself: renaming one
// changes what a record already written is expected to look like.
constexpr auto kActionTable = json::tagged<decltype(PendingAction::value)>(
    "internally tagged enum PendingAction", "kind",
    json::variant<pa::Manual>("manual", kManualBody),
    json::variant<pa::History>("history", kHistoryBody),
    json::variant<pa::Keep>(
        "keep", json::record<pa::Keep>("struct variant PendingAction::Keep", kClosedObject,
                                       json::field("proposal_id", &pa::Keep::proposal_id),
                                       json::field("patch_digest", &pa::Keep::patch_digest))));

// A version 2 keep pins more than the proposal and the patch: it also holds the turn's id, nonce
// and generation, and the digests of the stored proposal and turn records. The point driver
// compares these with what it reads, so a keep is not finished on records replaced since the
// preparation.
constexpr auto kActionV2Table = json::tagged<decltype(PendingActionV2::value)>(
    "internally tagged enum PendingActionV2", "kind",
    json::variant<pa::Manual>("manual", kManualBody),
    json::variant<pa::History>("history", kHistoryBody),
    json::variant<pa::KeepV2>(
        "keep", json::record<pa::KeepV2>(
                    "struct variant PendingActionV2::Keep", kClosedObject,
                    json::field("proposal_id", &pa::KeepV2::proposal_id),
                    json::field("patch_digest", &pa::KeepV2::patch_digest),
                    json::field("turn_id", &pa::KeepV2::turn_id),
                    json::field("turn_nonce", &pa::KeepV2::turn_nonce),
                    json::field("capability_generation", &pa::KeepV2::capability_generation),
                    json::field("proposal_record_digest", &pa::KeepV2::proposal_record_digest),
                    json::field("turn_record_digest", &pa::KeepV2::turn_record_digest))));

// The first two alternatives have no fields and use the open object form. Only revoked carries
// data, its reason, and uses the closed form.
constexpr auto kDispositionTable = json::tagged<decltype(PendingDisposition::value)>(
    "internally tagged enum PendingDisposition", "kind",
    json::variant<dispositions::None>(
        "none",
        json::record<dispositions::None>("struct variant PendingDisposition::None", kOpenObject)),
    json::variant<dispositions::Rebased>(
        "rebased", json::record<dispositions::Rebased>("struct variant PendingDisposition::Rebased",
                                                       kOpenObject)),
    json::variant<dispositions::Revoked>(
        "revoked", json::record<dispositions::Revoked>(
                       "struct variant PendingDisposition::Revoked", kClosedObject,
                       json::field("reason", &dispositions::Revoked::reason))));

// Only the archive is marked optional, so a record may come without it. The old and new states of
// the design are held as digests and not as contents, which keeps the record small however large
// the design is.
constexpr auto kPendingTable = json::record<PendingPublication>(
    "struct PendingPublication", kClosedObject,
    json::field("document_id", &PendingPublication::document_id),
    json::field("transaction_id", &PendingPublication::transaction_id),
    json::field("old_file_digest", &PendingPublication::old_file_digest),
    json::field("new_file_digest", &PendingPublication::new_file_digest),
    json::field("candidate_journal_digest", &PendingPublication::candidate_journal_digest),
    json::field("candidate_control_digest", &PendingPublication::candidate_control_digest),
    json::field("revoked", &PendingPublication::revoked),
    json::field("action", &PendingPublication::action),
    json::field("archive", &PendingPublication::archive).optional());

// Names the old journal's digest where the first version names a control digest. The archive is
// not marked optional as a field here, yet the value can be empty, and the driver tests it before
// each use.
constexpr auto kPendingV2Table = json::record<PendingV2>(
    "struct PendingV2", kClosedObject, json::field("document_id", &PendingV2::document_id),
    json::field("transaction_id", &PendingV2::transaction_id),
    json::field("old_file_digest", &PendingV2::old_file_digest),
    json::field("new_file_digest", &PendingV2::new_file_digest),
    json::field("old_journal_digest", &PendingV2::old_journal_digest),
    json::field("candidate_journal_digest", &PendingV2::candidate_journal_digest),
    json::field("revoked", &PendingV2::revoked), json::field("action", &PendingV2::action),
    json::field("archive", &PendingV2::archive));

}  // namespace

// The wrapper hands its inner variant straight to the table, so an action is written as the tagged
// object itself, with no extra level for `value`. The other wrapper codecs below do the same.
json::Status json_write(json::Writer& w, const PendingAction& v) {
  return kActionTable.write(w, v.value);
}
json::Status json_read(const json::In& in, PendingAction& out) {
  return kActionTable.read(in, out.value);
}
json::Status json_write(json::Writer& w, const PendingActionV2& v) {
  return kActionV2Table.write(w, v.value);
}
json::Status json_read(const json::In& in, PendingActionV2& out) {
  return kActionV2Table.read(in, out.value);
}
json::Status json_write(json::Writer& w, const PendingDisposition& v) {
  return kDispositionTable.write(w, v.value);
}
json::Status json_read(const json::In& in, PendingDisposition& out) {
  return kDispositionTable.read(in, out.value);
}
// The two records need no code of their own beyond their tables; the action nested in each goes
// through the overloads above.
VOK_JSON_CODEC_FROM(PendingPublication, kPendingTable)
VOK_JSON_CODEC_FROM(PendingV2, kPendingV2Table)

}  // namespace vok_design::project
