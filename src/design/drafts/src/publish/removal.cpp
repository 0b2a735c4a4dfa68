// Listing and removal of saved edits. A removal runs in steps that never hold the guard across
// each other, each one guarded batch: first the saved edit is marked deleting in a commit of
// its own, then its chunks are replaced by tombstones in batches of at most 64 indexes and
// 2 MiB, the last marking it deleted with its whole charge and its slot given back. A removal
// stopped anywhere is continued by the next one; the identity stays used.
#include <optional>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design_drafts/assets/asset_registry.hpp"
#include "vok_design_drafts/store/draft_store.hpp"
#include "vok_store/store.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;
using vok_design::atomic::ProjectLock;
using Value = json::Value;

namespace {

constexpr std::uint64_t kMostRemovalBatchBytes = 2'097'152;

Result<Value> draft_value_of(const auto& record) {
  auto v = json::to_value(record);
  if (!v) return std::unexpected(Error(v.error().message()));
  return std::move(*v);
}

Result<Quota> moved_by_two_replacements(const Quota& q) {
  Quota next = q;
  next.watch_epoch = VOK_TRY(next_watch_epoch(q.watch_epoch, 4));
  if (q.generation == UINT64_MAX) return fail("Saved edit capacity is exhausted");
  next.generation = q.generation + 1;
  return next;
}

}  // namespace

Result<DraftPage> DraftStore::list(const std::optional<std::string>& cursor,
                                   std::uint64_t limit) const {
  if (limit < 1 || limit > 50 || (cursor && !valid_digest(*cursor)))
    return fail("Invalid saved edit page");
  ProjectLock lock = VOK_TRY(guard());
  const Stored<Quota> first = VOK_TRY(quota(lock));
  DraftPage page;
  std::optional<std::string> after = cursor;
  auto guarded = source_->store().guarded();
  for (std::uint64_t examined = 0; examined < limit; ++examined) {
    auto next =
        guarded.next_in_scope_bounded(kDraftRecordKind, scope_, after, 256, kRecordReadLimit);
    if (!next) return std::unexpected(Error(next.error().message()));
    if (!*next) {
      after.reset();
      break;
    }
    if (!first.stored) return fail("Saved edit quota is missing or inconsistent");
    const auto& [record_id, value] = **next;
    auto r = json::from_value<Reservation>(value);
    if (!r) return std::unexpected(Error("Invalid saved edit record: " + r.error().message()));
    if (!valid_identity(r->draft_id) ||
        VOK_TRY(draft_record_id(project(), r->draft_id)) != record_id)
      return fail("Invalid saved edit record");
    auto again = VOK_TRY(reservation(r->draft_id));
    if (!again || again->value != *r) return fail("Invalid saved edit record");
    if (r->status != DraftStatus::deleted)
      page.drafts.push_back({r->draft_id, r->document_id, r->status, r->total_bytes});
    after = record_id;
    if (examined + 1 == limit) page.next = record_id;
  }
  VOK_TRY(source_->verify_guard(project(), lock));
  const Stored<Quota> last = VOK_TRY(quota(lock));
  bool same = !first.stored && !last.stored;
  if (first.stored && last.stored) {
    auto a = json::to_text(*first.stored);
    auto b = json::to_text(*last.stored);
    same = a && b && *a == *b;
  }
  if (!same) return fail("Saved edit list changed; retry");
  return page;
}

Result<bool> DraftStore::remove(std::string_view identity) const {
  const Value tombstone = VOK_TRY(draft_value_of(Chunk{ChunkDeleted{}}));
  // The saved edit as this removal marked it deleting (or found it so); none before the first
  // phase.
  std::optional<Reservation> target;
  std::uint64_t index = 0;
  for (;;) {
    ProjectLock lock = VOK_TRY(guard());
    auto current = VOK_TRY(reservation(identity));
    if (!target) {
      if (!current || current->value.status == DraftStatus::deleted) return false;
      // What the saved edit staged in the project goes first; its failure stops the removal.
      VOK_TRY(clean_draft(*source_, identity, lock));
    } else {
      if (!current) return fail("Saved edit is missing");
      if (current->value != *target) return fail("Saved edit changed; retry");
    }
    const Reservation& r = current->value;
    const Stored<Quota> q = VOK_TRY(verify_active_quota(lock, r.quota_bytes));

    if (!target && r.status != DraftStatus::deleting) {
      // The first phase: the saved edit marked deleting, in one commit of its own.
      Reservation deleting = r;
      deleting.status = DraftStatus::deleting;
      const Quota next = VOK_TRY(moved_by_two_replacements(q.value));
      VOK_TRY(source_->verify_guard(project(), lock));
      VOK_TRY(put_draft_and_quota(deleting, current->stored, next, q.stored, q.value.watch_epoch,
                                  "Saved edit changed; retry", {}));
      target = std::move(deleting);
      continue;
    }
    target = r;

    // The next batch of tombstones.
    std::vector<vok_store::RecordUpdate> batch;
    std::uint64_t batch_bytes = 0;
    const std::uint64_t stop = std::min<std::uint64_t>(index + 64, r.chunks);
    while (index < stop) {
      const std::string id =
          VOK_TRY(chunk_key(project(), identity, static_cast<std::uint32_t>(index)));
      auto stored = VOK_TRY(read_record(kChunkKind, id, kChunkReadLimit));
      if (!stored) {
        ++index;
        continue;
      }
      auto text = json::to_text(*stored);
      if (!text) return std::unexpected(Error(text.error().message()));
      if (!batch.empty() && batch_bytes + text->size() > kMostRemovalBatchBytes) break;
      auto chunk = json::from_value<Chunk>(*stored);
      if (!chunk)
        return std::unexpected(Error("Invalid saved edit chunk: " + chunk.error().message()));
      ++index;
      if (std::holds_alternative<ChunkDeleted>(chunk->state)) continue;
      batch_bytes += text->size();
      batch.push_back({std::string(kChunkKind), id, scope_, tombstone, std::move(*stored)});
    }
    if (!batch.empty()) {
      // A batch of tombstones, checked against the deleting saved edit.
      VOK_TRY(source_->verify_guard(project(), lock));
      VOK_TRY(put_chunks(std::move(batch), r, current->stored, q));
      continue;
    }
    if (index < r.chunks) continue;

    // The final phase: the saved edit marked deleted, its charge and slot given back.
    Quota next = VOK_TRY(moved_by_two_replacements(q.value));
    next.reserved_bytes = q.value.reserved_bytes - r.quota_bytes;
    next.active = q.value.active - 1;
    Reservation deleted = r;
    deleted.status = DraftStatus::deleted;
    VOK_TRY(source_->verify_guard(project(), lock));
    VOK_TRY(put_draft_and_quota(deleted, current->stored, next, q.stored, q.value.watch_epoch,
                                "Saved edit changed; retry", {}));
    return true;
  }
}

}  // namespace vok_design_drafts
