// Saving and loading a saved edit. Its bytes form blocks: block 0 is its JSON, then one block
// per retained asset in the order the checked draft lists them, each starting at the next
// free chunk index. A save resumes what an earlier attempt left: `reserve` gives back the
// stored reservation, assets already stored in the saved edit's own chunks are taken from
// there, and the chunk writes skip the chunks stored with the same bytes. Once every chunk is
// written, the commit marks the saved edit ready with two small records.
#include <optional>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design_drafts/files/retained_assets.hpp"
#include "vok_design_drafts/store/draft_store.hpp"
#include "vok_store/store.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;
using vok_design::atomic::ProjectLock;

Status DraftStore::save(std::string_view identity, const ValidatedDraft& draft,
                        const DraftValidator& validate) const {
  if (!valid_identity(identity)) return fail("Invalid saved edit identity");
  return save_steps(identity, draft, validate);
}

Result<DraftStore::CheckpointMap> DraftStore::checkpoint_assets(
    std::string_view identity, const ValidatedDraft& draft, const DraftValidator& validate) const {
  CheckpointMap map;
  for (const std::string& checkpoint : draft.asset_checkpoints) {
    if (checkpoint == identity)
      return fail("An edit cannot reference itself as an asset checkpoint");
    auto stored = VOK_TRY(reservation(checkpoint));
    if (!stored || stored->value.status != DraftStatus::ready) continue;
    const auto [loaded, r] = VOK_TRY(load_validated(checkpoint, validate));
    if (loaded.document_id != draft.document_id)
      return fail("Asset checkpoint belongs to another design");
    std::uint64_t index = VOK_TRY(chunk_count(r.json_bytes));
    for (const RetainedAsset& a : loaded.assets) {
      map.try_emplace({a.path, a.digest, a.byte_count},
                      CheckpointAsset{checkpoint, static_cast<std::uint32_t>(index), r});
      index += VOK_TRY(chunk_count(a.byte_count));
    }
    if (index != r.chunks) return fail("Asset checkpoint chunk count changed");
    VOK_TRY(verify_ready(r));
  }
  return map;
}

Status DraftStore::save_steps(std::string_view identity, const ValidatedDraft& draft,
                              const DraftValidator& validate,
                              std::optional<std::string_view> json_digest) const {
  for (const std::string& checkpoint : draft.asset_checkpoints)
    if (checkpoint == identity)
      return fail("An edit cannot reference itself as an asset checkpoint");
  const Reservation expected = VOK_TRY(record_for(identity, draft, json_digest));
  const auto [stored, created] = VOK_TRY(reserve(expected));
  const std::uint32_t after_json = VOK_TRY(chunk_count(stored.json_bytes));

  if (stored.status == DraftStatus::ready) {
    // Saved before with this content: confirm every block is still there.
    if (!VOK_TRY(chunks().retained_block(identity, 0, stored.json_bytes, stored.request_digest)))
      return fail("Saved edit is incomplete");
    std::uint64_t index = after_json;
    for (const RetainedAsset& asset : draft.assets) {
      if (!VOK_TRY(chunks().retained_block(identity, static_cast<std::uint32_t>(index),
                                           asset.byte_count, asset.digest)))
        return fail("Saved asset is incomplete");
      index += VOK_TRY(chunk_count(asset.byte_count));
    }
    if (index != stored.chunks) return fail("Saved edit chunk count changed");
    return verify_ready(stored);
  }

  // The workspace is verified once opened, after each asset is read from it and before each
  // chunk batch and the commit are written.
  vok_os::fs::File workspace = VOK_TRY(opened_workspace());
  ChunkBatch batch;
  std::uint32_t index = VOK_TRY(chunks().write_block(stored, 0, draft.json, workspace, batch));
  std::optional<CheckpointMap> checkpoints;  // built the first time an asset needs it
  for (const RetainedAsset& asset : draft.assets) {
    const std::uint32_t n = VOK_TRY(chunk_count(asset.byte_count));
    std::optional<std::string> bytes;
    if (!created)
      bytes = VOK_TRY(chunks().retained_block(identity, index, asset.byte_count, asset.digest));
    if (!bytes && validate && !draft.asset_checkpoints.empty()) {
      if (!checkpoints) checkpoints = VOK_TRY(checkpoint_assets(identity, draft, validate));
      const auto found = checkpoints->find({asset.path, asset.digest, asset.byte_count});
      if (found != checkpoints->end()) {
        bytes = VOK_TRY(chunks().retained_block(found->second.identity, found->second.first_chunk,
                                                asset.byte_count, asset.digest));
        if (!bytes) return fail("Asset checkpoint is incomplete");
        VOK_TRY(verify_ready(found->second.reservation));
      }
    }
    if (!bytes) {
      bytes = VOK_TRY(read_retained_asset(workspace, asset));
    }
    VOK_TRY(source_->workspace().verify(project(), workspace));
    const std::uint32_t next =
        VOK_TRY(chunks().write_block(stored, index, *bytes, workspace, batch));
    if (static_cast<std::uint64_t>(next) != static_cast<std::uint64_t>(index) + n)
      return fail("Saved edit chunk count changed");
    index = next;
  }
  if (!batch.chunks.empty()) VOK_TRY(chunks().write(stored, batch, workspace));
  if (index != stored.chunks) return fail("Saved edit chunk count changed");

  // The commit: the reservation marked ready and the quota's clock moved by the two replaced
  // records, in one guarded write. The guard and the workspace are verified once taken and
  // again after the reads, just before the write.
  ProjectLock lock = VOK_TRY(guard());
  VOK_TRY(source_->workspace().verify(project(), workspace));
  auto current = VOK_TRY(reservation(identity));
  if (!current) return fail("Saved edit is missing");
  if (current->value != stored) return fail("Saved edit changed; retry");
  const Stored<Quota> q = VOK_TRY(verify_active_quota(lock, stored.quota_bytes));
  Quota next = q.value;
  next.watch_epoch = VOK_TRY(next_watch_epoch(q.value.watch_epoch, 4));
  if (q.value.generation == UINT64_MAX) return fail("Saved edit capacity is exhausted");
  next.generation = q.value.generation + 1;
  Reservation done = stored;
  done.status = DraftStatus::ready;
  VOK_TRY(source_->verify_guard(project(), lock));
  VOK_TRY(source_->workspace().verify(project(), workspace));
  return put_draft_and_quota(done, current->stored, next, q.stored, q.value.watch_epoch,
                             "Saved edit changed; retry");
}

Result<std::pair<ValidatedDraft, Reservation>> DraftStore::load_validated(
    std::string_view identity, const DraftValidator& validate) const {
  Reservation r = VOK_TRY(ready(identity));
  auto bytes = VOK_TRY(chunks().retained_block(identity, 0, r.json_bytes, r.request_digest));
  if (!bytes) return fail("Saved edit is incomplete");
  ValidatedDraft draft = VOK_TRY(validate(*bytes));
  draft.json = std::move(*bytes);
  // The JSON was just checked against the reservation's digest.
  const Reservation expected = VOK_TRY(record_for(identity, draft, r.request_digest));
  if (!same_content(expected, r)) return fail("Saved edit does not match its reservation");
  VOK_TRY(verify_ready(r));
  return std::pair<ValidatedDraft, Reservation>(std::move(draft), std::move(r));
}

Result<std::string> DraftStore::asset(std::string_view identity, std::string_view path,
                                      std::string_view asset_digest,
                                      const DraftValidator& validate) const {
  const auto [draft, r] = VOK_TRY(load_validated(identity, validate));
  std::uint64_t index = VOK_TRY(chunk_count(r.json_bytes));
  for (const RetainedAsset& a : draft.assets) {
    if (a.path == path && a.digest == asset_digest) {
      auto bytes = VOK_TRY(chunks().retained_block(identity, static_cast<std::uint32_t>(index),
                                                   a.byte_count, a.digest));
      if (!bytes) return fail("Saved asset is incomplete");
      VOK_TRY(verify_ready(r));
      return std::move(*bytes);
    }
    index += VOK_TRY(chunk_count(a.byte_count));
    if (index > UINT32_MAX) return fail("Saved edit exceeds limits");
  }
  return fail("Saved asset is unavailable");
}

}  // namespace vok_design_drafts
