// The point project's reads under its guard: snapshots of a design in two locked phases, the
// design listing, the availability, and the project's first records.
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "point_guard.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

using point::guard;
using point::point_records;
using point::PointRecords;
using point::refused;

// The first locked phase notes the index, authority, anchor, workspace and archive epoch. Journal
// and file are then loaded without the lock, and the second phase reads the same facts again. The
// result is returned only if they agree, so a write that lands in between leads to a refusal and
// not to a mixed snapshot.
GuardedProject::Outcome<V2Snapshot> read_v2_snapshot(const core_source::CoreSource& source,
                                                     std::string_view project,
                                                     std::string_view document,
                                                     bool require_enabled) {
  const std::string owner(project);
  const std::string design(document);
  DocumentAnchor anchor;
  PointRecords first;
  vok_os::fs::File workspace;
  std::uint64_t epoch = 0;
  {
    auto lock = VOK_TRY(guard(source, project));
    if (auto ok = source.verify_v2_format(project, lock); !ok) return refused(ok.error());
    auto records = point_records(source, project);
    if (!records) return refused(records.error());
    first = std::move(*records);
    if (require_enabled && !first.available()) return refused(Error("Design Studio is disabled"));
    // Only a publication pending for this very design blocks the read; one for another design does
    // not.
    if (first.index.pending && first.index.pending->document_id == design)
      return refused(Error("Design publication needs recovery"));
    auto at = VOK_TRY(point::design_at(source, project, first.index, design));
    anchor = std::move(at.anchor);
    workspace = std::move(at.workspace);
    epoch = at.epoch;
  }

  auto journal_bytes = source.records().read(project, core_source::kJournalKind, {owner, design});
  if (!journal_bytes) return refused(journal_bytes.error());
  auto journal = load_shared_v2_journal_with_reader(
      source, project, document, anchor, *journal_bytes, load_v2_journal(source, project));
  if (!journal) return refused(journal.error());
  // "read" merely fills the transaction argument; of the resulting names only the published one is
  // used.
  auto names = publication_names(project, document, "read");
  if (!names) return refused(names.error());
  auto file = atomic::read_at(workspace, names->published);
  if (!file) return refused(file.error());
  // The anchor in the index says which content is current, so a file edited outside is refused
  // here even if the index is untouched.
  if (atomic::hash(*file) != anchor.file_digest) return refused(Error("Design file changed"));

  {
    auto lock = VOK_TRY(guard(source, project));
    if (auto ok = source.verify_v2_format(project, lock); !ok) return refused(ok.error());
    if (auto ok = source.workspace().verify(project, workspace); !ok) return refused(ok.error());
    const Error changed("Design changed; retry");
    auto index = source.records().read(project, core_source::kIndexKind, {owner});
    if (!index) return refused(index.error());
    auto authority = source.records().read_optional(project, core_source::kAuthorityKind, {owner});
    if (!authority) return refused(authority.error());
    auto e = source.archive().epoch(project);
    if (!e) return refused(e.error());
    auto again = atomic::read_at(workspace, names->published);
    // The index is compared as whole bytes, so a change to another design also ends in a retry.
    // The file is hashed a second time because an edit from outside changes none of the records.
    if (*index != first.index_bytes || !*authority || **authority != first.authority_bytes ||
        *e != epoch || !again || atomic::hash(*again) != anchor.file_digest)
      return refused(changed);
    if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  }
  const auto [undo, redo] = (*journal)->history_targets();
  // The explicit return type keeps the visit from copying the document; the reference stays valid
  // because `journal` lives until the return.
  const model::Document& d = std::visit(
      [](const auto& j) -> const model::Document& { return j.document; }, (*journal)->value);
  return V2Snapshot{d, undo, redo};
}

GuardedProject::Outcome<model::Document> read_v2_document(const core_source::CoreSource& source,
                                                          std::string_view project,
                                                          std::string_view document,
                                                          bool require_enabled) {
  auto snapshot = VOK_TRY(read_v2_snapshot(source, project, document, require_enabled));
  return std::move(snapshot.document);
}

GuardedProject::Outcome<std::vector<vok_core::json::Value>> list_v2_designs(
    const core_source::CoreSource& source, std::string_view project,
    const std::optional<std::string>& after, std::uint64_t limit, bool require_enabled) {
  // A limit of zero is refused, not read as "no limit".
  if (limit < 1 || limit > kMostListed) return refused(Error("Invalid page size"));
  auto lock = VOK_TRY(guard(source, project));
  if (auto ok = source.verify_v2_format(project, lock); !ok) return refused(ok.error());
  auto records = point_records(source, project);
  if (!records) return refused(records.error());
  if (require_enabled && !records->available()) return refused(Error("Design Studio is disabled"));
  std::vector<vok_core::json::Value> listed;
  // `after` is exclusive, and paging by it needs the documents to come in ascending id order. With
  // ids a, b and c, after = a and limit = 1, a is skipped, b is listed and the loop stops at c.
  for (const auto& [id, anchor] : records->index.documents) {
    if (after && id <= *after) continue;
    if (listed.size() >= limit) break;
    listed.push_back(design_summary(id, anchor));
  }
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return listed;
}

GuardedProject::Outcome<V2Availability> v2_enabled_snapshot(const core_source::CoreSource& source,
                                                            std::string_view project) {
  // A revoked publication whose driver is gone is put back before the tool's state is told;
  // one that cannot be (its files changed outside) waits for the person and tells nothing here.
  (void)sweep_v2_revoked(source, project);
  auto lock = VOK_TRY(guard(source, project));
  if (auto ok = source.verify_v2_format(project, lock); !ok) return refused(ok.error());
  auto records = point_records(source, project);
  if (!records) return refused(records.error());
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  // The generation is the authority's, not the index's; it is the number `set_v2_enabled_at`
  // compares with its expected generation.
  return V2Availability{records->available(), records->authority.generation};
}

// Works on bytes the caller supplies, with no lock and no record read; bytes that do not parse for
// this project give an error, not false.
Result<bool> v2_index_terminal(std::string_view index_bytes, std::string_view project) {
  return VOK_TRY(ProjectIndexV2::from_bytes(index_bytes, project)).terminal;
}

// Both records go into one batch that demands that neither exists yet, so a project is not left
// with an authority but no index, and records already there are not overwritten.
GuardedProject::Written initialize_v2_disabled(const core_source::CoreSource& source,
                                               std::string_view project) {
  auto lock = VOK_TRY(guard(source, project));
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  if (!encoding::valid_id(project)) return refused(Error("Invalid project identity"));
  auto authority = encoding::encode(control::v2::Authority::initial(std::string(project)));
  if (!authority) return refused(authority.error());
  auto index = encoding::encode(ProjectIndexV2::initial(std::string(project)));
  if (!index) return refused(index.error());
  return project::compare_put_inner(source, lock, project,
                                    {{core_source::keys::Authority{}, *authority, std::nullopt},
                                     {core_source::keys::Index{}, *index, std::nullopt}},
                                    {}, {std::nullopt, std::nullopt, true});
}

}  // namespace vok_design::project
