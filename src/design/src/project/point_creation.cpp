// Creating an empty point design in one step, idempotently.
#include <fcntl.h>

#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/genesis.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

// One below the largest 64-bit value. Creation wants the index generation under this limit, so the
// generation it writes is at most 18446744073709551614 and one more publication can still add 1
// without wrapping to 0.
constexpr std::uint64_t kLastCreatableGeneration = 18'446'744'073'709'551'614ull;

using Created = vok_core::Expected<void, core_source::PublicationError>;

// Used for refusals up to the point where the record commit is tried, and for a repeated creation
// that does not match what is stored.
std::unexpected<core_source::PublicationError> unread(std::string message) {
  return std::unexpected(core_source::PublicationError::read(std::move(message)));
}
// Used once a file or record write may have taken effect, or when the stored state disagrees with
// itself, so that the caller does not take the error for "nothing happened".
std::unexpected<core_source::PublicationError> unsure(std::string message) {
  return std::unexpected(core_source::PublicationError::indeterminate(std::move(message)));
}

// Accepts only the state before any change: revision 0 and no contents. The name is not looked at,
// so a named empty design passes.
bool empty_design(const model::Document& d) {
  return d.revision == 0 && d.page_ids.empty() && d.pages.empty() && d.nodes.empty() &&
         d.component_defs.empty() && d.styles.empty() && d.assets.empty() &&
         d.interaction_links.empty() && d.detachments.empty();
}

// The guard and workspace proved again after a file was written.
Created proved(const core_source::CoreSource& source, std::string_view project,
               const atomic::ProjectLock& lock, const vok_os::fs::File& workspace) {
  if (auto ok = source.verify_guard(project, lock); !ok) return unsure(ok.error().message());
  if (auto ok = source.workspace().verify(project, workspace); !ok)
    return unsure(ok.error().message());
  return {};
}

}  // namespace

// Encodes the design, its genesis and its empty journal before the lock is taken, so bad input
// costs no locking. Under the lock the index decides the way: an unknown design gets its file
// first and then its records in one batch, while a known one is only compared with what is stored.
// Calling again with the same empty design therefore succeeds without a second creation.
vok_core::Expected<void, core_source::PublicationError> create_v2_empty_compact_document(
    const core_source::CoreSource& source, std::string_view project,
    const model::Document& document) {
  if (!empty_design(document)) return unread("New design must be empty");
  const std::string owner(project);
  const std::string& design = document.document_id;
  auto d = encoding::encode(document);
  if (!d) return unread(d.error().message());
  auto g = encoding::encode(GenesisRecordV2{1, owner, document});
  if (!g) return unread(g.error().message());
  // The genesis is read back by the parser that checks the stored one on a repeated call, so bytes
  // that it would reject are refused before they are written.
  if (auto ok = GenesisRecordV2::from_bytes(*g, project, design); !ok)
    return unread(ok.error().message());
  auto empty = history::ArchiveJournalV2::new_empty(document);
  if (!empty) return unread(empty.error().message());
  auto jb = encoding::encode(*empty);
  if (!jb) return unread(jb.error().message());
  const std::string file_digest = encoding::hash(*d);

  auto lock = source.lock_project(project);
  if (!lock)
    return unread("Cannot lock project: " +
                  (lock.error().is_busy()
                       ? std::string("Busy")
                       : "Invalid(" + core_source::debug_text(lock.error().message) + ")"));
  if (auto ok = source.verify_v2_format(project, *lock); !ok) return unread(ok.error().message());
  auto index_bytes = source.records().read(project, core_source::kIndexKind, {owner});
  if (!index_bytes) return unread(index_bytes.error().message());
  auto index = ProjectIndexV2::from_bytes(*index_bytes, project);
  if (!index) return unread(index.error().message());
  // An absent authority is told apart from a failed read. The raw bytes are kept because the
  // commit requires them to be unchanged.
  auto authority_bytes =
      source.records().read_optional(project, core_source::kAuthorityKind, {owner});
  if (!authority_bytes) return unread(authority_bytes.error().message());
  if (!*authority_bytes) return unread("Point authority is missing");
  auto authority = control::v2::Authority::from_bytes(**authority_bytes, project);
  if (!authority) return unread(authority.error().message());

  const bool exists = index->documents.contains(design);
  vok_os::fs::File workspace;
  if (exists) {
    auto opened = source.workspace().open(project);
    if (!opened) return unread(opened.error().message());
    workspace = std::move(*opened);
  } else {
    // These conditions bind new designs only: repeating an earlier creation still succeeds after
    // the studio was disabled, while a publication is pending, or when the project is full.
    if (!authority->active() || index->terminal) return unread("Design Studio is disabled");
    if (index->pending) return unread("Pending publication needs recovery");
    if (index->documents.size() >= kMostDesigns || index->generation >= kLastCreatableGeneration)
      return unread("Project capacity reached");
    auto made = source.workspace().create(*lock, project);
    if (!made) return unread(made.error().message());
    workspace = std::move(*made);
  }
  auto names = publication_names(project, design, "create");
  if (!names) return unread(names.error().message());
  if (auto ok = source.workspace().verify(project, workspace); !ok)
    return unread(ok.error().message());

  if (!exists) {
    // If staging fails, an earlier attempt may have left the file before its records were
    // committed. Such a file is taken over when it has this design's digest; otherwise the
    // creation is refused with both messages.
    if (auto staged = atomic::stage_candidate(workspace, names->published, *d); !staged) {
      if (auto again = atomic::sync_existing_candidate(workspace, names->published, file_digest);
          !again)
        return unread("Cannot create design: " + staged.error().message() +
                      "; retry: " + again.error().message());
    }
    // The file is made and synced before the index names it. A stop between the two leaves a file
    // without an entry, which a retry can take over, and not an entry without its file.
    if (auto ok = atomic::sync_existing_candidate(workspace, names->published, file_digest); !ok)
      return unread(ok.error().message());
    if (auto ok = proved(source, project, *lock, workspace); !ok) return ok;
    ProjectIndexV2 next = *index;
    next.generation += 1;
    next.documents.emplace(design,
                           DocumentAnchor{JournalVersion{2}, document.name, 0, encoding::hash(*jb),
                                          file_digest, ArchiveAnchor{std::nullopt}});
    auto next_bytes = encoding::encode(next);
    if (!next_bytes) return unread(next_bytes.error().message());
    // One batch holds the index, journal and genesis, so no index entry appears without its
    // journal. The index is replaced against the bytes read above, and the authority is checked
    // without being written.
    auto applied = project::compare_put_inner(
        source, *lock, project,
        {{core_source::keys::Index{}, *next_bytes, *index_bytes},
         {core_source::keys::Journal{design}, *jb, std::nullopt},
         {core_source::keys::Genesis{design}, *g, std::nullopt}},
        {{core_source::keys::Authority{}, **authority_bytes}}, {std::nullopt, std::nullopt, true});
    if (!applied) return unsure(applied.error().message());
    if (!*applied) return unsure("Project changed during creation");
    auto file = atomic::read_at(workspace, names->published);
    if (!file || encoding::hash(*file) != file_digest)
      return unsure("Created design needs inspection");
    return proved(source, project, *lock, workspace);
  }

  const DocumentAnchor& anchor = index->documents.at(design);
  if (anchor.journal_version.value != 2)
    return unread("Design identity uses a different history version");
  auto stored = source.records().read(project, core_source::kJournalKind, {owner, design});
  if (!stored) return unread(stored.error().message());
  auto journal = load_v2_journal_with_reader(source, project, design, anchor, *stored,
                                             load_v2_journal(source, project));
  if (!journal) return unread(journal.error().message());
  const auto& archived = std::get<history::ArchiveJournalV2>(journal->value);
  // A known id is no success by itself: the journal must have begun with the document given now,
  // or the id belongs to another design.
  auto starts = archived.matches_initial(document);
  if (!starts) return unread(starts.error().message());
  if (!*starts) return unread("Design identity was already used");
  auto genesis =
      source.records().read_optional(project, core_source::kGenesisKind, {owner, design});
  if (!genesis) return unread(genesis.error().message());
  // A missing genesis is tolerated. One that is present must parse and equal, byte for byte, the
  // one encoded from this call.
  if (*genesis) {
    if (auto ok = GenesisRecordV2::from_bytes(**genesis, project, design); !ok)
      return unread(ok.error().message());
    if (**genesis != *g) return unread("Design genesis changed");
  }
  auto current = encoding::encode(archived.document);
  auto file = atomic::read_at(workspace, names->published);
  // The journal's present document and the published file must both hash to the anchor's digest.
  // The design may have been edited since its creation, so neither is compared with the empty one.
  if (!current || encoding::hash(*current) != anchor.file_digest || !file ||
      encoding::hash(*file) != anchor.file_digest)
    return unsure("Design file needs inspection");
  return proved(source, project, *lock, workspace);
}

}  // namespace vok_design::project
