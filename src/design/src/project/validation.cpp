// The validation of a legacy pending publication against its records, its replay, the kept
// proposals' journals and the archive.
#include "vok_design/project/validation.hpp"

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/names.hpp"

namespace vok_design::project {

namespace {

constexpr std::uint64_t kMostValidationBytes = 268'435'456;
constexpr std::uint64_t kLastRevision = std::numeric_limits<std::uint64_t>::max();

// The byte count of one validation: records, journals and archive nodes read.
struct Budget {
  std::uint64_t used = 0;
  Status charge(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() - used || used + n > kMostValidationBytes)
      return fail("Verification exceeds limits");
    used += n;
    return {};
  }
};

// What replaying the pending action gives.
struct Replay {
  history::Journal journal;
  control::Control control;
  history::Receipt receipt;
};

Result<Replay> replay(const LoadedProject& loaded, const PendingPublication& p,
                      const history::Journal& current) {
  namespace pa = pending_actions;
  const control::Control& published = loaded.control;
  if (const auto* manual = std::get_if<pa::Manual>(&p.action.value)) {
    if (!published.enabled || published.terminal) return fail("Design Studio is disabled");
    if (manual->command.command_id != p.transaction_id) return fail("Invalid publication identity");
    auto [j, r] = VOK_TRY(current.apply(manual->command, model::Actor{model::actors::Person{}}));
    return Replay{std::move(j), published, std::move(r)};
  }
  if (const auto* history = std::get_if<pa::History>(&p.action.value)) {
    const auto& c = history->command;
    if (!published.enabled || published.terminal || c.command_id != p.transaction_id ||
        c.document_id != p.document_id)
      return fail("Invalid history publication");
    auto [j, r] = VOK_TRY(current.travel(c.command_id, c.target_id, c.base_revision,
                                         c.direction == model::HistoryDirection::redo));
    return Replay{std::move(j), published, std::move(r)};
  }
  const auto& keep = std::get<pa::Keep>(p.action.value);
  if (keep.proposal_id != p.transaction_id) return fail("Invalid publication identity");
  auto [c, j, r] =
      VOK_TRY(published.preview_or_accept(keep.proposal_id, keep.patch_digest, current, false));
  return Replay{std::move(j), std::move(c), std::move(r)};
}

// `value` and `read`, read from `bytes`, equal in their JSON value: their canonical texts,
// which order every member and map key the same way, are equal. Where `value`'s text is the
// bytes themselves, `read` is what they read back as, which a record written in its canonical
// form always is, so only other bytes need `read` written out.
template <class T>
Result<bool> same_value(const T& value, std::string_view bytes, const T& read) {
  const std::string text = VOK_TRY(model::canonical_text(value));
  if (text == bytes) return true;
  return text == VOK_TRY(model::canonical_text(read));
}

}  // namespace

vok_core::Expected<atomic::ExchangeResult, atomic::ExchangeError> ValidatedPublication::exchange(
    const vok_os::fs::File& project_dir) && {
  return atomic::exchange_staged(project_dir, published_name, staged_name, old_file_digest,
                                 new_file_digest);
}

namespace {

// One validation of the loaded project's pending publication: the records it names held to
// their digests, its action replayed, the kept proposals of both control records verified
// against their journals and archives, and the archive manifest and the file names derived,
// all again on every call. Every read is charged to one budget.
class PendingValidation {
 public:
  PendingValidation(const LoadedProject& loaded, std::string_view journal_bytes,
                    std::string_view candidate_journal_bytes,
                    std::string_view candidate_control_bytes, const JournalReader& journals,
                    const auth_map::NodeReader& nodes, const auth_map::KnownNodes& known)
      : loaded_(loaded),
        index_(loaded.index),
        journal_bytes_(journal_bytes),
        candidate_journal_bytes_(candidate_journal_bytes),
        candidate_control_bytes_(candidate_control_bytes),
        journals_(journals),
        nodes_(nodes),
        known_(known) {}

  // The pending publication and its design's anchor, its three records within the record
  // limit and equal to the digests the index names, charged to the budget.
  Status check_records() {
    if (!index_.pending) return fail("No pending publication");
    p_ = &*index_.pending;
    if (p_->revoked) return fail("Pending publication was revoked");
    const auto found = index_.documents.find(p_->document_id);
    if (found == index_.documents.end()) return fail("Pending design is missing");
    anchor_ = &found->second;
    for (const auto bytes : {journal_bytes_, candidate_journal_bytes_, candidate_control_bytes_})
      if (bytes.size() > encoding::kRecordLimit) return fail("Publication record changed");
    if (encoding::hash(journal_bytes_) != anchor_->journal_digest ||
        encoding::hash(candidate_journal_bytes_) != p_->candidate_journal_digest ||
        encoding::hash(candidate_control_bytes_) != p_->candidate_control_digest)
      return fail("Publication record changed");
    return budget_.charge(journal_bytes_.size() + candidate_journal_bytes_.size() +
                          candidate_control_bytes_.size());
  }

  // The pending action replayed on the published control record and journal, matched against
  // the candidates.
  Status replay_action() {
    VOK_TRY(read_candidates());
    Replay expected = VOK_TRY(replay(loaded_, *p_, *current_));
    if (!VOK_TRY(same_value(expected.journal, candidate_journal_bytes_, *candidate_)) ||
        !VOK_TRY(same_value(expected.control, candidate_control_bytes_, *candidate_control_)))
      return fail("Pending publication does not match its command");
    if (current_->document.revision == kLastRevision) return fail("Revision exhausted");
    if (expected.journal.document.revision != current_->document.revision + 1)
      return fail("Pending publication does not match its command");
    receipt_ = std::move(expected.receipt);
    replayed_journal_ = std::move(expected.journal);
    return {};
  }

  // The kept proposals of both control records, against their journals and archives.
  Status verify_kept_proposals() {
    if (known_.nodes != nullptr)
      map_.share(known_, [this](std::uint64_t n) {
        return pending_archive::charge_archive_node(n, budget_.used);
      });
    VOK_TRY(loaded_.control.verify_all_accepted_with(
        provider(history::into_receipt_verifier(*current_)), archived_check(false)));
    VOK_TRY(candidate_control_->verify_all_accepted_with(
        provider(history::into_receipt_verifier(std::move(*candidate_))), archived_check(true)));
    return {};
  }

  // The archive manifest rebuilt from the replay, its checkpoint, and what the swap of the
  // design files needs.
  Result<ValidatedPublication> finish() {
    ValidatedPublication result;
    if (anchor_->archive.has_value() != p_->archive.has_value())
      return fail("Pending archive state is missing");
    if (anchor_->archive) {
      result.manifest = VOK_TRY(rebuilt_manifest());
      const auto plan = VOK_TRY(archive::ArchivePlan::of(*result.manifest));
      (void)VOK_TRY(plan.validate_checkpoint(p_->archive->checkpoint, anchor_->archive->root));
    }
    const PublicationNames names =
        VOK_TRY(publication_names(index_.project_id, p_->document_id, p_->transaction_id));
    result.published_name = names.published;
    result.staged_name = names.staged;
    result.old_file_digest = p_->old_file_digest;
    result.new_file_digest = p_->new_file_digest;
    return result;
  }

 private:
  // Both journals of the pending design and the candidate control record, parsed and held to
  // the design's anchor and the pending publication.
  Status read_candidates() {
    current_ = VOK_TRY(history::Journal::read_again(journal_bytes_));
    candidate_ = VOK_TRY(history::Journal::read_again(candidate_journal_bytes_));
    if (current_->document.document_id != p_->document_id ||
        current_->document.name != anchor_->name ||
        current_->document.revision != anchor_->revision ||
        encoding::hash(VOK_TRY(encoding::encode(current_->document))) != anchor_->file_digest ||
        candidate_->document.document_id != p_->document_id ||
        encoding::hash(VOK_TRY(encoding::encode(candidate_->document))) != p_->new_file_digest)
      return fail("Invalid pending design");
    candidate_control_ =
        VOK_TRY(control::Control::read_shared(candidate_control_bytes_, index_.project_id));
    return {};
  }

  // The journals the kept proposals are checked against: the pending design's `pending_journal`,
  // and every other design's journal read once, charged, and held to its anchor.
  control::JournalLoader provider(const history::ReceiptVerifier& pending_journal) {
    return [this, pending_journal](const std::string& design) -> Result<history::ReceiptVerifier> {
      if (design == p_->document_id) return pending_journal;
      if (const auto hit = cache_.find(design); hit != cache_.end()) return hit->second;
      const auto a = index_.documents.find(design);
      if (a == index_.documents.end()) return fail("Accepted design is missing");
      const std::string bytes = VOK_TRY(journals_(design));
      VOK_TRY(budget_.charge(bytes.size()));
      if (bytes.size() > encoding::kRecordLimit ||
          encoding::hash(bytes) != a->second.journal_digest)
        return fail("Accepted design changed");
      auto verifier = VOK_TRY(history::from_bytes_for_receipt_verification(bytes));
      const model::Document& d = verifier->document;
      if (d.document_id != design || d.name != a->second.name || d.revision != a->second.revision ||
          encoding::hash(VOK_TRY(encoding::encode(d))) != a->second.file_digest)
        return fail("Accepted design identity changed");
      cache_.emplace(design, verifier);
      return verifier;
    };
  }

  // Each kept proposal's receipt as its design's archive holds it; with `skip_new_keep`, the
  // proposal the pending publication keeps, whose receipt is not archived yet, passes.
  control::ReceiptCheck archived_check(bool skip_new_keep) {
    return [this, skip_new_keep](const std::string& design, const model::Command& command,
                                 const model::Actor& actor, const control::Entry& entry) -> Status {
      if (skip_new_keep && keeps_new(design, entry)) return {};
      const auto a = index_.documents.find(design);
      if (a == index_.documents.end()) return fail("Accepted design is missing");
      if (!a->second.archive) return {};
      const auth_map::Key key{index_.project_id, design, auth_map::Namespace::receipt,
                              command.command_id};
      const auto value = VOK_TRY(map_.get(a->second.archive->root, key, charged_));
      const auto archived = VOK_TRY(archive::parse_receipt(value, design, command.command_id));
      if (!archived || !entry.receipt || !(*archived == *entry.receipt) ||
          archived->revision > a->second.revision)
        return fail("Archived accepted receipt disagrees with the journal");
      return history::verify_archived_apply_of_request(*entry.receipt, command, actor);
    };
  }

  // Whether `entry` of `design` is the proposal the pending publication keeps, with its receipt.
  bool keeps_new(const std::string& design, const control::Entry& entry) const {
    const auto* keep = std::get_if<pending_actions::Keep>(&p_->action.value);
    return keep != nullptr && design == p_->document_id &&
           entry.proposal.proposal_id == keep->proposal_id && entry.receipt &&
           *entry.receipt == *receipt_;
  }

  // The manifest of the replayed transaction, with the digest the pending archive recorded.
  Result<archive::TransactionManifest> rebuilt_manifest() const {
    const auto claims = VOK_TRY(replayed_journal_->identity_claims_since(*current_));
    history::ClaimSet set(claims.begin(), claims.end());
    auto manifest = VOK_TRY(
        archive::TransactionManifest::create(index_.project_id, p_->document_id, *receipt_, set));
    VOK_TRY(manifest.verify_binding(index_.project_id, p_->document_id, p_->transaction_id));
    const auto [bytes, digest] = VOK_TRY(manifest.bytes_and_digest());
    if (digest != p_->archive->manifest_digest) return fail("Pending archive manifest changed");
    return manifest;
  }

  const LoadedProject& loaded_;
  const ProjectIndex& index_;
  std::string_view journal_bytes_;
  std::string_view candidate_journal_bytes_;
  std::string_view candidate_control_bytes_;
  const JournalReader& journals_;
  const auth_map::NodeReader& nodes_;
  const auth_map::KnownNodes& known_;

  const PendingPublication* p_ = nullptr;
  const DocumentAnchor* anchor_ = nullptr;
  Budget budget_;
  std::optional<history::Journal> current_;
  std::optional<history::Journal> candidate_;
  std::shared_ptr<const control::Control> candidate_control_;
  std::optional<history::Receipt> receipt_;
  std::optional<history::Journal> replayed_journal_;
  std::map<std::string, history::ReceiptVerifier> cache_;
  auth_map::VerifiedReadMap map_;
  // The archive nodes the map reads, each charged to the budget.
  const auth_map::NodeReader charged_ = [this](std::string_view address) {
    return pending_archive::read_archive_with_budget(nodes_, address, budget_.used);
  };
};

}  // namespace

Result<ValidatedPublication> validate_pending_with_archive(const LoadedProject& loaded,
                                                           std::string_view journal_bytes,
                                                           std::string_view candidate_journal_bytes,
                                                           std::string_view candidate_control_bytes,
                                                           const JournalReader& journals,
                                                           const auth_map::NodeReader& nodes,
                                                           const auth_map::KnownNodes& known) {
  PendingValidation validation(loaded, journal_bytes, candidate_journal_bytes,
                               candidate_control_bytes, journals, nodes, known);
  VOK_TRY(validation.check_records());
  VOK_TRY(validation.replay_action());
  VOK_TRY(validation.verify_kept_proposals());
  return validation.finish();
}

}  // namespace vok_design::project
