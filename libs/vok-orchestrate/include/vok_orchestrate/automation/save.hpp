// Saving an automation's source as its next numbered revision, once per request key.
//
// The editor may send a save again after a lost answer and may withdraw one in flight, so a
// save names itself with a request key the caller chose (1 to 256 bytes, used as given). The
// store keeps one receipt record per key (`Saved`, kind "automation_save_receipt", in the
// project's scope): the digest of the edit the key asked for and the save's result, or no
// result when the key was cancelled before it saved. A receipt record never changes once
// written, so a key ends either saved or cancelled:
//   - the same key with the same edit answers the stored receipt and writes nothing;
//   - the same key with another edit is refused;
//   - a key cancelled first never saves; a cancel after the save answers its receipt.
//
// Identities (BLAKE3 hex over compact JSON, see digest.hpp):
//   save digest   "v1:" over [automation or null, expected revision or null, draft], or "v2:"
//                 over the same and the adoption of an older schedule (`save_digest`);
//   receipt key   "as-" over [project, request key];
//   automation    "a-" over the same array: a retried creation names the same automation.
//
// `save_in` and `cancel_in` are the transaction bodies; they run inside the caller's one
// immediate store transaction of the project, so a failure leaves nothing the caller commits.
// The caller checks the key (`bounded_save_key`), validates the draft for storage and
// computes the identities before it opens the transaction (`prepare_save`); `save_in` repeats
// the receipt check inside the transaction, which is what makes two racing saves of one key
// end in one revision.
//
// JSON of `Saved`: {"digest","receipt"}, "receipt" null when cancelled; read with "digest"
// required, "receipt" missing or null as none, unknown keys skipped; the array form holds
// both values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

inline constexpr std::string_view kSaveReceiptKind = "automation_save_receipt";
inline constexpr std::size_t kMaxSaveKey = 256;

struct Saved {
  std::string digest{};
  std::optional<SaveReceipt> receipt{};  // none: the key was cancelled before it saved

  friend bool operator==(const Saved&, const Saved&) = default;
};
VOK_JSON_CODEC(Saved);

// One save (or its withdrawal) as the editor asks for it.
struct SaveRequest {
  std::string request{};                    // the caller's key of this attempt
  std::optional<std::string> automation{};  // none: a new automation
  std::optional<std::uint64_t> expected{};  // the revision the editor started from
  Draft draft{};
  std::optional<LegacyAdoption> legacy{};
};

// What a save computes before its transaction: the draft as it will be stored and the
// request's identities.
struct PreparedSave {
  Draft draft{};
  std::string digest{};       // the save digest
  std::string receipt_key{};  // "as-…"
  std::string new_id{};       // "a-…", the id a new automation gets
  // The task policies of the schedule the request adopts, taken before the transaction
  // (legacy.hpp); the transaction checks the schedule is still the one they came from.
  std::optional<LegacyPolicies> adopted{};
};

// Whether `key` can name a save: 1 to 256 bytes.
bool bounded_save_key(std::string_view key);

// The save digest of a request (see above); fails only when the JSON cannot be written.
Result<std::string> save_digest(const std::optional<std::string>& automation,
                                std::optional<std::uint64_t> expected, const Draft& draft,
                                const std::optional<LegacyAdoption>& legacy);

// The identities of `request` in `project`, given its draft as storage validation left it
// (`Draft::storage_validated`); fails only when the JSON cannot be written.
Result<PreparedSave> prepare_save(std::string_view project, const SaveRequest& request,
                                  Draft stored);

// What a stored receipt record says to a save of `digest`: its receipt; refused with "this
// save request already names another edit" for another digest and "this save request was
// cancelled" for a cancelled key.
Result<SaveReceipt> saved_answer(const Saved& stored, std::string_view digest);

// The receipt record of `key`, read outside any transaction; none when there is none.
Result<std::optional<Saved>> stored_receipt(const vok_store::Store& store, std::string_view key);

// The save transaction: repeats the receipt check, checks the automation is still at the
// expected revision, carries the previous revision's task policies forward, writes the next
// revision, the definition and the receipt record, and answers the receipt. `now_ms` stamps
// what it writes.
struct SaveDone {
  SaveReceipt receipt{};
  bool wrote = false;  // false: the key had saved already, and nothing was written
};
Result<SaveDone> save_in(vok_store::records::RecordTransaction& tx, std::string_view project,
                         const SaveRequest& request, const PreparedSave& prepared,
                         std::uint64_t now_ms);

// The cancel transaction: a free key gets a cancellation marker (none is answered); a key of
// another edit is refused with "this save request names another edit"; a key of this edit
// answers what it holds (the saved receipt, or none when it was cancelled already).
Result<std::optional<SaveReceipt>> cancel_in(vok_store::records::RecordTransaction& tx,
                                             const PreparedSave& prepared);

}  // namespace vok_orchestrate::automation
