// The persist hooks of the verification of kept proposals.
#include "vok_design/project/accepted_verification.hpp"

#include <limits>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_receipts.hpp"

namespace vok_design::project {

// The returned hooks hold references to the source, index, reader, map and `total`, so all of
// these must outlive them. `total` carries the journal bytes from one `load` call to the next,
// which makes the limit apply to their sum and not to each journal.
PersistHooks persist_hooks(const core_source::CoreSource& source, const ProjectIndex& index,
                           const auth_map::NodeReader& read, auth_map::VerifiedReadMap& map,
                           std::uint64_t& total) {
  PersistHooks hooks;
  hooks.load = [&source, &index,
                &total](const std::string& design) -> Result<history::ReceiptVerifier> {
    const auto anchor = index.documents.find(design);
    if (anchor == index.documents.end()) return fail("Accepted design is missing");
    const std::string bytes = VOK_TRY(source.records().read(
        index.project_id, core_source::kJournalKind, {index.project_id, design}));
    // Compares by subtraction first, so the sum cannot wrap. A refused journal is not added to
    // `total`.
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - total ||
        total + bytes.size() > kMostVerifiedJournalBytes)
      return fail("Verification exceeds limits");
    total += bytes.size();
    // Ties the bytes to the digest kept in the index before they are parsed.
    if (encoding::hash(bytes) != anchor->second.journal_digest)
      return fail("Accepted journal changed");
    return history::from_bytes_for_receipt_verification(bytes);
  };
  hooks.check = [&index, &read, &map](const std::string& design, const model::Command& keep,
                                      const model::Actor& acceptor,
                                      const control::Entry& entry) -> Status {
    const auto anchor = index.documents.find(design);
    if (anchor == index.documents.end()) return fail("Accepted design is missing");
    const auto& archive = anchor->second.archive;
    // A design without an archive has no archived receipt to compare, so the check passes here.
    if (!archive) return {};
    const auth_map::Key key{index.project_id, design, auth_map::Namespace::receipt,
                            entry.proposal.proposal_id};
    const auto value = VOK_TRY(map.get(archive->root, key, read));
    const auto archived =
        VOK_TRY(archive::parse_receipt(value, design, entry.proposal.proposal_id));
    // The archived receipt and the entry's must both exist and be equal, and the receipt may not
    // be newer than the index: revision 7 fails against an anchor at 6.
    if (!archived || !entry.receipt || !(*archived == *entry.receipt) ||
        anchor->second.revision < entry.receipt->revision)
      return fail("Archived accepted receipt disagrees with the journal");
    return history::verify_archived_apply_of_request(*entry.receipt, keep, acceptor);
  };
  return hooks;
}

}  // namespace vok_design::project
