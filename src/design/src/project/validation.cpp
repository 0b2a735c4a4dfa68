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

#include "reuse.hpp"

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

// The name of the kept proposals' proof for `index`: everything it names but the generation
// and the archive progress of the pending publication, which move on pass by pass.
Result<std::string> accepted_proof_key(const ProjectIndex& index) {
  ProjectIndex identity = index;
  identity.generation = 0;
  if (identity.pending && identity.pending->archive) {
    identity.pending->archive->checkpoint = {};
    identity.pending->archive->verification.reset();
  }
  return "legacy-accepted/" + hash(VOK_TRY(encode(identity)));
}

}  // namespace

namespace reuse {

Memo<LegacyReplay, 4>& legacy_replays() {
  static Memo<LegacyReplay, 4> memo;
  return memo;
}

}  // namespace reuse

vok_core::Expected<atomic::ExchangeResult, atomic::ExchangeError> ValidatedPublication::exchange(
    const vok_os::fs::File& project_dir) && {
  return atomic::exchange_staged(project_dir, published_name, staged_name, old_file_digest,
                                 new_file_digest);
}

Result<ValidatedPublication> validate_pending_with_archive(const LoadedProject& loaded,
                                                           std::string_view journal_bytes,
                                                           std::string_view candidate_journal_bytes,
                                                           std::string_view candidate_control_bytes,
                                                           const JournalReader& journals,
                                                           const auth_map::NodeReader& nodes,
                                                           const auth_map::KnownNodes& known) {
  const ProjectIndex& index = loaded.index;
  if (!index.pending) return fail("No pending publication");
  const PendingPublication& p = *index.pending;
  if (p.revoked) return fail("Pending publication was revoked");
  const auto found = index.documents.find(p.document_id);
  if (found == index.documents.end()) return fail("Pending design is missing");
  const DocumentAnchor& anchor = found->second;
  for (const auto bytes : {journal_bytes, candidate_journal_bytes, candidate_control_bytes})
    if (bytes.size() > kRecordLimit) return fail("Publication record changed");
  if (hash(journal_bytes) != anchor.journal_digest ||
      hash(candidate_journal_bytes) != p.candidate_journal_digest ||
      hash(candidate_control_bytes) != p.candidate_control_digest)
    return fail("Publication record changed");
  Budget budget;
  VOK_TRY(budget.charge(journal_bytes.size() + candidate_journal_bytes.size() +
                        candidate_control_bytes.size()));

  // Both proofs below are named by the index without its generation and archive progress, so
  // by both control records, both journals of the pending design, every other design's anchor
  // and every archive root: what they rest on beside the archive nodes is held to those
  // digests above or when it is read. They are taken only by a record source's runs, whose
  // loaded control record is always the one the index names.
  std::optional<std::string> proof_key;
  if (known.nodes != nullptr && !known.stamp.empty())
    proof_key = VOK_TRY(accepted_proof_key(index));

  // The replay is a pure function of the published control record and journal and the pending
  // action, matched against the candidates' bytes: a match kept under the same name is taken
  // again (the records were just held to their digests) instead of parsing both journals and
  // the candidate control record, replaying and writing the results out at every step.
  const std::optional<reuse::LegacyReplay> replayed =
      proof_key ? reuse::legacy_replays().find(*proof_key) : std::nullopt;
  std::optional<history::Journal> current;
  std::optional<history::Journal> candidate;
  std::shared_ptr<const control::Control> candidate_control;
  const auto read_candidates = [&]() -> Status {
    current = VOK_TRY(history::Journal::read_again(journal_bytes));
    candidate = VOK_TRY(history::Journal::read_again(candidate_journal_bytes));
    if (current->document.document_id != p.document_id || current->document.name != anchor.name ||
        current->document.revision != anchor.revision ||
        hash(VOK_TRY(encode(current->document))) != anchor.file_digest ||
        candidate->document.document_id != p.document_id ||
        hash(VOK_TRY(encode(candidate->document))) != p.new_file_digest)
      return fail("Invalid pending design");
    candidate_control =
        VOK_TRY(control::Control::read_shared(candidate_control_bytes, index.project_id));
    return {};
  };
  std::optional<history::Receipt> receipt;
  std::optional<history::Journal> replayed_journal;
  if (replayed) {
    receipt = replayed->receipt;
  } else {
    VOK_TRY(read_candidates());
    Replay expected = VOK_TRY(replay(loaded, p, *current));
    if (!VOK_TRY(same_value(expected.journal, candidate_journal_bytes, *candidate)) ||
        !VOK_TRY(same_value(expected.control, candidate_control_bytes, *candidate_control)))
      return fail("Pending publication does not match its command");
    if (current->document.revision == kLastRevision) return fail("Revision exhausted");
    if (expected.journal.document.revision != current->document.revision + 1)
      return fail("Pending publication does not match its command");
    receipt = std::move(expected.receipt);
    replayed_journal = std::move(expected.journal);
  }

  std::map<std::string, history::ReceiptVerifier> cache;
  auth_map::VerifiedReadMap map;
  if (known.nodes != nullptr)
    map.share(known, [&](std::uint64_t n) { return charge_archive_node(n, budget.used); });
  const auth_map::NodeReader charged = [&](std::string_view address) {
    return read_archive_with_budget(nodes, address, budget.used);
  };

  std::vector<std::string> loaded_designs;  // other designs' journals, in the order read
  auto provider = [&](const history::ReceiptVerifier& pending_journal) -> control::JournalLoader {
    return [&, pending_journal](const std::string& design) -> Result<history::ReceiptVerifier> {
      if (design == p.document_id) return pending_journal;
      if (const auto hit = cache.find(design); hit != cache.end()) return hit->second;
      loaded_designs.push_back(design);
      const auto a = index.documents.find(design);
      if (a == index.documents.end()) return fail("Accepted design is missing");
      const std::string bytes = VOK_TRY(journals(design));
      VOK_TRY(budget.charge(bytes.size()));
      if (bytes.size() > kRecordLimit || hash(bytes) != a->second.journal_digest)
        return fail("Accepted design changed");
      auto verifier = VOK_TRY(history::from_bytes_for_receipt_verification(bytes));
      const model::Document& d = verifier->document;
      if (d.document_id != design || d.name != a->second.name || d.revision != a->second.revision ||
          hash(VOK_TRY(encode(d))) != a->second.file_digest)
        return fail("Accepted design identity changed");
      cache.emplace(design, verifier);
      return verifier;
    };
  };
  const bool keeps = std::holds_alternative<pending_actions::Keep>(p.action.value);
  auto archived_check = [&](bool skip_new_keep) -> control::ReceiptCheck {
    return [&, skip_new_keep](const std::string& design, const model::Command& command,
                              const model::Actor& actor, const control::Entry& entry) -> Status {
      if (skip_new_keep && keeps && design == p.document_id &&
          entry.proposal.proposal_id ==
              std::get<pending_actions::Keep>(p.action.value).proposal_id &&
          entry.receipt && *entry.receipt == *receipt)
        return {};
      const auto a = index.documents.find(design);
      if (a == index.documents.end()) return fail("Accepted design is missing");
      if (!a->second.archive) return {};
      const auth_map::Key key{index.project_id, design, auth_map::Namespace::receipt,
                              command.command_id};
      const auto value = VOK_TRY(map.get(a->second.archive->root, key, charged));
      const auto archived = VOK_TRY(archive::parse_receipt(value, design, command.command_id));
      if (!archived || !entry.receipt || !(*archived == *entry.receipt) ||
          archived->revision > a->second.revision)
        return fail("Archived accepted receipt disagrees with the journal");
      return history::verify_archived_apply_of_request(*entry.receipt, command, actor);
    };
  };
  // The kept proposals of both control records are a pure function of what the proof's name
  // names and of the archive nodes, which cannot change while the stamp of `known` holds. A
  // run of the same source that proved them under that stamp is taken again: the other
  // designs' journals are still read, held to their anchors and charged, and the walks are
  // charged as they were.
  const std::uint64_t before_checks = budget.used;
  const std::optional<auth_map::WalkProof> proved =
      proof_key ? known.nodes->proof(known.stamp, *proof_key) : std::nullopt;
  if (proved) {
    const control::JournalLoader load = provider(nullptr);
    for (const std::string& design : proved->records) (void)VOK_TRY(load(design));
    const std::uint64_t read = budget.used - before_checks;
    VOK_TRY(budget.charge(proved->charged > read ? proved->charged - read : 0));
  } else {
    if (!current) VOK_TRY(read_candidates());
    VOK_TRY(loaded.control.verify_all_accepted_with(
        provider(history::into_receipt_verifier(*current)), archived_check(false)));
    VOK_TRY(candidate_control->verify_all_accepted_with(
        provider(history::into_receipt_verifier(std::move(*candidate))), archived_check(true)));
    if (proof_key)
      known.nodes->keep_proof(known.stamp, *proof_key,
                              auth_map::WalkProof{budget.used - before_checks, loaded_designs});
  }

  ValidatedPublication result;
  if (anchor.archive.has_value() != p.archive.has_value())
    return fail("Pending archive state is missing");
  if (replayed) {
    result.manifest = replayed->manifest;
  } else {
    if (anchor.archive) {
      const auto claims = VOK_TRY(replayed_journal->identity_claims_since(*current));
      history::ClaimSet set(claims.begin(), claims.end());
      auto manifest = VOK_TRY(
          archive::TransactionManifest::create(index.project_id, p.document_id, *receipt, set));
      VOK_TRY(manifest.verify_binding(index.project_id, p.document_id, p.transaction_id));
      const auto [bytes, digest] = VOK_TRY(manifest.bytes_and_digest());
      if (digest != p.archive->manifest_digest) return fail("Pending archive manifest changed");
      result.manifest = std::move(manifest);
    }
    if (proof_key) reuse::legacy_replays().keep(*proof_key, {*receipt, result.manifest});
  }
  if (anchor.archive) {
    // The checkpoint moves on pass by pass, outside the replay's name: it is checked every time.
    const auto plan = VOK_TRY(archive::ArchivePlan::of(*result.manifest));
    (void)VOK_TRY(plan.validate_checkpoint(p.archive->checkpoint, anchor.archive->root));
  }
  const PublicationNames names =
      VOK_TRY(publication_names(index.project_id, p.document_id, p.transaction_id));
  result.published_name = names.published;
  result.staged_name = names.staged;
  result.old_file_digest = p.old_file_digest;
  result.new_file_digest = p.new_file_digest;
  return result;
}

}  // namespace vok_design::project
