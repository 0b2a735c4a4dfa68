// Weighing receipts against the project's authenticated archive, which this module never
// reads itself: the caller passes a receipt lookup (command id -> the archived receipt of
// this design, none, or a failure) and, for an undo or redo, an identity lookup (kind and id
// -> whether the archive holds that claim). A retried request is answered by its archived
// receipt after proving it was made for exactly this request; an undo or redo may bring back
// only identities the archive holds.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"

namespace vok_design::history {

using ReceiptLookup = std::function<Result<std::optional<Receipt>>(std::string_view command_id)>;
using IdentityLookup = std::function<Result<bool>(IdentityKind kind, std::string_view id)>;

// "Archived receipt does not match this request" unless the receipt answers exactly this.
Status verify_archived_apply(const Receipt& r, const model::Command& command,
                             const model::Actor& actor);
// `verify_archived_apply` of a receipt whose request digest is already known to be the one
// `command` by `actor` gives (a journal held it for them): the command is valid then, and only
// the receipt's other fields are checked, with the same message.
Status verify_archived_apply_of_request(const Receipt& r, const model::Command& command,
                                        const model::Actor& actor);
Status verify_archived_history(const Receipt& r, const model::HistoryCommand& command);

Result<std::optional<Receipt>> receipt_for_apply(const ArchiveJournalV2& j,
                                                 const model::Command& command,
                                                 const model::Actor& actor,
                                                 const ReceiptLookup& lookup);
Result<std::optional<Receipt>> receipt_for_history(const ArchiveJournalV2& j,
                                                   const model::HistoryCommand& command,
                                                   const ReceiptLookup& lookup);
// Every hot receipt is in the archive as it is retained.
Status verify_hot_receipts(const ArchiveJournalV2& j, const ReceiptLookup& lookup);
// The same where `proved` holds receipts proved to be the archive's: a hot receipt under one
// of its keys other than `except` is compared with it in place, the others looked up. A journal
// proved itself (`proved` is `j`) is the archive's as it stands.
Status verify_hot_receipts(const ArchiveJournalV2& j, const ReceiptLookup& lookup,
                           const ArchiveJournalV2* proved, std::string_view except = {});
Status verify_committed_receipts(const ArchiveJournalV2& j, const ReceiptLookup& lookup);

struct V2Transition {
  Receipt receipt;
  ArchiveJournalV2 journal;
  std::vector<IdentityClaim> claims;  // always empty for an undo or redo
};
// The archived receipt of a request carried out before, or the transition that carries it out.
using V2JournalTransition = std::variant<Receipt, V2Transition>;

Result<V2JournalTransition> history_with_archive(const ArchiveJournalV2& j,
                                                 const model::HistoryCommand& command,
                                                 const ReceiptLookup& receipts,
                                                 const IdentityLookup& identities);
// The same for a journal that passed `validate` (its caller proved it): it is not proved
// again, and the next journal is proved from it (`after_proved_transition`). `hot_proved`: its
// hot receipts were proved to be the archive's as well.
Result<V2JournalTransition> history_with_archive_of_proved(const ArchiveJournalV2& j,
                                                           const model::HistoryCommand& command,
                                                           const ReceiptLookup& receipts,
                                                           const IdentityLookup& identities,
                                                           bool hot_proved = false);

}  // namespace vok_design::history
