// A legacy project opened under its lock for one operation: the index and control record read
// and paired, the first records of a project, the listing and availability, a design created,
// and a design read through its validated journal (or, for a history from before the identity
// registry, read only).
#include <fcntl.h>

#include "vok_core/json/value.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

// Creation compares with >=, so this is also the highest generation a creation can write: at
// 18446744073709551613 it adds one and lands here, and at this value it is refused. The increment
// therefore cannot wrap the 64-bit counter to zero.
constexpr std::uint64_t kLastLegacyCreatableGeneration = 18'446'744'073'709'551'614ull;

// The read kind of error serves for refusals and for records that cannot be read or do not agree
// with each other.
std::unexpected<core_source::PublicationError> legacy_read(std::string message) {
  return std::unexpected(core_source::PublicationError::read(std::move(message)));
}
// The indeterminate kind is used where the real state is in doubt, such as a guard lost after the
// work was done, a file that disagrees with the records, or a write whose result is not known.
std::unexpected<core_source::PublicationError> legacy_unsure(std::string message) {
  return std::unexpected(core_source::PublicationError::indeterminate(std::move(message)));
}

// A busy lock and a lock that is invalid get different text, so a caller that sees only the
// message can still tell them apart.
std::string lock_text(const atomic::LockError& e) {
  return "Cannot lock project: " + (e.is_busy()
                                        ? std::string("Busy")
                                        : "Invalid(" + core_source::debug_text(e.message) + ")");
}

// Three flags decide together: a project whose control record says enabled still counts as
// disabled once either record is marked terminal.
bool enabled_of(const LoadedProject& p) {
  return p.control.enabled && !p.control.terminal && !p.index.terminal;
}

// The index and control record read under `lock` and paired.
Result<std::pair<LoadedProject, std::string>> loaded_under(const core_source::CoreSource& source,
                                                           std::string_view project,
                                                           atomic::ProjectLock lock) {
  // Both records are read while the lock is held, so they can be paired as one state. The lock
  // then moves into the LoadedProject and lives as long as it does.
  const std::string owner(project);
  auto index = VOK_TRY(source.records().read(project, core_source::kIndexKind, {owner}));
  auto control = VOK_TRY(source.records().read(project, core_source::kControlKind, {owner}));
  auto loaded = VOK_TRY(LoadedProject::from_records(std::move(lock), index, control, project));
  // The raw index bytes travel with the parsed records because a later compare-and-put gives them
  // as the value it expects to replace. Encoding the parsed index again would rest on it giving
  // the very same bytes.
  return std::pair(std::move(loaded), std::move(index));
}

// The journal's document is the anchor's design.
Result<bool> legacy_matches_anchor(const model::Document& d, std::string_view document,
                                   const DocumentAnchor& anchor) {
  // The cheap fields are compared first, so the document is encoded and hashed only when identity,
  // name and revision agree. A document that cannot be encoded is returned as an error, not as
  // false.
  return d.document_id == document && d.name == anchor.name && d.revision == anchor.revision &&
         encoding::hash(VOK_TRY(encoding::encode(d))) == anchor.file_digest;
}

}  // namespace

// Takes the lock, then reads the records under it, then hands lock, records, index bytes and
// workspace to one handle. The creating flag changes when the workspace is obtained and whether a
// disabled project is refused.
Result<GuardedProject> GuardedProject::open_with(const core_source::CoreSource& source,
                                                 std::string_view project, bool creating) {
  auto lock = source.lock_project(project);
  if (!lock) return fail(lock_text(lock.error()));
  vok_os::fs::File workspace;
  // For plain access the workspace must open before the records are read. For creation this waits
  // until the records have shown that the project is enabled.
  if (!creating) workspace = VOK_TRY(source.workspace().open(project));
  auto [loaded, index_bytes] = VOK_TRY(loaded_under(source, project, std::move(*lock)));
  if (creating) {
    // Tested before the workspace is created, so a disabled project is refused without a directory
    // being made for it.
    if (!enabled_of(loaded)) return fail("Design Studio is disabled");
    workspace = VOK_TRY(source.workspace().create(loaded.lock, project));
    // Creating the workspace takes time and touches the disk, so the lock's guard and the new
    // workspace are both verified before a handle is built on them.
    VOK_TRY(source.verify_guard(project, loaded.lock));
    VOK_TRY(source.workspace().verify(project, workspace));
  }
  return GuardedProject(std::move(loaded), std::move(index_bytes), source, std::move(workspace));
}

// A disabled project can be opened this way, as its designs stay readable; the methods that write
// test the flags themselves.
Result<GuardedProject> GuardedProject::open(const core_source::CoreSource& source,
                                            std::string_view project) {
  return open_with(source, project, false);
}

Result<GuardedProject> GuardedProject::open_for_creation(const core_source::CoreSource& source,
                                                         std::string_view project) {
  return open_with(source, project, true);
}

// The control record is built and encoded first because the index holds its digest. Both go in one
// compare-and-put, so the store does not end up with an index that names a missing control record.
GuardedProject::Written initialize_disabled(const core_source::CoreSource& source,
                                            std::string_view project) {
  auto lock = source.lock_project(project);
  if (!lock) return std::unexpected(core_source::RecordWriteError(lock.error()));
  if (!encoding::valid_id(project))
    return std::unexpected(core_source::RecordWriteError("Invalid project identity"));
  auto control = control::Control::create(project);
  if (!control) return std::unexpected(core_source::RecordWriteError(control.error()));
  auto control_bytes = encoding::encode(*control);
  if (!control_bytes) return std::unexpected(core_source::RecordWriteError(control_bytes.error()));
  // The index starts at generation 0 with no designs and nothing pending. The control digest
  // stored here is what later ties the stored control record to this index.
  const ProjectIndex index{1,  std::string(project), 0, false, encoding::hash(*control_bytes),
                           {}, std::nullopt};
  auto index_bytes = encoding::encode(index);
  if (!index_bytes) return std::unexpected(core_source::RecordWriteError(index_bytes.error()));
  // Neither entry has an expected earlier value, so the write is for a project that has no such
  // records yet; existing ones are not replaced.
  return project::compare_put_inner(
      source, *lock, project,
      {{core_source::keys::Index{}, *index_bytes, std::nullopt},
       {core_source::keys::LegacyControl{}, *control_bytes, std::nullopt}},
      {}, {std::nullopt, std::nullopt, false});
}

// The enabled flag and the generation come from one read under one lock, so a caller can treat
// them as belonging to the same state.
GuardedProject::Outcome<std::pair<bool, std::uint64_t>> legacy_enabled_snapshot(
    const core_source::CoreSource& source, std::string_view project) {
  auto lock = source.lock_project(project);
  if (!lock) return std::unexpected(core_source::RecordWriteError(lock.error()));
  if (auto ok = source.verify_guard(project, *lock); !ok)
    return std::unexpected(core_source::RecordWriteError(ok.error()));
  auto loaded = loaded_under(source, project, std::move(*lock));
  if (!loaded) return std::unexpected(core_source::RecordWriteError(loaded.error()));
  // The lock now lives inside the loaded records, so the second check goes through them. It shows
  // that the guard still held after the reads, without which the pair could mix two states.
  if (auto ok = source.verify_guard(project, loaded->first.lock); !ok)
    return std::unexpected(core_source::RecordWriteError(ok.error()));
  return std::pair(enabled_of(loaded->first), loaded->first.index.generation);
}

// Returns one page of summaries taken from the index alone; neither journals nor design files are
// opened. A caller gets the next page by passing the last id it received as the exclusive starting
// point.
GuardedProject::Published<std::vector<vok_core::json::Value>> list_project_checked(
    const core_source::CoreSource& source, std::string_view project,
    const std::optional<std::string>& after, std::uint64_t limit, bool require_enabled) {
  auto lock = source.lock_project(project);
  if (!lock) return legacy_read(lock_text(lock.error()));
  if (auto ok = source.verify_guard(project, *lock); !ok) return legacy_read(ok.error().message());
  auto loaded = loaded_under(source, project, std::move(*lock));
  if (!loaded) return legacy_read(loaded.error().message());
  const LoadedProject& p = loaded->first;
  if (require_enabled && (!p.control.enabled || p.control.terminal))
    return legacy_read("Design Studio is disabled");
  // Zero is refused as well as a value above the maximum, so a valid request can always move
  // forward through the list.
  if (limit < 1 || limit > kMostListed) return legacy_read("Invalid page size");
  std::vector<vok_core::json::Value> listed;
  // Paging relies on the ids being visited in ascending order. With designs a, b and c, a start
  // after a and a limit of 1, a is skipped, b is listed, and the loop stops at c.
  for (const auto& [id, anchor] : p.index.documents) {
    if (after && id <= *after) continue;
    if (listed.size() >= limit) break;
    listed.push_back(design_summary(id, anchor));
  }
  // The page is already built here, so a lost guard makes the answer doubtful instead of refused:
  // the index may have changed while it was being read.
  if (auto ok = source.verify_guard(project, p.lock); !ok)
    return legacy_unsure(ok.error().message());
  return listed;
}

// The lock's guard and the workspace handle are both tested against the project. Methods call this
// before their work and again after it, so that a result is returned only if both held throughout.
Status GuardedProject::checked() const {
  const std::string& project = loaded_->index.project_id;
  VOK_TRY(source_->verify_guard(project, loaded_->lock));
  return source_->workspace().verify(project, workspace_);
}

// Trust is built in steps: the index anchor vouches for the journal bytes by digest, the parsed
// document must match the anchor, and the published file must have the anchor's file digest. A
// journal is returned only when index, journal and file all agree.
GuardedProject::Published<history::Journal> GuardedProject::read_validated_journal(
    std::string_view document) const {
  const std::string& project = loaded_->index.project_id;
  if (auto ok = checked(); !ok) return legacy_read(ok.error().message());
  const auto found = loaded_->index.documents.find(std::string(document));
  if (found == loaded_->index.documents.end()) return legacy_read("Design is missing");
  const DocumentAnchor& anchor = found->second;
  auto bytes =
      source_->records().read(project, core_source::kJournalKind, {project, std::string(document)});
  if (!bytes) return legacy_read(bytes.error().message());
  // The digest is compared on the raw bytes before they are parsed, so a record other than the one
  // the index names is not interpreted at all.
  if (encoding::hash(*bytes) != anchor.journal_digest) return legacy_read("Design history changed");
  auto journal = history::Journal::read_again(*bytes);
  if (!journal) return legacy_read(journal.error().message());
  auto matches = legacy_matches_anchor(journal->document, document, anchor);
  if (!matches) return legacy_read(matches.error().message());
  if (!*matches) return legacy_read("Design history does not match its anchor");
  // Only the published name is used here, so a fixed word takes the place of a transaction id.
  auto names = publication_names(project, document, "read");
  if (!names) return legacy_read(names.error().message());
  auto file = atomic::read_at(workspace_, names->published);
  // Index and journal already agree at this point, so a missing or different file means that the
  // workspace is out of step with the records. That is reported as indeterminate because recovery
  // may be needed.
  if (!file || encoding::hash(*file) != anchor.file_digest)
    return legacy_unsure("Design file changed or needs recovery");
  if (auto ok = checked(); !ok) return legacy_unsure(ok.error().message());
  return std::move(*journal);
}

// The whole validation runs for a single document too, so this costs as much as reading the
// journal.
GuardedProject::Published<model::Document> read_document(const GuardedProject& handle,
                                                         std::string_view document) {
  auto journal = VOK_TRY(handle.read_validated_journal(document));
  return std::move(journal.document);
}

GuardedProject::Published<V2Snapshot> read_snapshot(const GuardedProject& handle,
                                                    std::string_view document) {
  auto journal = VOK_TRY(handle.read_validated_journal(document));
  // The entry at the back is taken as the newest. An empty stack gives no id, which tells the
  // caller that there is nothing to undo or redo.
  const auto newest = [](const auto& entries) -> std::optional<std::string> {
    if (entries.empty()) return std::nullopt;
    return entries.back().transaction_id;
  };
  auto undo = newest(journal.undo);
  auto redo = newest(journal.redo);
  return V2Snapshot{std::move(journal.document), std::move(undo), std::move(redo)};
}

// The validated read is tried first and gives true in the result. If it fails, the stored journal
// is tried as a legacy history, and success there gives false with no undo or redo. The first
// error is kept, since it is the better answer when the journal turns out not to be a legacy one.
GuardedProject::Published<OpenSnapshot> GuardedProject::read_snapshot_for_open(
    std::string_view document) const {
  auto first = read_snapshot(*this, document);
  if (first) return OpenSnapshot{std::move(*first), true};
  const std::string& project = loaded_->index.project_id;
  const auto found = loaded_->index.documents.find(std::string(document));
  if (found == loaded_->index.documents.end()) return legacy_read("Design is missing");
  const DocumentAnchor& anchor = found->second;
  auto bytes =
      source_->records().read(project, core_source::kJournalKind, {project, std::string(document)});
  if (!bytes) return legacy_read(bytes.error().message());
  // Bytes that differ from the anchor's digest cannot be accepted as a legacy history either, so
  // the error of the first attempt stands.
  if (encoding::hash(*bytes) != anchor.journal_digest) return std::unexpected(first.error());
  auto legacy = history::Journal::legacy_journal_for_read(*bytes);
  if (!legacy) return legacy_read(legacy.error().message());
  // An empty result means that the bytes parsed but are not a legacy journal. The failure then had
  // another cause, and the first error names it.
  if (!*legacy) return std::unexpected(first.error());
  auto matches = legacy_matches_anchor((*legacy)->document, document, anchor);
  if (!matches || !*matches) return legacy_read("Legacy design does not match its anchor");
  auto names = publication_names(project, document, "read");
  if (!names) return legacy_read(names.error().message());
  auto file = atomic::read_at(workspace_, names->published);
  if (!file) return legacy_read(file.error().message());
  // The legacy path asks as much of the file as the normal one: it must have the anchor's digest
  // before the document is shown.
  if (encoding::hash(*file) != anchor.file_digest) return legacy_read("Legacy design file changed");
  if (auto ok = checked(); !ok) return legacy_unsure(ok.error().message());
  return OpenSnapshot{V2Snapshot{std::move((*legacy)->document), std::nullopt, std::nullopt},
                      false};
}

// All encodings and names are prepared before the workspace is touched. The file is then put in
// place, and after it the index and journal are written together. Repeating a creation that
// already succeeded returns success without writing again.
GuardedProject::Published<void> GuardedProject::create_document(const model::Document& document) {
  if (document.revision != 0) return legacy_read("New design must begin at revision zero");
  const std::string& project = loaded_->index.project_id;
  const std::string& design = document.document_id;
  auto journal = history::Journal::create(document);
  if (!journal) return legacy_read(journal.error().message());
  auto file = encoding::encode(document);
  if (!file) return legacy_read(file.error().message());
  auto journal_bytes = encoding::encode(*journal);
  if (!journal_bytes) return legacy_read(journal_bytes.error().message());
  auto names = publication_names(project, design, "create");
  if (!names) return legacy_read(names.error().message());
  if (auto ok = checked(); !ok) return legacy_read(ok.error().message());
  const std::string file_digest = encoding::hash(*file);

  // The identity is already in the index. This counts as a repeat of the same creation only if the
  // stored journal has the anchor's digest and matches the given document as its initial state; a
  // different design under the same id is refused.
  if (const auto found = loaded_->index.documents.find(design);
      found != loaded_->index.documents.end()) {
    auto stored = source_->records().read(project, core_source::kJournalKind, {project, design});
    if (!stored) return legacy_read(stored.error().message());
    auto existing = history::Journal::read_again(*stored);
    if (!existing) return legacy_read(existing.error().message());
    auto initial = existing->matches_initial(document);
    if (!initial) return legacy_read(initial.error().message());
    if (encoding::hash(*stored) != found->second.journal_digest || !*initial)
      return legacy_read("Design identity was already used");
    auto current = encoding::encode(existing->document);
    auto published = atomic::read_at(workspace_, names->published);
    // A repeat is confirmed only when the journal's current document and the published file both
    // have the anchor's file digest. Otherwise the creation is known but its file is in doubt.
    if (!current || encoding::hash(*current) != found->second.file_digest || !published ||
        encoding::hash(*published) != found->second.file_digest)
      return legacy_unsure("Design file needs inspection");
    if (auto ok = checked(); !ok) return legacy_unsure(ok.error().message());
    return {};
  }

  // These tests come after the repeat was answered, so a caller retrying a finished creation still
  // gets success in a project that has since been disabled or filled.
  if (!enabled_of(*loaded_)) return legacy_read("Design Studio is disabled");
  // The index has room for one pending publication, and its recovery depends on the index it was
  // prepared against, so nothing new is created beside it.
  if (loaded_->index.pending) return legacy_read("Pending publication needs recovery");
  if (loaded_->index.documents.size() >= kMostDesigns ||
      loaded_->index.generation >= kLastLegacyCreatableGeneration)
    return legacy_read("Project capacity reached");
  // A new design has no earlier file to protect, so it is staged directly under its published
  // name. Staging can fail because an earlier attempt left the file there; the second call then
  // accepts a file that has the expected digest.
  if (auto staged = atomic::stage_candidate(workspace_, names->published, *file); !staged) {
    if (auto again = atomic::sync_existing_candidate(workspace_, names->published, file_digest);
        !again)
      return legacy_read("Cannot create design: " + staged.error().message() +
                         "; retry: " + again.error().message());
  }
  // This runs on both paths, so the file is synced before the index is allowed to name it.
  if (auto ok = atomic::sync_existing_candidate(workspace_, names->published, file_digest); !ok)
    return legacy_read(ok.error().message());
  if (auto ok = checked(); !ok) return legacy_unsure(ok.error().message());
  ProjectIndex next = loaded_->index;
  next.generation += 1;
  // The anchor starts at revision 0, with the digests of the journal and file prepared above and
  // no archive.
  next.documents[design] =
      DocumentAnchor{JournalVersion{1}, document.name, 0, encoding::hash(*journal_bytes),
                     file_digest,       std::nullopt};
  auto next_bytes = encoding::encode(next);
  if (!next_bytes) return legacy_read(next_bytes.error().message());
  // The index is replaced only if it still holds the bytes read at opening, and the journal must
  // not exist yet. Both succeed or neither does, so no anchor appears without its journal.
  auto written = project::compare_put_inner(
      *source_, loaded_->lock, project,
      {{core_source::keys::Index{}, *next_bytes, index_bytes_},
       {core_source::keys::Journal{design}, *journal_bytes, std::nullopt}},
      {}, {std::nullopt, std::nullopt, false});
  if (!written) return legacy_unsure(written.error().message());
  if (!*written) return legacy_unsure("Project changed during creation");
  // The records are now written, so a failure from here on cannot mean that nothing happened. A
  // missing or changed file is therefore reported as indeterminate.
  auto again = atomic::read_at(workspace_, names->published);
  if (!again || encoding::hash(*again) != file_digest)
    return legacy_unsure("Created design needs inspection");
  if (auto ok = checked(); !ok) return legacy_unsure(ok.error().message());
  // The handle takes over the new index and its bytes together, and only after the last check. The
  // next compare-and-put through this handle expects exactly these bytes.
  loaded_->index = std::move(next);
  index_bytes_ = std::move(*next_bytes);
  return {};
}

}  // namespace vok_design::project
