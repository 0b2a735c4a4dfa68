// The saved-edit records' codecs and the small rules of their sizes, charges and clock.
#include "vok_design_drafts/records/records.hpp"

#include <limits>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_net/base64.hpp"

namespace vok_design_drafts {

namespace json = vok_core::json;

namespace {

// The three records are objects only: an array of field values is not a stored form of theirs.
constexpr json::Policy kDraftPolicy{.refuse_unknown_keys = true, .accept_array_form = false};

// These words are what stored records hold, so changing one makes existing records unreadable;
// status_word in the store spells the same four and must stay in step.
constexpr auto kStatusWords = json::vocabulary<DraftStatus>({{"writing", DraftStatus::writing},
                                                             {"ready", DraftStatus::ready},
                                                             {"deleting", DraftStatus::deleting},
                                                             {"deleted", DraftStatus::deleted}});

// Unknown keys are refused under this policy, which is why json_read has to deal with the retired
// key before the table sees the object.
constexpr auto kReservationTable = json::record<Reservation>(
    "struct Reservation", kDraftPolicy, json::field("version", &Reservation::version),
    json::field("project", &Reservation::project), json::field("runtime", &Reservation::runtime),
    json::field("draft_id", &Reservation::draft_id),
    json::field("document_id", &Reservation::document_id),
    json::field("request_digest", &Reservation::request_digest),
    json::field("json_bytes", &Reservation::json_bytes),
    json::field("total_bytes", &Reservation::total_bytes),
    json::field("quota_bytes", &Reservation::quota_bytes),
    json::field("chunks", &Reservation::chunks), json::field("ingest", &Reservation::ingest),
    json::field("status", &Reservation::status));

// The key draft records of earlier builds carry beside the twelve: when their content was
// reserved. Nothing reads it, so it is accepted once, as a count, and dropped.
constexpr std::string_view kRetiredReservedKey = "reserved_ms";

constexpr auto kQuotaTable = json::record<Quota>(
    "struct Quota", kDraftPolicy, json::field("version", &Quota::version),
    json::field("project", &Quota::project), json::field("runtime", &Quota::runtime),
    json::field("generation", &Quota::generation), json::field("watch_epoch", &Quota::watch_epoch),
    json::field("reserved_bytes", &Quota::reserved_bytes), json::field("active", &Quota::active));

// A tombstone carries its state and nothing else, so replacing a chunk by one drops its bytes
// while its record stays, and DraftChunks::read can tell a removed chunk from one never written.
constexpr auto kChunkStates = json::tagged<decltype(Chunk::state)>(
    "internally tagged enum Chunk", "state",
    json::variant<ChunkData>("data",
                             json::record<ChunkData>("struct variant Chunk::Data", kDraftPolicy,
                                                     json::field("digest", &ChunkData::digest),
                                                     json::field("bytes", &ChunkData::bytes),
                                                     json::field("data", &ChunkData::data))),
    json::variant<ChunkDeleted>(
        "deleted", json::record<ChunkDeleted>("struct variant Chunk::Deleted", kDraftPolicy)));

}  // namespace

VOK_JSON_CODEC_FROM(DraftStatus, kStatusWords)
VOK_JSON_CODEC_FROM(Quota, kQuotaTable)

json::Status json_write(json::Writer& w, const Reservation& v) {
  // The retired key is not written back, so an older record loses it at its next rewrite. Writes
  // still match such a record because the store keeps the JSON as read and passes that as the
  // expected value.
  return kReservationTable.write(w, v);
}
json::Status json_read(const json::In& in, Reservation& out) {
  // Members can be walked only on an object; anything else goes to the table, which reports the
  // mismatch.
  if (in.kind() != json::Kind::object) return kReservationTable.read(in, out);
  std::uint32_t retired = 0;  // the member node of the retired key; 0: none
  VOK_TRY(in.each([&](const json::In& member) -> json::Status {
    if (member.key() != kRetiredReservedKey) return {};
    if (retired != 0) return std::unexpected(json::duplicate_field(kRetiredReservedKey));
    std::uint64_t reserved_ms = 0;
    // The count is discarded, yet a value that is not an unsigned 64-bit number still fails the
    // whole record.
    VOK_TRY(json::Codec<std::uint64_t>::read(member, reserved_ms));
    retired = member.index();
    return {};
  }));
  // Naming the retired member lets the table pass over that one node and still refuse other
  // unknown keys.
  return kReservationTable.read_object(in, out, retired);
}

json::Status json_write(json::Writer& w, const Chunk& v) {
  return kChunkStates.write(w, v.state);
}
json::Status json_read(const json::In& in, Chunk& out) {
  return kChunkStates.read(in, out.state);
}

// Status is levelled on a copy so that every other field takes part in the comparison. A repeated
// reserve thus matches a record that has since moved from writing to ready.
bool same_content(const Reservation& a, const Reservation& b) {
  Reservation x = a;
  x.status = b.status;
  return x == b;
}

// Digest and count cover the raw bytes, not the base64 text; DraftChunks::read decodes and checks
// both. Equal bytes give an equal record, which chunk_updates relies on to skip chunks already
// written.
Chunk data_chunk(std::string_view bytes) {
  return Chunk{ChunkData{digest(bytes), bytes.size(), vok_net::base64(bytes)}};
}

std::string digest(std::string_view bytes) {
  return vok_core::hash::sha256_hex(bytes);
}

bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Uppercase hex is refused, so a digest has one spelling and can be compared as text. List cursors
// pass through this check too.
bool valid_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Rounds up: zero bytes need no chunk, an exact multiple of kChunkBytes gets no extra one, and a
// single byte more adds one. The length is bounded before the result is narrowed to 32 bits.
Result<std::uint32_t> chunk_count(std::uint64_t length) {
  if (length > kMostCountableLength) return fail("Saved edit exceeds limits");
  return static_cast<std::uint32_t>(length / kChunkBytes + (length % kChunkBytes != 0 ? 1 : 0));
}

// Charges for the base64 text, four characters per started group of three bytes, plus fixed
// amounts per chunk and per draft. A total of 10 bytes makes 4 groups, so 16 characters before the
// fixed amounts.
Result<std::uint64_t> charged_bytes(std::uint64_t total, std::uint64_t chunks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t groups = total / 3 + (total % 3 != 0 ? 1 : 0);
  // Tested by division before multiplying, since a wrapped product would pass as a small charge.
  if (groups > kMax / 4 || chunks > kMax / kChargePerChunk)
    return fail("Saved edit exceeds storage limit");
  const std::uint64_t text = groups * 4;
  const std::uint64_t records = chunks * kChargePerChunk;
  // The second sum is evaluated only once the first test has shown that text + records cannot
  // wrap.
  if (text > kMax - records || text + records > kMax - kChargePerDraft)
    return fail("Saved edit exceeds storage limit");
  const std::uint64_t charge = text + records + kChargePerDraft;
  if (charge > kMostDraftBytes) return fail("Saved edit exceeds storage limit");
  return charge;
}

// The first test keeps the subtraction in the second from wrapping. Reserving beside an existing
// quota passes 3, two for the replaced quota and one for the new draft, so epoch 10 becomes 13.
Result<std::uint64_t> next_watch_epoch(std::uint64_t epoch, std::uint64_t mutations) {
  if (epoch > kMostWatchEpoch || mutations > kMostWatchEpoch - epoch)
    return fail("Saved edit capacity is exhausted");
  return epoch + mutations;
}

std::string draft_scope(std::string_view project) {
  return "design-draft-" + std::string(project);
}

// Listing and quota recomputation derive this id again from the record's draft_id and refuse a
// record filed under another.
Result<std::string> draft_record_id(std::string_view project, std::string_view identity) {
  return vok_design::core_source::record_id({std::string(project), std::string(identity)});
}

Result<std::string> quota_record_id(std::string_view project) {
  return vok_design::core_source::record_id({std::string(project)});
}

// The index goes in as decimal text, so chunks are found by counting from 0 to r.chunks, without a
// scan.
Result<std::string> chunk_key(std::string_view project, std::string_view identity,
                              std::uint32_t index) {
  return vok_design::core_source::record_id(
      {std::string(project), std::string(identity), std::to_string(index)});
}

// Applied to records as they are read, before the store acts on their sizes. The draft_id is only
// compared here; both callers in the store run valid_identity on it first.
Status check_reservation(const Reservation& r, std::string_view project, std::string_view runtime,
                         std::string_view identity) {
  const auto invalid = [] { return fail("Invalid saved edit record"); };
  if (r.version != 1) return invalid();
  if (r.project != project || r.runtime != runtime || r.draft_id != identity) return invalid();
  if (!valid_identity(r.document_id)) return invalid();
  if (!valid_digest(r.request_digest)) return invalid();
  if (r.total_bytes > kMostDraftBytes || r.json_bytes == 0) return invalid();
  if (r.json_bytes > r.total_bytes || r.json_bytes > kMostJsonBytes || r.chunks > kMostChunks)
    return invalid();
  // Only a lower bound, because asset lengths are not recorded and each asset starts its own
  // chunk: 10 bytes of JSON with two 10-byte assets take 3 chunks, though 30 bytes would fit in
  // one.
  if (r.chunks < VOK_TRY(chunk_count(r.json_bytes))) return invalid();
  // Recomputing the charge ensures that removal gives back the amount reserving added.
  if (VOK_TRY(charged_bytes(r.total_bytes, r.chunks)) != r.quota_bytes) return invalid();
  // An ingest record has no asset bytes beside its JSON, so its chunk count must be exact, and it
  // cannot be ready.
  if (r.ingest &&
      (r.total_bytes != r.json_bytes || r.chunks != VOK_TRY(chunk_count(r.total_bytes)) ||
       r.status == DraftStatus::ready))
    return invalid();
  return {};
}

}  // namespace vok_design_drafts
