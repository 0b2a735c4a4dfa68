// The archived journal of a design in a project of the point form: the current document, the
// undo and redo stacks, the count of receipts committed so far and only the receipts the next
// change needs (the latest, and the apply receipt of every entry on the stacks); every other
// receipt and every claimed identity live in the project's authenticated archive. A change
// runs through a working legacy journal: `working_journal`, then `Journal::apply` or
// `Journal::travel`, then `after_transition`.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/journal.hpp"

namespace vok_design::history {

// An apply counts 1 to 1,000 operations; an undo or redo names an identifier.
bool valid_action(const ReceiptAction& action);
// The rules every archived receipt meets.
bool valid_for_archive(const Receipt& receipt);

struct IdentityClaimOrder {
  bool operator()(const IdentityClaim& a, const IdentityClaim& b) const {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  }
};
using ClaimSet = std::set<IdentityClaim, IdentityClaimOrder>;

struct ArchiveJournalV2 {
  std::uint8_t version = 2;
  model::Document document;
  std::uint64_t initial_revision = 0;
  std::string initial_document_digest;
  std::uint64_t committed_receipts = 0;
  std::vector<HistoryEntry> undo;
  std::vector<HistoryEntry> redo;
  std::map<std::string, Receipt, std::less<>> hot_receipts;
  friend bool operator==(const ArchiveJournalV2&, const ArchiveJournalV2&) = default;

  // The journal of a new, empty design ("Archived design must start empty" otherwise).
  static Result<ArchiveJournalV2> new_empty(model::Document document);
  // Reads (at most 64 MiB, strictly parsed) and validates a stored journal.
  static Result<ArchiveJournalV2> from_bytes(std::string_view bytes);
  Status validate() const;
  // The legacy journal a change runs on: the current identities, the stacks, the hot receipts.
  Result<Journal> working_journal() const;
  // The next archived journal after one change of the working journal.
  Result<ArchiveJournalV2> after_transition(Journal working) const;
  // The same for a journal that passed `validate`: the next one is proved from it by the change
  // alone (its entries replayed beyond the change's own are this journal's, whose replay they
  // repeat), with the answer `after_transition` gives.
  Result<ArchiveJournalV2> after_proved_transition(Journal working) const;
  // The identities the current document holds.
  Result<ClaimSet> active_claims() const;
  Result<bool> matches_initial(const model::Document& d) const;

 private:
  // `validate`, taking what `proved` (the journal this one was made from by one change, which
  // passed `validate`) proved already.
  Status check(const ArchiveJournalV2* proved) const;
  Result<ArchiveJournalV2> next_after(Journal working, bool proved) const;
};
VOK_JSON_CODEC(ArchiveJournalV2);

}  // namespace vok_design::history
