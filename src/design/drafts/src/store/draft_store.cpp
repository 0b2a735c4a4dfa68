// The saved-edit store's records, quota, reservations and chunks. Every change of a draft or
// quota record is one guarded batch that also writes the quota, expects the scope's clock
// at the quota's `watch_epoch` and writes the quota with the value the clock reaches through
// the batch itself (+1 for each watched record created, +2 for each replaced), so after every
// committed change the two agree; chunk batches only check both records and the clock.
//
// Every batch is marked `encoded`: these records hold no free text, only identities, digests,
// counts and the base64 text of chunk bytes proved by their digest, so they are stored and
// compared as given. The store's credential scrub could only corrupt them (an identity shaped
// like a vendor token came back "[redacted]", and with it the record and every listing).
#include "vok_design_drafts/store/draft_store.hpp"

#include <algorithm>
#include <limits>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_lock.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_net/base64.hpp"
#include "vok_store/store.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;
using vok_design::atomic::ProjectLock;
using Value = json::Value;
// A record's JSON as read; none when it does not exist.
using StoredJson = std::optional<json::BoxedValue>;

namespace {

const std::vector<std::string>& watched_kinds() {
  static const std::vector<std::string> kinds = {std::string(kQuotaKind),
                                                 std::string(kDraftRecordKind)};
  return kinds;
}

std::unexpected<Error> store_error(const vok_store::StoreError& e) {
  return std::unexpected(Error(e.message()));
}

// A batch of draft and quota records; one holding chunks (at most 64, and 1 MiB of bytes when
// written, 2 MiB of stored text when replaced by tombstones) beside them.
constexpr vok_store::WriteLimits kRecordWriteLimits{
    .max_value_bytes = 4096, .max_total_bytes = 16384, .max_items = 8};
constexpr vok_store::WriteLimits kChunkWriteLimits{
    .max_value_bytes = 2097152, .max_total_bytes = 2228224, .max_items = 128};

Result<Value> value_of(const auto& record) {
  auto v = json::to_value(record);
  if (!v) return std::unexpected(Error(v.error().message()));
  return std::move(*v);
}

// The quota after one more change that moves the clock by `mutations`.
Result<Quota> advanced(const Quota& q, std::uint64_t mutations) {
  Quota next = q;
  next.watch_epoch = VOK_TRY(next_watch_epoch(q.watch_epoch, mutations));
  if (q.generation == std::numeric_limits<std::uint64_t>::max())
    return fail("Saved edit capacity is exhausted");
  next.generation = q.generation + 1;
  return next;
}

}  // namespace

std::string_view status_word(DraftStatus status) {
  switch (status) {
    case DraftStatus::writing:
      return "writing";
    case DraftStatus::ready:
      return "ready";
    case DraftStatus::deleting:
      return "deleting";
    case DraftStatus::deleted:
      return "deleted";
  }
  return "writing";
}

DraftStore::DraftStore(const vok_design::core_source::CoreSource& source, std::string runtime)
    : source_(&source), runtime_(std::move(runtime)), scope_(draft_scope(source.owner())) {}

const std::string& DraftStore::project() const {
  return source_->owner();
}

// The project's guard, taken without waiting and verified (`verify_guard`: the lock, the
// fence and the project) before any record is read under it. A step that writes, and the
// readiness check, verify it again after their reads, just before the write or the answer.
Result<ProjectLock> DraftStore::guard() const {
  auto lock = source_->lock_project(project());
  if (!lock) {
    if (lock.error().is_busy()) return fail("Project is busy");
    return std::unexpected(Error(lock.error().message));
  }
  if (locked_hook_) locked_hook_(*lock);
  VOK_TRY(source_->verify_guard(project(), *lock));
  return std::move(*lock);
}

void DraftStore::set_locked_hook_for_testing(LockedHook hook) {
  locked_hook_ = std::move(hook);
}

Result<vok_os::fs::File> DraftStore::opened_workspace() const {
  vok_os::fs::File opened = VOK_TRY(source_->workspace().open(project()));
  if (opened_hook_) opened_hook_();
  VOK_TRY(source_->workspace().verify(project(), opened));
  return opened;
}

void DraftStore::set_opened_hook_for_testing(std::function<void()> hook) {
  opened_hook_ = std::move(hook);
}

Result<std::optional<Value>> DraftStore::read_record(std::string_view kind, std::string_view id,
                                                     std::uint64_t limit) const {
  auto got = source_->store().guarded().get_in_scope_bounded(kind, id, scope_, limit);
  if (!got) return store_error(got.error());
  return std::move(*got);
}

Result<std::optional<Stored<Reservation>>> DraftStore::reservation(
    std::string_view identity) const {
  using Found = std::optional<Stored<Reservation>>;
  if (!valid_identity(identity)) return fail("Invalid saved edit identity");
  const std::string id = VOK_TRY(draft_record_id(project(), identity));
  auto value = VOK_TRY(read_record(kDraftRecordKind, id, kRecordReadLimit));
  if (!value) return Found();
  auto r = json::from_value<Reservation>(*value);
  if (!r) return std::unexpected(Error("Invalid saved edit record: " + r.error().message()));
  VOK_TRY(check_reservation(*r, project(), runtime_, identity));
  return Found(Stored<Reservation>{std::move(*r), std::move(*value)});
}

Result<Stored<Quota>> DraftStore::quota(const ProjectLock& lock) const {
  auto guarded = source_->store().guarded();
  // A scope whose watch is registered is only read (one read transaction); the registration,
  // a write transaction, is made the first time, and reports what a reading finds wrong.
  auto clock = guarded.watched_epoch(scope_, watched_kinds());
  if (!clock) clock = guarded.register_watch(scope_, watched_kinds());
  if (!clock) return store_error(clock.error());
  const std::string id = VOK_TRY(quota_record_id(project()));
  auto value = VOK_TRY(read_record(kQuotaKind, id, kRecordReadLimit));

  std::uint64_t generation = 0;
  if (!value) {
    // A scope that never held a quota stands at 2 (one step per watched kind registered).
    if (*clock == 2) return Stored<Quota>{Quota{1, project(), runtime_, 0, 2, 0, 0}, std::nullopt};
  } else if (auto q = json::from_value<Quota>(*value); q) {
    if (q->version != 1 || q->project != project() || q->runtime != runtime_)
      return fail("Invalid draft quota");
    if (q->watch_epoch == *clock && q->reserved_bytes <= kMostDraftBytes &&
        q->active <= kMostActive)
      return Stored<Quota>{std::move(*q), std::move(*value)};
    generation = q->generation;
  }

  // The quota disagrees with the clock: something else changed the scope's records. The
  // draft records are the truth; the quota is recomputed from them and written.
  Quota fresh{1, project(), runtime_, generation, 0, 0, 0};
  std::optional<std::string> after;
  for (;;) {
    auto next =
        guarded.next_in_scope_bounded(kDraftRecordKind, scope_, after, 256, kRecordReadLimit);
    if (!next) return store_error(next.error());
    if (!*next) break;
    const auto& [record_id, record_value] = **next;
    auto r = json::from_value<Reservation>(record_value);
    if (!r) return std::unexpected(Error("Invalid saved edit record: " + r.error().message()));
    if (!valid_identity(r->draft_id) ||
        VOK_TRY(draft_record_id(project(), r->draft_id)) != record_id)
      return fail("Invalid saved edit record");
    VOK_TRY(check_reservation(*r, project(), runtime_, r->draft_id));
    if (r->status != DraftStatus::deleted) {
      fresh.reserved_bytes += r->quota_bytes;
      fresh.active += 1;
      if (fresh.reserved_bytes > kMostDraftBytes || fresh.active > kMostActive)
        return fail("Invalid draft quota");
    }
    after = record_id;
  }
  fresh.watch_epoch = *clock;
  fresh = VOK_TRY(advanced(fresh, value ? 2 : 1));
  const Value fresh_value = VOK_TRY(value_of(fresh));
  VOK_TRY(source_->verify_guard(project(), lock));
  auto applied = guarded.write({
      .updates = {{std::string(kQuotaKind), id, scope_, fresh_value, value}},
      .limits = kRecordWriteLimits,
      .watch = vok_store::WatchCondition{scope_, watched_kinds(), *clock},
      .encoded = true,
  });
  if (!applied) return store_error(applied.error());
  if (!*applied) return fail("Saved edit changed; retry");
  return Stored<Quota>{std::move(fresh), fresh_value};
}

Result<Stored<Quota>> DraftStore::verify_active_quota(const ProjectLock& lock,
                                                      std::uint64_t charge) const {
  Stored<Quota> q = VOK_TRY(quota(lock));
  if (!q.stored || q.value.active == 0 || q.value.reserved_bytes < charge)
    return fail("Saved edit quota is missing or inconsistent");
  return q;
}

Result<Reservation> DraftStore::record_for(std::string_view identity,
                                           const ValidatedDraft& draft) const {
  return record_for(identity, draft, std::nullopt);
}

Result<Reservation> DraftStore::record_for(std::string_view identity, const ValidatedDraft& draft,
                                           std::optional<std::string_view> json_digest) const {
  if (draft.json.size() > kMostCountableLength) return fail("Saved edit exceeds limits");
  std::uint64_t count = VOK_TRY(chunk_count(draft.json.size()));
  for (const RetainedAsset& asset : draft.assets) {
    count += VOK_TRY(chunk_count(asset.byte_count));
    if (count > std::numeric_limits<std::uint32_t>::max()) return fail("Saved edit exceeds limits");
  }
  if (count > kMostChunks) return fail("Saved edit has too many chunks");
  std::uint64_t total = draft.json.size();
  for (const RetainedAsset& asset : draft.assets) {
    if (asset.byte_count > kMostDraftBytes - std::min(total, kMostDraftBytes))
      return fail("Saved edit exceeds storage limit");
    total += asset.byte_count;
  }
  if (total > kMostDraftBytes) return fail("Saved edit exceeds storage limit");
  Reservation r;
  r.project = project();
  r.runtime = runtime_;
  r.draft_id = std::string(identity);
  r.document_id = draft.document_id;
  r.request_digest = json_digest ? std::string(*json_digest) : digest(draft.json);
  r.json_bytes = draft.json.size();
  r.total_bytes = total;
  r.quota_bytes = VOK_TRY(charged_bytes(total, count));
  r.chunks = static_cast<std::uint32_t>(count);
  return r;
}

Status DraftStore::put_draft_and_quota(const Reservation& r, const StoredJson& was, const Quota& q,
                                       const StoredJson& quota_was, std::uint64_t epoch,
                                       std::string_view retry,
                                       std::vector<vok_store::RecordUpdate> chunks) const {
  const vok_store::WriteLimits limits = chunks.empty() ? kRecordWriteLimits : kChunkWriteLimits;
  vok_store::GuardedWrite write{.updates = std::move(chunks),
                                .limits = limits,
                                .watch = vok_store::WatchCondition{scope_, watched_kinds(), epoch},
                                .encoded = true};
  write.updates.push_back({std::string(kDraftRecordKind),
                           VOK_TRY(draft_record_id(project(), r.draft_id)), scope_,
                           VOK_TRY(value_of(r)), was});
  write.updates.push_back({std::string(kQuotaKind), VOK_TRY(quota_record_id(project())), scope_,
                           VOK_TRY(value_of(q)), quota_was});
  auto applied = source_->store().guarded().write(write);
  if (!applied) return store_error(applied.error());
  if (!*applied) return fail(retry);
  return {};
}

Status DraftStore::put_chunks(std::vector<vok_store::RecordUpdate> chunks, const Reservation& r,
                              const StoredJson& was, const Stored<Quota>& q) const {
  vok_store::GuardedWrite write{
      .updates = std::move(chunks),
      .checks = {{std::string(kDraftRecordKind), VOK_TRY(draft_record_id(project(), r.draft_id)),
                  scope_, was},
                 {std::string(kQuotaKind), VOK_TRY(quota_record_id(project())), scope_, q.stored}},
      .limits = kChunkWriteLimits,
      .watch = vok_store::WatchCondition{scope_, watched_kinds(), q.value.watch_epoch},
      .encoded = true};
  auto applied = source_->store().guarded().write(write);
  if (!applied) return store_error(applied.error());
  if (!*applied) return fail("Saved edit changed; retry");
  return {};
}

Result<std::pair<Reservation, bool>> DraftStore::reserve(const Reservation& wanted) const {
  ProjectLock lock = VOK_TRY(guard());
  auto current = VOK_TRY(reservation(wanted.draft_id));
  if (current) {
    const Reservation& stored = current->value;
    if (!same_content(stored, wanted) || stored.status == DraftStatus::deleting ||
        stored.status == DraftStatus::deleted)
      return fail("Saved edit identity was already used");
    (void)VOK_TRY(verify_active_quota(lock, stored.quota_bytes));
    return std::pair<Reservation, bool>(stored, false);
  }
  const Stored<Quota> q = VOK_TRY(quota(lock));
  Quota next = VOK_TRY(advanced(q.value, q.stored ? 3 : 2));
  if (wanted.quota_bytes > kMostDraftBytes ||
      q.value.reserved_bytes > kMostDraftBytes - wanted.quota_bytes)
    return fail("Saved edit storage is full");
  next.reserved_bytes = q.value.reserved_bytes + wanted.quota_bytes;
  if (q.value.active >= kMostActive) return fail("Too many saved edits");
  next.active = q.value.active + 1;

  const std::string quota_id = VOK_TRY(quota_record_id(project()));
  const std::string draft_id = VOK_TRY(draft_record_id(project(), wanted.draft_id));
  Reservation stored = wanted;
  stored.status = DraftStatus::writing;
  const Value quota_value = VOK_TRY(value_of(next));
  const Value draft_value = VOK_TRY(value_of(stored));
  VOK_TRY(source_->verify_guard(project(), lock));
  vok_store::GuardedWrite write{
      .updates = {{std::string(kQuotaKind), quota_id, scope_, quota_value, q.stored},
                  {std::string(kDraftRecordKind), draft_id, scope_, draft_value, std::nullopt}},
      .limits = kRecordWriteLimits,
      .watch = vok_store::WatchCondition{scope_, watched_kinds(), q.value.watch_epoch},
      .encoded = true};
  if (!q.stored) {
    write.guards = {{std::string(kDraftRecordKind), scope_}, {std::string(kChunkKind), scope_}};
  }
  auto applied = source_->store().guarded().write(write);
  if (!applied) return store_error(applied.error());
  if (!*applied) return fail("Saved edit changed; retry");
  return std::pair<Reservation, bool>(std::move(stored), true);
}

namespace {

// A batch of 1 to 64 chunks of 1 byte to 1 MiB each, 1 MiB in all, within the reservation.
Status check_batch(const Reservation& r, const ChunkBatch& batch) {
  const auto invalid = [] { return fail("Invalid saved edit chunks"); };
  if (batch.chunks.empty() || batch.chunks.size() > 64) return invalid();
  std::uint64_t total = 0;
  for (const auto& [index, bytes] : batch.chunks) {
    if (index >= r.chunks || bytes.empty() || bytes.size() > kChunkBytes) return invalid();
    total += bytes.size();
    if (total > kChunkBytes) return invalid();
  }
  return {};
}

}  // namespace

Result<std::vector<vok_store::RecordUpdate>> DraftStore::chunk_updates(
    const Reservation& r, const ChunkBatch& batch) const {
  VOK_TRY(check_batch(r, batch));
  std::vector<vok_store::RecordUpdate> updates;
  for (const auto& [index, bytes] : batch.chunks) {
    const std::string id = VOK_TRY(chunk_key(project(), r.draft_id, index));
    Value value = VOK_TRY(value_of(data_chunk(bytes)));
    auto stored = VOK_TRY(read_record(kChunkKind, id, kChunkReadLimit));
    if (stored) {
      // Written before with the same bytes: the values are equal, compared in place (a chunk's
      // text is over a megabyte, so neither is written out to compare).
      if (json::equal(*stored, value)) continue;
      return fail("Saved edit chunk disagrees with its reservation");
    }
    updates.push_back({std::string(kChunkKind), id, scope_, std::move(value), std::nullopt});
  }
  return updates;
}

Status DraftChunks::write(const Reservation& r, const ChunkBatch& batch,
                          const vok_os::fs::File& workspace) const {
  const DraftStore& drafts = *store_;
  const auto& source = drafts.source();
  const std::string& project = drafts.project();
  // A request out of its bounds is refused before the project is locked.
  VOK_TRY(check_batch(r, batch));
  // The workspace is verified with the guard once it is taken, and both again after the
  // reads, before the batch is written.
  ProjectLock lock = VOK_TRY(drafts.guard());
  VOK_TRY(source.workspace().verify(project, workspace));
  auto current = VOK_TRY(drafts.reservation(r.draft_id));
  if (!current) return fail("Saved edit is missing");
  if (current->value != r || current->value.status != DraftStatus::writing)
    return fail("Saved edit changed; retry");
  const Stored<Quota> q = VOK_TRY(drafts.verify_active_quota(lock, current->value.quota_bytes));

  auto updates = VOK_TRY(drafts.chunk_updates(r, batch));
  if (updates.empty()) return {};
  VOK_TRY(source.verify_guard(project, lock));
  VOK_TRY(source.workspace().verify(project, workspace));
  return drafts.put_chunks(std::move(updates), current->value, current->stored, q);
}

Result<std::uint32_t> DraftChunks::write_block(const Reservation& r, std::uint32_t first,
                                               std::string_view bytes,
                                               const vok_os::fs::File& workspace,
                                               ChunkBatch& batch) const {
  std::uint32_t index = first;
  for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    const std::string_view piece = bytes.substr(at, kChunkBytes);
    if (batch.chunks.size() >= 64 || batch.bytes + piece.size() > kChunkBytes) {
      VOK_TRY(write(r, batch, workspace));
      batch = {};
    }
    batch.chunks.emplace_back(index, std::string(piece));
    batch.bytes += piece.size();
    if (index == std::numeric_limits<std::uint32_t>::max())
      return fail("Saved edit exceeds limits");
    ++index;
  }
  return index;
}

Result<std::optional<std::string>> DraftChunks::read(std::string_view identity,
                                                     std::uint32_t index) const {
  using Bytes = std::optional<std::string>;
  const std::string id = VOK_TRY(chunk_key(store_->project(), identity, index));
  auto value = VOK_TRY(store_->read_record(kChunkKind, id, kChunkReadLimit));
  if (!value) return Bytes();
  auto chunk = json::from_value<Chunk>(*value);
  if (!chunk) return std::unexpected(Error("Invalid saved edit chunk: " + chunk.error().message()));
  const auto* data = std::get_if<ChunkData>(&chunk->state);
  if (data == nullptr) return fail("Saved edit was removed");
  if (data->bytes < 1 || data->bytes > kChunkBytes || data->data.size() > kMostChunkText)
    return fail("Invalid saved edit chunk");
  auto bytes = vok_net::base64_decode(data->data);
  if (!bytes) return fail("Invalid saved edit chunk encoding");
  if (bytes->size() != data->bytes || digest(*bytes) != data->digest)
    return fail("Saved edit chunk content changed");
  return Bytes(std::move(*bytes));
}

Result<std::optional<std::string>> DraftChunks::retained_block(
    std::string_view identity, std::uint32_t first, std::uint64_t length,
    std::string_view block_digest) const {
  using Bytes = std::optional<std::string>;
  const std::uint32_t count = VOK_TRY(chunk_count(length));
  std::string out;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (first > std::numeric_limits<std::uint32_t>::max() - k)
      return fail("Saved edit exceeds limits");
    auto chunk = VOK_TRY(read(identity, first + k));
    if (!chunk) return Bytes();
    if (chunk->size() != std::min<std::uint64_t>(kChunkBytes, length - out.size()))
      return fail("Saved edit chunk has the wrong size");
    out += *chunk;
  }
  if (out.size() != length || digest(out) != block_digest)
    return fail("Saved edit content changed");
  return Bytes(std::move(out));
}

Result<Reservation> DraftStore::ready(std::string_view identity) const {
  ProjectLock lock = VOK_TRY(guard());
  auto current = VOK_TRY(reservation(identity));
  if (!current) return fail("Saved edit is unavailable");
  if (current->value.status != DraftStatus::ready) return fail("Saved edit needs recovery");
  (void)VOK_TRY(verify_active_quota(lock, current->value.quota_bytes));
  VOK_TRY(source_->verify_guard(project(), lock));
  return std::move(current->value);
}

Status DraftStore::verify_ready(const Reservation& r) const {
  if (VOK_TRY(ready(r.draft_id)) != r) return fail("Saved edit changed");
  return {};
}

}  // namespace vok_design_drafts
