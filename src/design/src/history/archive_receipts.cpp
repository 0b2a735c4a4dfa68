// Receipts against the archive: the request proofs, the resolution of a request's receipt
// from the hot receipts and the archive, and undo or redo with the archive's identities.
#include "vok_design/history/archive_receipts.hpp"

#include "vok_design/model/text_rules.hpp"

namespace vok_design::history {

namespace {

// The field comparison and the digest comparison below fail with this same text, so a caller can't
// tell from the message which part of the request differed.
constexpr std::string_view kNotThisRequest = "Archived receipt does not match this request";

// The receipt of request `c`: the archived one when it agrees with the retained one, none
// when neither exists; `prove` checks it answers the request.
template <class Prove>
Result<std::optional<Receipt>> resolve(const ArchiveJournalV2& j, std::string_view c,
                                       const ReceiptLookup& lookup, Prove&& prove) {
  // The archive is asked first, whether or not the journal still holds the receipt, and a failed
  // lookup ends the call before anything is compared.
  const std::optional<Receipt> archived = VOK_TRY(lookup(c));
  const auto hot = j.hot_receipts.find(c);
  // A retained receipt needs an equal archived one, so a retained receipt the archive lacks is an
  // error and not an answer. The other way round passes: an archived receipt no longer retained
  // goes on to the checks below.
  if (hot != j.hot_receipts.end() && (!archived || !(*archived == hot->second)))
    return fail("Retained receipt disagrees with the archive");
  if (!archived) return std::optional<Receipt>();
  // A receipt belongs to a change made after the journal began, so its revision lies above the
  // initial one and no higher than the current one. With an initial revision of 3 and a design at
  // 7, revisions 4 to 7 pass while 3 and 8 are refused.
  if (archived->command_id != c || archived->document_id != j.document.document_id ||
      archived->revision <= j.initial_revision || archived->revision > j.document.revision)
    return fail("Archived receipt does not match this design");
  VOK_TRY(prove(*archived));
  return archived;
}

// The document id is only compared with the journal's own, while the command and target ids come
// from the request alone and have their form checked.
bool history_ids(const ArchiveJournalV2& j, const model::HistoryCommand& command) {
  return command.document_id == j.document.document_id && model::id(command.command_id) &&
         model::id(command.target_id);
}

}  // namespace

// The full proof for an apply request. The receipt holds only the number of operations, so the
// digest at the end is what ties it to their contents.
Status verify_archived_apply(const Receipt& r, const model::Command& command,
                             const model::Actor& actor) {
  VOK_TRY(command.validate());
  VOK_TRY(verify_archived_apply_of_request(r, command, actor));
  if (VOK_TRY(apply_request_digest(command, actor)) != r.request_digest)
    return fail(kNotThisRequest);
  return {};
}

// Compares the fields a receipt states plainly and takes no digest. Two commands with the same
// ids, actor and base revision and three operations each look alike here; verify_archived_apply
// tells them apart.
Status verify_archived_apply_of_request(const Receipt& r, const model::Command& command,
                                        const model::Actor& actor) {
  const ReceiptAction expected{actions::Apply{command.base_revision, command.operations.size()}};
  if (!model::valid_actor(actor) || !valid_for_archive(r) || r.document_id != command.document_id ||
      r.command_id != command.command_id || !(r.actor == actor) || !(r.action == expected))
    return fail(kNotThisRequest);
  return {};
}

Status verify_archived_history(const Receipt& r, const model::HistoryCommand& command) {
  // Unlike an apply command, a history command gets no validate() call here, so its three ids are
  // checked before they are compared or hashed.
  if (!model::id(command.command_id) || !model::id(command.document_id) ||
      !model::id(command.target_id))
    return fail("Invalid transaction identity");
  const bool redo = command.direction == model::HistoryDirection::redo;
  const ReceiptAction expected =
      redo ? ReceiptAction{actions::Redo{command.base_revision, command.target_id}}
           : ReceiptAction{actions::Undo{command.base_revision, command.target_id}};
  // Journal::travel records undo and redo under the person actor, so a receipt with another actor
  // can't answer a history command.
  if (!valid_for_archive(r) || r.document_id != command.document_id ||
      r.command_id != command.command_id || !(r.actor == model::Actor{model::actors::Person{}}) ||
      !(r.action == expected))
    return fail(kNotThisRequest);
  // Built by the same function that Journal::travel uses when it records the receipt. A change to
  // what is hashed there would make receipts archived earlier fail here.
  const std::string digest = VOK_TRY(history_request_digest(
      redo, command.command_id, command.target_id, command.document_id, command.base_revision));
  if (digest != r.request_digest) return fail(kNotThisRequest);
  return {};
}

Result<std::optional<Receipt>> receipt_for_apply(const ArchiveJournalV2& j,
                                                 const model::Command& command,
                                                 const model::Actor& actor,
                                                 const ReceiptLookup& lookup) {
  // The command is validated before its id is used for a lookup. An empty result then means that
  // neither the archive nor the journal knows this command id.
  VOK_TRY(command.validate());
  if (command.document_id != j.document.document_id || !model::valid_actor(actor))
    return fail("Invalid receipt request");
  return resolve(j, command.command_id, lookup,
                 [&](const Receipt& r) { return verify_archived_apply(r, command, actor); });
}

Result<std::optional<Receipt>> receipt_for_history(const ArchiveJournalV2& j,
                                                   const model::HistoryCommand& command,
                                                   const ReceiptLookup& lookup) {
  if (!history_ids(j, command)) return fail("Invalid receipt request");
  return resolve(j, command.command_id, lookup,
                 [&](const Receipt& r) { return verify_archived_history(r, command); });
}

// With no proved journal to lean on, each retained receipt is looked up in the archive.
Status verify_hot_receipts(const ArchiveJournalV2& j, const ReceiptLookup& lookup) {
  return verify_hot_receipts(j, lookup, nullptr);
}

// `proved` is a journal whose retained receipts the caller has already checked against this
// archive. Receipts it shares with `j` are compared in memory, which saves a lookup for each;
// `except` names one key that is looked up all the same.
Status verify_hot_receipts(const ArchiveJournalV2& j, const ReceiptLookup& lookup,
                           const ArchiveJournalV2* proved, std::string_view except) {
  constexpr std::string_view kDisagrees = "Retained receipt disagrees with the archive";
  // This compares addresses, not contents: it is the very journal already proved, and no key was
  // singled out for another lookup.
  if (proved == &j && except.empty()) return {};
  for (const auto& [key, hot] : j.hot_receipts) {
    if (proved && key != except)
      if (const auto held = proved->hot_receipts.find(key); held != proved->hot_receipts.end()) {
        // The same key with different contents is refused without asking the archive, since the
        // proved copy already agreed with it.
        if (!(held->second == hot)) return fail(kDisagrees);
        continue;
      }
    const std::optional<Receipt> archived = VOK_TRY(lookup(key));
    if (!archived || !(*archived == hot)) return fail(kDisagrees);
  }
  return {};
}

// Validates the journal by itself first, then holds its retained receipts against the archive.
Status verify_committed_receipts(const ArchiveJournalV2& j, const ReceiptLookup& lookup) {
  VOK_TRY(j.validate());
  return verify_hot_receipts(j, lookup);
}

namespace {

// Shared body of the two entry points below. `proved` skips the journal's own validation and
// `hot_proved` skips the comparison of its receipts; the request's receipt and the restored
// identities are checked in either case.
Result<V2JournalTransition> travel_with_archive(const ArchiveJournalV2& j,
                                                const model::HistoryCommand& command,
                                                const ReceiptLookup& receipts,
                                                const IdentityLookup& identities, bool proved,
                                                bool hot_proved) {
  if (!proved) VOK_TRY(j.validate());
  if (!hot_proved) VOK_TRY(verify_hot_receipts(j, receipts));
  if (!history_ids(j, command)) return fail("Invalid receipt request");
  auto existing = VOK_TRY(resolve(j, command.command_id, receipts, [&](const Receipt& r) {
    return verify_archived_history(r, command);
  }));
  // A repeated request gets its stored receipt back and no new journal, so the change isn't made
  // twice.
  if (existing) return V2JournalTransition{std::move(*existing)};
  const Journal working = VOK_TRY(j.working_journal());
  auto [changed, receipt] =
      VOK_TRY(working.travel(command.command_id, command.target_id, command.base_revision,
                             command.direction == model::HistoryDirection::redo));
  // Nodes are also named by instance overrides and detachments, so the two designs are compared by
  // the ids they refer to and not only by the nodes they hold.
  const auto before = VOK_TRY(referenced_node_ids(j.document));
  const auto after = VOK_TRY(referenced_node_ids(changed.document));
  std::set<std::string, std::less<>> restored;
  for (const auto& id : after)
    if (!before.contains(id)) restored.insert(id);
  // Catches a node that returns while its id was still mentioned. If a detachment names `n` after
  // `n` was removed, `before` contains `n` and the loop above skips it, yet the node itself is
  // restored.
  for (const auto& [id, _] : changed.document.nodes)
    if (!j.document.nodes.contains(id)) restored.insert(id);
  for (const auto& id : restored)
    if (!VOK_TRY(identities(IdentityKind::node, id)))
      return fail("Restored object identity is missing from the archive");
  // Looks up only keys that the travelled design has and the current one lacks. Undo and redo
  // bring back identities used before, so one the archive doesn't know is refused.
  const auto check_kind = [&](IdentityKind kind, const auto& now, const auto& was) -> Status {
    for (const auto& [id, _] : now)
      if (!was.contains(id) && !VOK_TRY(identities(kind, id)))
        return fail("Restored identity is missing from the archive");
    return {};
  };
  VOK_TRY(check_kind(IdentityKind::component, changed.document.component_defs,
                     j.document.component_defs));
  VOK_TRY(check_kind(IdentityKind::page, changed.document.pages, j.document.pages));
  VOK_TRY(check_kind(IdentityKind::style, changed.document.styles, j.document.styles));
  VOK_TRY(check_kind(IdentityKind::asset, changed.document.assets, j.document.assets));
  // Proved above, or by the caller.
  ArchiveJournalV2 next = VOK_TRY(j.after_proved_transition(std::move(changed)));
  return V2JournalTransition{V2Transition{std::move(receipt), std::move(next), {}}};
}

}  // namespace

Result<V2JournalTransition> history_with_archive(const ArchiveJournalV2& j,
                                                 const model::HistoryCommand& command,
                                                 const ReceiptLookup& receipts,
                                                 const IdentityLookup& identities) {
  return travel_with_archive(j, command, receipts, identities, false, false);
}

// For a caller that has validated `j` itself. It passes `hot_proved` as true only when the
// retained receipts were compared with the archive too.
Result<V2JournalTransition> history_with_archive_of_proved(const ArchiveJournalV2& j,
                                                           const model::HistoryCommand& command,
                                                           const ReceiptLookup& receipts,
                                                           const IdentityLookup& identities,
                                                           bool hot_proved) {
  return travel_with_archive(j, command, receipts, identities, true, hot_proved);
}

}  // namespace vok_design::history
