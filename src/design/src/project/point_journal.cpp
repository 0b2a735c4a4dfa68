// Binding a point design's journal to its anchor and archive, and the archive's checks of new
// identities and kept receipts.
#include "point_guard.hpp"
#include "reuse.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/encoding/record_forms.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/guarded_project.hpp"

namespace vok_design::project {

namespace {

// The archive lookups of one call: one verified-node cache, and a budget shared by each run
// of 64 lookups.
auth_map::Namespace space_of_claim(history::IdentityKind kind) {
  // The cast ties the two enums together by position: a kind whose value is 0 becomes namespace 1,
  // and a kind of 1 becomes 2. Adding or reordering enumerators in either enum without the other
  // would send claim lookups to another namespace, and no check here would notice.
  return static_cast<auth_map::Namespace>(static_cast<std::uint8_t>(kind) + 1);
}

// An absent value gives false just as a malformed one does, so a caller that must tell the two
// apart tests for presence first.
bool claim_value(const std::optional<std::string>& v) {
  return v && auth_map::valid_address(*v);
}

Status matches_anchor(const model::Document& d, std::string_view document_id,
                      const DocumentAnchor& anchor) {
  // The plain comparisons come first, so the document is encoded and hashed only when id, name and
  // revision agree. The digest then catches a difference in any other encoded field. A failure to
  // encode is returned as its own error, not as a mismatch.
  if (d.document_id != document_id || d.name != anchor.name || d.revision != anchor.revision ||
      encoding::hash(VOK_TRY(encoding::encode(d))) != anchor.file_digest)
    return fail("Design history does not match its anchor");
  return {};
}

Result<V2Journal> proved_journal(std::string_view project_id, std::string_view document_id,
                                 const DocumentAnchor& anchor, std::string_view journal_bytes,
                                 const auth_map::NodeReader& read);

}  // namespace

namespace reuse {

void forget() {
  core_source::forget_known_nodes();
  forget_member_texts();
  encoding::forget_record_forms();
}

}  // namespace reuse

// The result is a node reader, not a journal; the checks below pass it to their archive lookups.
auth_map::NodeReader load_v2_journal(const core_source::CoreSource& source,
                                     std::string_view project_id) {
  return pending_archive::read_archive_for_verification(source, project_id);
}

Result<V2Journal> load_v2_journal_with_reader(const core_source::CoreSource& source,
                                              std::string_view project_id,
                                              std::string_view document_id,
                                              const DocumentAnchor& anchor,
                                              std::string_view journal_bytes,
                                              const auth_map::NodeReader& read) {
  // Dereferencing the shared pointer copies the journal, so the caller gets a value of its own.
  return *VOK_TRY(load_shared_v2_journal_with_reader(source, project_id, document_id, anchor,
                                                     journal_bytes, read));
}

// The source parameter is unnamed because nodes come through `read` alone; the caller must pass a
// reader for the same project.
Result<std::shared_ptr<const V2Journal>> load_shared_v2_journal_with_reader(
    const core_source::CoreSource&, std::string_view project_id, std::string_view document_id,
    const DocumentAnchor& anchor, std::string_view journal_bytes,
    const auth_map::NodeReader& read) {
  // Hashing comes before parsing, so bytes other than those the anchor names are refused without
  // being interpreted.
  if (encoding::hash(journal_bytes) != anchor.journal_digest) return fail("Design history changed");
  // Proved on every call: the archive under the anchor's root is read again, so a node gone
  // from the store since an earlier proof fails this one.
  return std::make_shared<const V2Journal>(
      VOK_TRY(proved_journal(project_id, document_id, anchor, journal_bytes, read)));
}

namespace {

Result<V2Journal> proved_journal(std::string_view project_id, std::string_view document_id,
                                 const DocumentAnchor& anchor, std::string_view journal_bytes,
                                 const auth_map::NodeReader& read) {
  if (!anchor.archive) return fail("Design archive is missing");
  const std::optional<std::string>& root = anchor.archive->root;
  // One context serves every lookup of this proof. Its byte budget starts afresh after 64 lookups,
  // so a journal needing 130 lookups runs as 64, 64 and 2. No known nodes are passed in, which
  // keeps the proof dependent on what `read` returns now.
  point::ReadContext context(read);
  const std::string project(project_id);
  const std::string document(document_id);
  if (anchor.journal_version.value == 2) {
    auto j = VOK_TRY(history::ArchiveJournalV2::from_bytes(journal_bytes));
    // An archive may exist without a root, but only while nothing is committed: a count of 0
    // passes here, a count of 3 without a root is refused.
    if (j.committed_receipts != 0 && !root) return fail("Design archive is missing");
    // Captures the context by reference, so these receipt lookups and the claim loop below share
    // its cache and lookup count.
    const history::ReceiptLookup lookup =
        [&](std::string_view command_id) -> Result<std::optional<history::Receipt>> {
      const auth_map::Key key{project, document, auth_map::Namespace::receipt,
                              std::string(command_id)};
      const auto value = VOK_TRY(context.get(root, key));
      return archive::parse_receipt(value, document, command_id);
    };
    VOK_TRY(history::verify_committed_receipts(j, lookup));
    for (const auto& claim : VOK_TRY(j.active_claims())) {
      const auto value =
          VOK_TRY(context.get(root, {project, document, space_of_claim(claim.kind), claim.id}));
      // Absence is tested before form, since `claim_value` would also be false for a missing entry
      // and the wrong message would result.
      if (!value) return fail("Active design identity is missing from the archive");
      if (!claim_value(value)) return fail("Invalid archived identity claim");
    }
    VOK_TRY(matches_anchor(j.document, document_id, anchor));
    return V2Journal{std::move(j)};
  }
  if (anchor.journal_version.value != 1) return fail("Unknown design history version");
  auto j = VOK_TRY(history::Journal::read_again(journal_bytes));
  for (const auto& [id, receipt] : j.receipts) {
    // The key uses the journal's own document id, which is not yet compared with the requested
    // one; `matches_anchor` after the loop makes that comparison and must stay.
    const auth_map::Key key{project, j.document.document_id, auth_map::Namespace::receipt, id};
    const auto value = VOK_TRY(context.get(root, key));
    const auto archived = VOK_TRY(archive::parse_receipt(value, j.document.document_id, id));
    // The archived receipt must equal the journal's in full, and neither may be ahead of the
    // anchor: at anchor revision 7, a receipt of revision 7 passes and one of 8 fails.
    if (!archived || !(*archived == receipt) || receipt.revision > anchor.revision)
      return fail("Archived design history changed");
  }
  VOK_TRY(matches_anchor(j.document, document_id, anchor));
  return V2Journal{std::move(j)};
}

}  // namespace

// The reverse of the active claim check in `proved_journal`: here absence is success. The first
// claim found in the archive ends the loop with an error, and an empty set passes once the anchor
// has an archive.
Status verify_v2_new_claims(const core_source::CoreSource& source, std::string_view project_id,
                            std::string_view document_id, const DocumentAnchor& anchor,
                            const history::ClaimSet& claims) {
  if (!anchor.archive) return fail("Design archive is missing");
  const auth_map::NodeReader read = load_v2_journal(source, project_id);
  point::ReadContext context(read);
  for (const auto& claim : claims) {
    const auto value = VOK_TRY(context.get(
        anchor.archive->root,
        {std::string(project_id), std::string(document_id), space_of_claim(claim.kind), claim.id}));
    if (!value) continue;
    if (claim_value(value)) return fail("Design identity was already used");
    return fail("Invalid archived identity claim");
  }
  return {};
}

// The anchor comes from the `documents` passed in and is not read again here, so the answer holds
// only for that set of anchors.
Status verify_v2_archived_receipt(const core_source::CoreSource& source,
                                  std::string_view project_id, const Documents& documents,
                                  std::string_view document_id, std::string_view transaction_id,
                                  const history::Receipt& expected) {
  const auto found = documents.find(std::string(document_id));
  if (found == documents.end()) return fail("Design is missing");
  const DocumentAnchor& anchor = found->second;
  // A root is required as well, because a receipt is expected to be present.
  if (!anchor.archive || !anchor.archive->root) return fail("Design archive is missing");
  const auth_map::StagedMap view;
  const auth_map::Key key{std::string(project_id), std::string(document_id),
                          auth_map::Namespace::receipt, std::string(transaction_id)};
  // A single key is looked up, so the reader is used directly, without the cache and run budget of
  // `ReadContext`.
  const auto value =
      VOK_TRY(view.get(anchor.archive->root, key, load_v2_journal(source, project_id)));
  const auto archived = VOK_TRY(archive::parse_receipt(value, document_id, transaction_id));
  // The anchor may have moved past the receipt but not lag behind it: for an expected revision of
  // 5, an anchor at 5 or 9 passes and one at 4 fails.
  if (!archived || !(*archived == expected) || anchor.revision < expected.revision)
    return fail("Archived proposal receipt changed");
  return {};
}

}  // namespace vok_design::project
