// The records of saved edits: the editor's unsent work kept on the runtime that owns a
// project, in the record store, in the scope "design-draft-<project>":
//
// - one draft record per saved edit ("design.draft_record", a `Reservation`), watched;
// - one quota record per project ("design.draft_quota", a `Quota`), watched;
// - the chunk records holding the saved edit's bytes in pieces of at most 1 MiB
//   ("design.draft_chunk", a `Chunk`), not watched.
//
// The invariant every writer keeps: the quota's `watch_epoch` equals the scope's mutation
// clock over the two watched kinds, and its `reserved_bytes` and `active` are the sum of the
// charges and the count of the saved edits that are not removed. A quota found to disagree
// with the clock (a change made by anything else) is recomputed from the draft records under
// the project's guard (`DraftStore::quota`), so a moved quota never takes saved edits out of
// service for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"

namespace vok_design_drafts {

using vok_design::Error;
using vok_design::fail;
using vok_design::Result;
using vok_design::Status;

inline constexpr std::string_view kDraftRecordKind = "design.draft_record";
inline constexpr std::string_view kQuotaKind = "design.draft_quota";
inline constexpr std::string_view kChunkKind = "design.draft_chunk";

inline constexpr std::uint64_t kChunkBytes = 1'048'576;
inline constexpr std::uint64_t kMostCountableLength = 4'503'599'626'321'920;  // 2^32-1 chunks
inline constexpr std::uint32_t kMostChunks = 70'128;
inline constexpr std::uint64_t kMostDraftBytes = 2'147'483'648;
inline constexpr std::uint64_t kMostJsonBytes = 134'217'728;
inline constexpr std::uint32_t kMostActive = 100;
inline constexpr std::uint64_t kChargePerChunk = 4'104;
inline constexpr std::uint64_t kChargePerDraft = 4'096;
inline constexpr std::uint64_t kMostWatchEpoch = 9'223'372'036'854'775'806;
inline constexpr std::uint64_t kRecordReadLimit = 4'096;
inline constexpr std::uint64_t kChunkReadLimit = 2'097'152;
inline constexpr std::uint64_t kMostChunkText = 1'398'104;

enum class DraftStatus : std::uint8_t { writing, ready, deleting, deleted };
VOK_JSON_CODEC(DraftStatus);

// The value of a draft record: exactly these twelve keys, in this order, all required. A
// record of an earlier build may also hold "reserved_ms" (when its content was reserved),
// which is read and dropped, never written.
struct Reservation {
  std::uint32_t version = 1;
  std::string project;
  std::string runtime;
  std::string draft_id;
  std::string document_id;
  std::string request_digest;  // SHA-256 of block 0, lower-case hex
  std::uint64_t json_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t quota_bytes = 0;
  std::uint32_t chunks = 0;
  bool ingest = false;
  DraftStatus status = DraftStatus::writing;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};
VOK_JSON_CODEC(Reservation);

// Whether two reservations describe the same content, whatever their status.
bool same_content(const Reservation& a, const Reservation& b);

// The value of a project's quota record.
struct Quota {
  std::uint32_t version = 1;
  std::string project;
  std::string runtime;
  std::uint64_t generation = 0;
  std::uint64_t watch_epoch = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint32_t active = 0;
  friend bool operator==(const Quota&, const Quota&) = default;
};
VOK_JSON_CODEC(Quota);

// The value of a chunk record: a piece of a block, or the tombstone removal leaves.
struct ChunkData {
  std::string digest;
  std::uint64_t bytes = 0;
  std::string data;  // standard base64 with padding
  friend bool operator==(const ChunkData&, const ChunkData&) = default;
};
struct ChunkDeleted {
  friend bool operator==(const ChunkDeleted&, const ChunkDeleted&) = default;
};
// Tagged by "state": "data" or "deleted".
struct Chunk {
  std::variant<ChunkData, ChunkDeleted> state;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
VOK_JSON_CODEC(Chunk);

// The data chunk of `bytes`.
Chunk data_chunk(std::string_view bytes);

// One asset a saved edit keeps: its path under the design workspace (1 to 240 bytes of
// '/'-separated names), its SHA-256 (lower-case hex) and its size (at most 20 MiB).
struct RetainedAsset {
  std::string path;
  std::string digest;
  std::uint64_t byte_count = 0;
  friend bool operator==(const RetainedAsset&, const RetainedAsset&) = default;
};

// What a checked saved edit gives the store: its JSON bytes (block 0), the document it
// belongs to, and the assets it keeps in order, with their total length.
struct ValidatedDraft {
  std::string json;
  std::string document_id;
  std::vector<RetainedAsset> assets;
  std::uint64_t asset_bytes = 0;
  // Earlier saved edits whose retained assets this one may copy instead of reading them
  // from the design workspace again.
  std::vector<std::string> asset_checkpoints;
};

// ---- small rules ----

// SHA-256, lower-case hexadecimal.
std::string digest(std::string_view bytes);
// 1 to 128 ASCII letters, digits, '-' or '_'.
bool valid_identity(std::string_view id);
bool valid_digest(std::string_view text);
// ceil(n / 1 MiB); "Saved edit exceeds limits" past 2^32-1 chunks.
Result<std::uint32_t> chunk_count(std::uint64_t length);
// 4 × ceil(total / 3) + 4,104 × chunks + 4,096; "Saved edit exceeds storage limit" above 2 GiB.
Result<std::uint64_t> charged_bytes(std::uint64_t total, std::uint64_t chunks);
// e + m; "Saved edit capacity is exhausted" past 9,223,372,036,854,775,806.
Result<std::uint64_t> next_watch_epoch(std::uint64_t epoch, std::uint64_t mutations);
// The scope of a project's saved-edit records.
std::string draft_scope(std::string_view project);
// The record ids of a saved edit, of a project's quota and of one chunk.
Result<std::string> draft_record_id(std::string_view project, std::string_view identity);
Result<std::string> quota_record_id(std::string_view project);
Result<std::string> chunk_key(std::string_view project, std::string_view identity,
                              std::uint32_t index);

// The checks of a stored reservation (the first broken: "Invalid saved edit record").
Status check_reservation(const Reservation& r, std::string_view project, std::string_view runtime,
                         std::string_view identity);

}  // namespace vok_design_drafts
