// The genesis record and the two batches that may write one.
#include "vok_design/project/genesis.hpp"

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/index.hpp"

namespace vok_design::project {

namespace json = vok_core::json;

namespace {

namespace keys = core_source::keys;
using core_source::RecordCheck;
using core_source::RecordWrite;

// This is 2^64 - 2, one below the largest 64-bit value. Both batches refuse an index already at or
// above it, so adding 1 to the generation cannot wrap to zero.
constexpr std::uint64_t kLastIndexGeneration = 18'446'744'073'709'551'614ull;

constexpr auto kGenesisTable = json::record<GenesisRecordV2>(
    "struct GenesisRecordV2", model::detail::kClosed,
    json::field("version", &GenesisRecordV2::version).with_codec<model::detail::U8>(),
    json::field("project_id", &GenesisRecordV2::project_id),
    json::field("document", &GenesisRecordV2::document));

// The result points into the vector, which must stay unchanged while it is used; null means that
// no write has such a key.
template <class Key>
const RecordWrite* first_write(const std::vector<RecordWrite>& writes) {
  for (const auto& w : writes)
    if (std::holds_alternative<Key>(w.key)) return &w;
  return nullptr;
}

// The first write or check of the design's journal, when it belongs to `design_id`.
template <class Entry>
const Entry* first_journal(const std::vector<Entry>& entries, std::string_view design_id,
                           bool needs_value) {
  for (const auto& e : entries) {
    const auto* k = std::get_if<keys::Journal>(&e.key);
    if (!k || k->design_id != design_id) continue;
    // The value test exists only for checks. In a write, a missing expected value means that the
    // record is new, which is just what creation requires of its journal.
    if constexpr (std::is_same_v<Entry, RecordCheck>) {
      if (needs_value && !e.expected) continue;
    }
    return &e;
  }
  return nullptr;
}

// The authority a batch checks (the first authority check that finds a value), enabled.
Status enabled_authority(std::string_view project_id, const std::vector<RecordCheck>& checks,
                         bool first_only) {
  const RecordCheck* found = nullptr;
  for (const auto& c : checks) {
    if (!std::holds_alternative<keys::Authority>(c.key)) continue;
    // With first_only the search ends at the first authority check, whatever it holds. Without it,
    // checks that expect no record are passed over: given one expecting nothing and then one with
    // a value, the first mode fails and the second uses the later check.
    if (c.expected || first_only) {
      found = &c;
      break;
    }
  }
  if (!found || !found->expected) return fail("Genesis authority is missing");
  // The authority judged is the value the batch expects to find; this code does not read the store
  // itself.
  const auto a = VOK_TRY(control::v2::Authority::from_bytes(*found->expected, project_id));
  if (!a.active()) return fail("Design Studio is disabled");
  return {};
}

// The genesis a batch writes, read for its design.
Result<std::pair<const RecordWrite*, GenesisRecordV2>> written_genesis(
    std::string_view project_id, const std::vector<RecordWrite>& writes) {
  const RecordWrite* w = first_write<keys::Genesis>(writes);
  if (!w) return fail("Design genesis is missing");
  // An expected value would mean replacing an existing genesis, so only a write to an empty place
  // is accepted.
  if (w->expected) return fail("Design genesis cannot be overwritten");
  // The design comes from the write's key, and from_bytes then requires the document in the body
  // to carry the same id.
  const auto& design = std::get<keys::Genesis>(w->key).design_id;
  auto genesis = VOK_TRY(GenesisRecordV2::from_bytes(w->value, project_id, design));
  return std::pair{w, std::move(genesis)};
}

// The index must be replaced, never first written, by these batches. What is returned is the old
// index, which the callers change themselves and compare with the new bytes.
Result<ProjectIndexV2> replaced_index(std::string_view project_id, const RecordWrite* w) {
  if (!w || !w->expected) return fail("Design index is missing");
  return ProjectIndexV2::from_bytes(*w->expected, project_id);
}

// Rebuilds the journal and index that should follow from the genesis and demands that the batch
// holds the same bytes. Nothing in the new index is accepted on the batch's word.
Status creation(std::string_view project_id, const std::vector<RecordWrite>& writes,
                const std::vector<RecordCheck>& checks) {
  VOK_TRY(enabled_authority(project_id, checks, true));
  const auto [genesis_write, genesis] = VOK_TRY(written_genesis(project_id, writes));
  const std::string& design = std::get<keys::Genesis>(genesis_write->key).design_id;
  const model::Document& g = genesis.document;
  const RecordWrite* journal = first_journal(writes, design, false);
  if (!journal) return fail("Design journal is missing");
  if (journal->expected) return fail("Design journal already exists");
  // Both possible empty journals are made from the same genesis. Whichever one the written journal
  // equals byte for byte decides the version recorded in the anchor.
  const std::string legacy = VOK_TRY(encoding::encode(VOK_TRY(history::Journal::create(g))));
  const std::string point =
      VOK_TRY(encoding::encode(VOK_TRY(history::ArchiveJournalV2::new_empty(g))));
  std::uint8_t version = 0;
  if (journal->value == legacy)
    version = 1;
  else if (journal->value == point)
    version = 2;
  else
    return fail("Design journal does not match genesis");

  const RecordWrite* index_write = first_write<keys::Index>(writes);
  ProjectIndexV2 index = VOK_TRY(replaced_index(project_id, index_write));
  // A full index is still valid to read, so the count is refused at the limit itself, before one
  // more design would pass it. A pending publication also blocks creation.
  if (index.terminal || index.pending || index.documents.contains(design) ||
      index.documents.size() >= kMostDesigns || index.generation >= kLastIndexGeneration)
    return fail("Design cannot be created");
  // The expected index is the old one plus exactly one step: generation 7 with two designs must
  // become generation 8 with three. The new anchor starts at revision 0 with an archive that has
  // no root, the only revision at which the index reader allows a missing root.
  index.generation += 1;
  index.documents.emplace(
      design,
      DocumentAnchor{JournalVersion{version}, g.name, 0, encoding::hash(journal->value),
                     encoding::hash(VOK_TRY(encoding::encode(g))), ArchiveAnchor{std::nullopt}});
  // Comparing whole encodings catches any other edit slipped into the index, such as a changed
  // anchor of another design.
  if (VOK_TRY(encoding::encode(index)) != index_write->value)
    return fail("Design index does not match genesis");
  return {};
}

// Writes a genesis for a design that already has a journal. The journal appears here as a check,
// not a write, so its contents are evidence and stay as they are.
Status recovery(std::string_view project_id, const std::vector<RecordWrite>& writes,
                const std::vector<RecordCheck>& checks) {
  VOK_TRY(enabled_authority(project_id, checks, false));
  const auto [genesis_write, genesis] = VOK_TRY(written_genesis(project_id, writes));
  const std::string& design = std::get<keys::Genesis>(genesis_write->key).design_id;
  // Asking for a value makes the later dereferences of the expected journal valid.
  const RecordCheck* journal = first_journal(checks, design, true);
  if (!journal) return fail("Design journal is missing");
  const RecordWrite* index_write = first_write<keys::Index>(writes);
  ProjectIndexV2 index = VOK_TRY(replaced_index(project_id, index_write));
  if (index.terminal || index.pending || index.generation >= kLastIndexGeneration)
    return fail("Design cannot be recovered");
  const auto found = index.documents.find(design);
  if (found == index.documents.end()) return fail("Design is missing");
  const DocumentAnchor& a = found->second;
  // The digest ties the journal to the index before any of it is parsed, so the history examined
  // below is the one the project has anchored.
  if (encoding::hash(*journal->expected) != a.journal_digest) return fail("Design history changed");
  bool starts = false;
  model::Document current;
  // The anchor's version chooses the reader. Both branches answer the same two questions: whether
  // the history starts from this genesis, and which document it has now.
  if (a.journal_version.value == 1) {
    const auto j = VOK_TRY(history::Journal::read_again(*journal->expected));
    starts = VOK_TRY(j.matches_initial(genesis.document));
    current = j.document;
  } else if (a.journal_version.value == 2) {
    const auto j = VOK_TRY(history::ArchiveJournalV2::from_bytes(*journal->expected));
    starts = VOK_TRY(j.matches_initial(genesis.document));
    current = j.document;
  } else {
    return fail("Unknown design history version");
  }
  // Matching the start is not enough; the journal's current document must also agree with the
  // anchor in revision, name and digest.
  if (!starts || current.revision != a.revision || current.name != a.name ||
      encoding::hash(VOK_TRY(encoding::encode(current))) != a.file_digest)
    return fail("Design genesis does not match history");
  // Recovery may change only the generation, for example from 7 to 8; all anchors must come out
  // identical.
  index.generation += 1;
  if (VOK_TRY(encoding::encode(index)) != index_write->value)
    return fail("Design index changed unexpectedly");
  return {};
}

}  // namespace

VOK_JSON_CODEC_FROM(GenesisRecordV2, kGenesisTable)

Result<GenesisRecordV2> GenesisRecordV2::from_bytes(std::string_view bytes,
                                                    std::string_view project_id,
                                                    std::string_view design_id) {
  // The size is checked before parsing, so oversized input costs no parse.
  if (bytes.size() > kMostGenesisBytes) return fail("Design genesis exceeds limits");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto read = model::read_parsed<GenesisRecordV2>(doc);
  if (!read) return fail("Invalid design genesis: " + read.error().message());
  if (read->version != 1 || read->project_id != project_id || !encoding::valid_id(project_id) ||
      read->document.document_id != design_id)
    return fail("Invalid design genesis identity");
  // Encoding the record again must give the same bytes, so each genesis has a single accepted
  // spelling: extra spaces or reordered keys fail. The journal built next is thrown away; it is
  // made only so that a document unable to start one is refused.
  if (VOK_TRY(encoding::encode(*read)) != bytes) return fail("Invalid design genesis identity");
  (void)VOK_TRY(history::ArchiveJournalV2::new_empty(read->document));
  return std::move(*read);
}

Status validate_genesis_batch(std::string_view project_id,
                              const std::vector<core_source::RecordWrite>& writes,
                              const std::vector<core_source::RecordCheck>& checks,
                              bool is_recovery) {
  // The counts do real work. Creation must find a genesis, a journal and an index among three
  // writes, and an authority in the single check, so no room is left for a duplicate or unrelated
  // record. Recovery likewise needs a genesis and an index in its two writes, and an authority and
  // a journal in its two checks.
  if (writes.size() == 3 && checks.size() == 1 && !is_recovery)
    return creation(project_id, writes, checks);
  if (writes.size() == 2 && checks.size() == 2 && is_recovery)
    return recovery(project_id, writes, checks);
  return fail("Invalid genesis transaction");
}

}  // namespace vok_design::project
