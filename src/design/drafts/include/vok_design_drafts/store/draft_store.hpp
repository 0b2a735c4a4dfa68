// The saved-edit store of one project: reserving a saved edit against the project's quota,
// writing its bytes in guarded chunk batches, the chunked upload of its JSON, saving,
// loading, listing and removal. Every operation is synchronous (a blocking thread), reads the
// records anew and keeps no state between calls.
//
// Writers take the project's guard (`CoreSource::lock_project`) without waiting ("Project is
// busy" when it is held elsewhere), verify it (`CoreSource::verify_guard`), read the records
// again under it, verify it once more and write one guarded compare-and-put per change: the
// records they replace must still hold the values read and the scope's clock must stand at
// the quota's `watch_epoch`, so a change in between fails the batch ("… changed; retry")
// instead of being lost. Chunk reads take no lock: each record is written in one transaction
// and carries its own digest.
//
// What keeps the project in service:
// - removal gives the saved edit's whole charge back and its slot in `active`; the identity
//   stays used (its record stays, deleted);
// - a saved edit still being written (an upload never finished) keeps its charge until it is
//   removed: nothing expires it;
// - a quota that disagrees with the scope's clock is recomputed from the draft records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_design/error.hpp"
#include "vok_design_drafts/records/records.hpp"

namespace vok_os::fs {
class File;
}
namespace vok_design::core_source {
class CoreSource;
}
namespace vok_design::atomic {
class ProjectLock;
}
namespace vok_store {
struct RecordUpdate;
}

namespace vok_design_drafts {

// A record as read with the JSON it is stored as (none: it does not exist yet), which the
// guarded writes present as the value it must still hold.
template <class T>
struct Stored {
  T value;
  std::optional<vok_core::json::BoxedValue> stored;
};

// The chunks waiting to be written: at most 64 chunks and 1 MiB in all.
struct ChunkBatch {
  std::vector<std::pair<std::uint32_t, std::string>> chunks;
  std::uint64_t bytes = 0;
};

// One listed saved edit.
struct DraftSummary {
  std::string id;
  std::string document_id;
  DraftStatus status = DraftStatus::writing;
  std::uint64_t bytes = 0;
  friend bool operator==(const DraftSummary&, const DraftSummary&) = default;
};
struct DraftPage {
  std::vector<DraftSummary> drafts;
  std::optional<std::string> next;
};

// Checks the JSON bytes of a saved edit and answers what the store keeps of it.
using DraftValidator = std::function<Result<ValidatedDraft>(std::string_view json)>;

class DraftStore;

// A saved edit's chunk records: written in guarded batches of at most 64 chunks and 1 MiB,
// read back each proven by its digest. Reached through `DraftStore::chunks()`; it must not
// outlive its store.
class DraftChunks {
 public:
  explicit DraftChunks(const DraftStore& store) : store_(&store) {}

  // Stores chunks of a reserved saved edit still being written; chunks stored before with the
  // same bytes are skipped.
  Status write(const Reservation& r, const ChunkBatch& batch,
               const vok_os::fs::File& workspace) const;
  // Cuts `bytes` into chunks from `first`, filling `batch` and writing it out when it is
  // full; answers the index after the block.
  Result<std::uint32_t> write_block(const Reservation& r, std::uint32_t first,
                                    std::string_view bytes, const vok_os::fs::File& workspace,
                                    ChunkBatch& batch) const;
  // The bytes of one stored chunk, proven by its digest; nothing when it is absent. No lock.
  Result<std::optional<std::string>> read(std::string_view identity, std::uint32_t index) const;
  // A block reassembled from its chunks and proven by its length and digest; nothing when a
  // chunk is absent.
  Result<std::optional<std::string>> retained_block(std::string_view identity, std::uint32_t first,
                                                    std::uint64_t length,
                                                    std::string_view block_digest) const;

 private:
  const DraftStore* store_;
};

// The chunked upload of a saved edit's JSON. Reached through `DraftStore::uploads()`; it must
// not outlive its store.
class DraftUploads {
 public:
  explicit DraftUploads(const DraftStore& store) : store_(&store) {}

  // Starts (or finds) the upload of a saved edit's JSON of `length` bytes hashing to
  // `json_digest`: "uploading", "finishing" or "ready".
  Result<std::string> begin(std::string_view identity, std::string_view document_id,
                            std::uint64_t length, std::string_view json_digest) const;
  // Stores chunk `index` of an upload (1 MiB each, the last the remainder).
  Status put_chunk(std::string_view identity, std::uint32_t index, std::string_view bytes) const;
  // Reassembles and checks the uploaded JSON and saves it.
  Status finish(std::string_view identity, const DraftValidator& validate) const;

 private:
  // The state word of an upload already reserved with the same content; nothing when none is.
  Result<std::optional<std::string>> existing_status(std::string_view identity,
                                                     std::string_view document_id,
                                                     std::uint64_t length,
                                                     std::string_view json_digest) const;

  const DraftStore* store_;
};

class DraftStore {
 public:
  // `runtime` is the runtime identity the caller confirmed (`SourceRecords::runtime_id`). The
  // source must outlive the store.
  DraftStore(const vok_design::core_source::CoreSource& source, std::string runtime);

  const std::string& project() const;
  const std::string& runtime() const { return runtime_; }
  const vok_design::core_source::CoreSource& source() const { return *source_; }

  // ---- records ----

  // The draft record of `identity`, checked; nothing when there is none. No lock.
  Result<std::optional<Stored<Reservation>>> reservation(std::string_view identity) const;
  // The project's quota under the held guard: a fresh one (no stored value) for a scope that
  // never held one; recomputed from the draft records and written when it disagrees with the
  // scope's clock.
  Result<Stored<Quota>> quota(const vok_design::atomic::ProjectLock& lock) const;
  // The quota, which must exist and cover `charge` ("Saved edit quota is missing or
  // inconsistent").
  Result<Stored<Quota>> verify_active_quota(const vok_design::atomic::ProjectLock& lock,
                                            std::uint64_t charge) const;
  // The reservation a saved edit of this content must have (status writing).
  Result<Reservation> record_for(std::string_view identity, const ValidatedDraft& draft) const;

  // ---- reserving ----

  // Claims the identity for the reservation's content and charges the quota; answers the
  // stored reservation and whether this call created it. A charge that does not fit is
  // refused and nothing changes.
  Result<std::pair<Reservation, bool>> reserve(const Reservation& wanted) const;
  // The reservation of a complete saved edit, under the guard.
  Result<Reservation> ready(std::string_view identity) const;
  Status verify_ready(const Reservation& r) const;

  // ---- saving and loading ----

  // Stores a checked saved edit under `identity`: reserved, its blocks written (the JSON,
  // then each retained asset taken from the saved edit's own chunks when an earlier attempt
  // stored them, else from a ready asset checkpoint it names (checked with `validate`, when
  // given), else read from the design workspace), then marked ready. The same content saved
  // again succeeds without writing.
  Status save(std::string_view identity, const ValidatedDraft& draft,
              const DraftValidator& validate = {}) const;
  // The JSON bytes of a ready saved edit, checked again by `validate` against its reservation.
  Result<std::pair<ValidatedDraft, Reservation>> load_validated(
      std::string_view identity, const DraftValidator& validate) const;
  // The bytes of one asset a ready saved edit keeps.
  Result<std::string> asset(std::string_view identity, std::string_view path,
                            std::string_view asset_digest, const DraftValidator& validate) const;

  // ---- listing and removal ----

  // At most `limit` (1 to 50) draft records after `cursor`, in id order, without the removed.
  Result<DraftPage> list(const std::optional<std::string>& cursor, std::uint64_t limit) const;
  // Removes a saved edit: deleting, its chunks replaced by tombstones in bounded batches, then
  // deleted with its charge given back. False when there was nothing to remove.
  Result<bool> remove(std::string_view identity) const;

  // ---- the chunks and the chunked upload ----

  DraftChunks chunks() const { return DraftChunks(*this); }
  DraftUploads uploads() const { return DraftUploads(*this); }

  // Test seam: called with the project's lock each time a step has taken it, before the lock
  // is verified and any record read; an empty hook removes it.
  using LockedHook = std::function<void(const vok_design::atomic::ProjectLock&)>;
  void set_locked_hook_for_testing(LockedHook hook);
  // Test seam: called each time a save or an upload's chunk has opened the design workspace,
  // before it is verified; an empty hook removes it.
  void set_opened_hook_for_testing(std::function<void()> hook);

 private:
  // Both write under the store's guard and read its records.
  friend class DraftChunks;
  friend class DraftUploads;

  // Where the retained assets of the draft's asset checkpoints are stored: by (path, digest,
  // size), the checkpoint, the asset's first chunk there and the checkpoint's reservation;
  // an earlier checkpoint in the list wins.
  struct CheckpointAsset {
    std::string identity;
    std::uint32_t first_chunk = 0;
    Reservation reservation;
  };
  using CheckpointMap =
      std::map<std::tuple<std::string, std::string, std::uint64_t>, CheckpointAsset>;
  Result<CheckpointMap> checkpoint_assets(std::string_view identity, const ValidatedDraft& draft,
                                          const DraftValidator& validate) const;

  Result<std::pair<Reservation, bool>> reserve_once(const Reservation& wanted) const;
  Result<std::optional<vok_core::json::Value>> read_record(std::string_view kind,
                                                           std::string_view id,
                                                           std::uint64_t limit) const;
  // The project's lock taken without waiting ("Project is busy" when held elsewhere), its
  // guard verified.
  Result<vok_design::atomic::ProjectLock> guard() const;
  // The project's design workspace, opened and verified.
  Result<vok_os::fs::File> opened_workspace() const;
  // `json_digest`, where given, is the digest the draft's JSON was just read back against
  // (its bytes checked with it), so that it is not computed over the whole JSON again.
  Result<Reservation> record_for(std::string_view identity, const ValidatedDraft& draft,
                                 std::optional<std::string_view> json_digest) const;
  Status save_steps(std::string_view identity, const ValidatedDraft& draft,
                    const DraftValidator& validate,
                    std::optional<std::string_view> json_digest = std::nullopt) const;
  // The updates storing `batch`'s chunks of `r`, checked against its reservation, without
  // those stored before with the same bytes ("Saved edit chunk disagrees with its reservation"
  // for one stored with others). Read under the caller's guard, verified again before the write
  // that carries them.
  Result<std::vector<vok_store::RecordUpdate>> chunk_updates(const Reservation& r,
                                                             const ChunkBatch& batch) const;
  // One guarded batch replacing a saved edit's draft record and the quota (both from the
  // values they must still hold), with `chunks` beside them, while the clock stands at
  // `epoch`; `retry` when it did not apply. Chunks are not watched: they do not move the clock.
  Status put_draft_and_quota(const Reservation& r,
                             const std::optional<vok_core::json::BoxedValue>& was, const Quota& q,
                             const std::optional<vok_core::json::BoxedValue>& quota_was,
                             std::uint64_t epoch, std::string_view retry,
                             std::vector<vok_store::RecordUpdate> chunks = {}) const;
  // One guarded batch of chunk records alone, applied while the draft record of `r` still
  // holds `was` and the quota `q` as read.
  Status put_chunks(std::vector<vok_store::RecordUpdate> chunks, const Reservation& r,
                    const std::optional<vok_core::json::BoxedValue>& was,
                    const Stored<Quota>& q) const;

  const vok_design::core_source::CoreSource* source_;
  std::string runtime_;
  std::string scope_;
  LockedHook locked_hook_;
  std::function<void()> opened_hook_;
};

// The word of a reservation's status in a listing.
std::string_view status_word(DraftStatus status);

}  // namespace vok_design_drafts
