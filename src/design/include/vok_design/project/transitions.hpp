// What the point publication engine asks at every step of a publication, without trusting
// its own memory: is the pending publication in the index still the one this step works on,
// has the change already been applied to the journal (with which receipt), and does a
// receipt found in the archive belong to this change. `V2Transition` is the change being
// published, `V2Journal` a design journal in either form; all of it is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/pending.hpp"

namespace vok_design::project {

namespace transitions {
struct Apply {
  model::Command command;
  model::Actor actor;
};
struct Travel {
  model::HistoryCommand command;
};
}  // namespace transitions

struct V2Transition {
  std::variant<transitions::Apply, transitions::Travel> value;

  // The change applied to the working (legacy form) journal: the new journal and receipt;
  // `canonical` as history::Journal::apply gives it (an undo or redo leaves it empty).
  Result<std::pair<history::Journal, history::Receipt>> apply(
      const history::Journal& j, std::string* canonical = nullptr) const;
  // The receipt the journal already holds for this change, if any.
  Result<std::optional<history::Receipt>> previous(const history::Journal& j) const;
  // Nothing when `receipt`, read from the archive, answers exactly this change.
  Status verify_receipt(const history::Receipt& receipt) const;
  // Whether the pending publication's action is this change, made by the person.
  bool matches_pending(const PendingActionV2& action) const;
  // What a record of the person giving this change up holds: its kind and command digest.
  Result<std::pair<ManualAbandonKind, std::string>> abandon_identity() const;
};

struct V2Journal {
  std::variant<history::ArchiveJournalV2, history::Journal> value;

  // The transaction ids of the newest undo and redo entries.
  std::pair<std::optional<std::string>, std::optional<std::string>> history_targets() const;
  // The bounded canonical encoding in the journal's own form.
  Result<std::string> bytes() const;
  // The same bytes when `document_text` is the encoding of the journal's document: the other
  // members are encoded around an empty document, so a design encoded once for its file is
  // not encoded again for its journal. The document is moved out and back meanwhile.
  // `source_digest`: the digest of the journal this one was made from by one change. The
  // process keeps the texts of the undo and redo entries and the receipts of the last archived
  // journal it wrote this way, under that journal's digest; when it is the source, an entry or
  // a receipt the change carried over unchanged (equal, under the same identity) takes its kept
  // text instead of being encoded again, so only what the change added is encoded.
  Result<std::string> bytes_with_document(std::string_view document_text,
                                          std::string_view source_digest = {});
};

// Whether the stored pending publication `a` is the one `b` describes (`b` not revoked;
// texts, actions and archive manifests equal; the archive's progress not compared).
Result<bool> matches_identity(const PendingV2& a, const PendingV2& b);
// The same, with neither revoked.
Result<bool> matches_publication(const PendingV2& a, const PendingV2& b);

}  // namespace vok_design::project
