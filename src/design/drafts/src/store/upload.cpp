// The chunked upload of a saved edit's JSON: begun under a reservation marked as an upload
// (`ingest`, charged for the JSON alone), filled one 1 MiB chunk per call in any order, then
// finished: the JSON reassembled and checked, the reservation converted to the final content
// and the save steps run. Every step can be repeated after a failure, a lost answer or a
// crash and converges on the same records.
#include <optional>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design_drafts/store/draft_store.hpp"
#include "vok_store/store.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;
using vok_design::atomic::ProjectLock;

namespace {

bool removed(DraftStatus s) {
  return s == DraftStatus::deleting || s == DraftStatus::deleted;
}

std::string upload_word(const Reservation& r) {
  if (r.status == DraftStatus::ready) return "ready";
  return r.ingest ? "uploading" : "finishing";
}

}  // namespace

Result<std::optional<std::string>> DraftUploads::existing_status(
    std::string_view identity, std::string_view document_id, std::uint64_t length,
    std::string_view json_digest) const {
  using Word = std::optional<std::string>;
  const DraftStore& drafts = *store_;
  ProjectLock lock = VOK_TRY(drafts.guard());
  auto current = VOK_TRY(drafts.reservation(identity));
  if (!current) return Word();
  const Reservation& r = current->value;
  if (r.document_id != document_id || r.json_bytes != length || r.request_digest != json_digest ||
      removed(r.status))
    return fail("Saved edit identity was already used");
  (void)VOK_TRY(drafts.verify_active_quota(lock, r.quota_bytes));
  VOK_TRY(drafts.source().verify_guard(drafts.project(), lock));
  return Word(upload_word(r));
}

Result<std::string> DraftUploads::begin(std::string_view identity, std::string_view document_id,
                                        std::uint64_t length, std::string_view json_digest) const {
  const DraftStore& drafts = *store_;
  if (!valid_identity(identity) || !valid_identity(document_id) || length < 1 ||
      length > kMostJsonBytes || !valid_digest(json_digest))
    return fail("Invalid saved edit upload");
  if (auto word = VOK_TRY(existing_status(identity, document_id, length, json_digest)))
    return std::move(*word);
  Reservation upload;
  upload.project = drafts.project();
  upload.runtime = drafts.runtime();
  upload.draft_id = std::string(identity);
  upload.document_id = std::string(document_id);
  upload.request_digest = std::string(json_digest);
  upload.json_bytes = length;
  upload.total_bytes = length;
  upload.chunks = VOK_TRY(chunk_count(length));
  upload.quota_bytes = VOK_TRY(charged_bytes(length, upload.chunks));
  upload.ingest = true;
  auto reserved = drafts.reserve(upload);
  if (reserved) return upload_word(reserved->first);
  // The same upload reserved at this moment by another call still answers its state.
  if (auto word = VOK_TRY(existing_status(identity, document_id, length, json_digest)))
    return std::move(*word);
  return std::unexpected(reserved.error());
}

Status DraftUploads::put_chunk(std::string_view identity, std::uint32_t index,
                               std::string_view bytes) const {
  const DraftStore& drafts = *store_;
  // At most twice: a second pass only follows an upload finished meanwhile, which is never
  // an upload again.
  for (int pass = 0;; ++pass) {
    auto read = VOK_TRY(drafts.reservation(identity));
    if (!read) return fail("Saved edit upload is unavailable");
    const Reservation r = read->value;
    if (index >= VOK_TRY(chunk_count(r.json_bytes)) || removed(r.status))
      return fail("Saved edit upload is not accepting chunks");
    const std::uint64_t expected =
        std::min<std::uint64_t>(r.json_bytes - std::uint64_t{index} * kChunkBytes, kChunkBytes);
    if (bytes.size() != expected) return fail("Invalid saved edit chunk size");

    if (r.ingest) {
      // Verified once opened, and again by the chunk batch under the guard.
      vok_os::fs::File workspace = VOK_TRY(drafts.opened_workspace());
      ChunkBatch batch;
      batch.chunks.emplace_back(index, std::string(bytes));
      batch.bytes = bytes.size();
      auto written = drafts.chunks().write(r, batch, workspace);
      if (written) return {};
      auto again = VOK_TRY(drafts.reservation(identity));
      if (pass == 0 && again && !again->value.ingest &&
          (again->value.status == DraftStatus::writing ||
           again->value.status == DraftStatus::ready))
        continue;
      return written;
    }

    // Finished: a chunk sent again is accepted only when it is the one stored.
    ProjectLock lock = VOK_TRY(drafts.guard());
    auto again = VOK_TRY(drafts.reservation(identity));
    if (!again) return fail("Saved edit upload is unavailable");
    if (again->value != r) return fail("Saved edit upload changed; retry");
    (void)VOK_TRY(drafts.verify_active_quota(lock, r.quota_bytes));
    auto stored = VOK_TRY(drafts.chunks().read(identity, index));
    if (!stored || *stored != bytes) return fail("Saved edit chunk disagrees with its reservation");
    VOK_TRY(drafts.source().verify_guard(drafts.project(), lock));
    return {};
  }
}

Status DraftUploads::finish(std::string_view identity, const DraftValidator& validate) const {
  const DraftStore& drafts = *store_;
  auto read = VOK_TRY(drafts.reservation(identity));
  if (!read || removed(read->value.status)) return fail("Saved edit upload is unavailable");
  const Reservation r = read->value;
  auto bytes = VOK_TRY(drafts.chunks().retained_block(identity, 0, r.json_bytes, r.request_digest));
  if (!bytes) return fail("Saved edit upload is incomplete");
  ValidatedDraft draft = VOK_TRY(validate(*bytes));
  draft.json = std::move(*bytes);
  // The JSON was just checked against the reservation's digest.
  const Reservation final_r = VOK_TRY(drafts.record_for(identity, draft, r.request_digest));
  if (final_r.document_id != r.document_id || final_r.request_digest != r.request_digest ||
      final_r.json_bytes != r.json_bytes)
    return fail("Saved edit upload identity changed");

  if (r.ingest) {
    vok_os::fs::File workspace = VOK_TRY(drafts.source().workspace().open(drafts.project()));
    ProjectLock lock = VOK_TRY(drafts.guard());
    VOK_TRY(drafts.source().workspace().verify(drafts.project(), workspace));
    auto again = VOK_TRY(drafts.reservation(identity));
    if (!again) return fail("Saved edit upload is unavailable");
    if (again->value != r) return fail("Saved edit upload changed; retry");
    const Stored<Quota> q = VOK_TRY(drafts.verify_active_quota(lock, r.quota_bytes));
    Quota next = q.value;
    next.watch_epoch = VOK_TRY(next_watch_epoch(q.value.watch_epoch, 4));
    if (q.value.generation == UINT64_MAX) return fail("Saved edit capacity is exhausted");
    next.generation = q.value.generation + 1;
    if (q.value.reserved_bytes < r.quota_bytes) return fail("Saved edit storage is full");
    const std::uint64_t rest = q.value.reserved_bytes - r.quota_bytes;
    if (final_r.quota_bytes > kMostDraftBytes || rest > kMostDraftBytes - final_r.quota_bytes)
      return fail("Saved edit storage is full");
    next.reserved_bytes = rest + final_r.quota_bytes;
    VOK_TRY(drafts.source().verify_guard(drafts.project(), lock));
    VOK_TRY(drafts.source().workspace().verify(drafts.project(), workspace));
    VOK_TRY(drafts.put_draft_and_quota(final_r, again->stored, next, q.stored, q.value.watch_epoch,
                                       "Saved edit upload changed; retry"));
  }
  return drafts.save_steps(identity, draft, validate, r.request_digest);
}

}  // namespace vok_design_drafts
