// Applying one transition to a point design's journal, with the archive's receipts and
// identity claims guarding the design's whole history.
#include "point_guard.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/history/archive_receipts.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/guarded_project.hpp"

namespace vok_design::project {

namespace {

namespace tr = transitions;

// The archive reads of one transition: receipts and identity claims of the design.
class TransitionReads : public point::ReceiptReads {
 public:
  using ReceiptReads::ReceiptReads;

  Result<std::optional<history::Receipt>> lookup(std::string_view command_id) {
    return receipt(command_id);
  }

  Result<bool> claimed(history::IdentityKind kind, std::string_view id) {
    // The cast relies on Namespace listing the identity kinds in the same order, shifted by one: a
    // kind with value 0 is looked up in the namespace with value 1. Reordering either enum would
    // send lookups to the wrong namespace.
    const auto v =
        VOK_TRY(value(static_cast<auth_map::Namespace>(static_cast<std::uint8_t>(kind) + 1), id));
    if (!v) return false;
    // A malformed claim is an error and not "unclaimed", since the caller would otherwise take the
    // id for a free one.
    if (!auth_map::valid_address(*v)) return fail("Invalid archived identity claim");
    return true;
  }
};

// Adds `id` to `set` when the archive holds its claim.
Status restore(TransitionReads& reads, history::IdentityKind kind, const std::string& id,
               history::IdSet& set) {
  if (VOK_TRY(reads.claimed(kind, id))) set.ids.insert(id);
  return {};
}

// `proved`: the journal passed `validate` before (its caller proved it).
Result<V2JournalTransition> archived_apply(TransitionReads& reads,
                                           const history::ArchiveJournalV2& j, const tr::Apply& a,
                                           bool proved) {
  // Skipping the validation is allowed only because `proved` vouches for it; the later
  // `after_proved_transition` relies on one of the two.
  if (!proved) VOK_TRY(j.validate());
  const history::ReceiptLookup lookup = [&](std::string_view id) { return reads.lookup(id); };
  VOK_TRY(history::verify_hot_receipts(j, lookup));
  VOK_TRY(a.command.validate());
  if (!model::valid_actor(a.actor)) return fail("Invalid receipt request");
  const auto archived = VOK_TRY(reads.lookup(a.command.command_id));
  const auto hot = j.hot_receipts.find(a.command.command_id);
  // A receipt kept in the journal must also be in the archive, and be equal. The reverse is fine:
  // a receipt found only in the archive belongs to a command whose hot receipt the journal does
  // not hold, and it is replayed below.
  if (hot != j.hot_receipts.end() && (!archived || !(*archived == hot->second)))
    return fail("Retained receipt disagrees with the archive");
  if (archived) {
    // A receipt's revision lies after the initial revision and not after the current one. With
    // initial revision 3 and current revision 7, revisions 4 to 7 pass, while 3 and 8 fail.
    if (archived->command_id != a.command.command_id ||
        archived->document_id != j.document.document_id ||
        archived->revision <= j.initial_revision || archived->revision > j.document.revision)
      return fail("Archived receipt does not match this design");
    // The archived receipt is checked against the command and the actor before it is replayed; a
    // replay returns the old receipt and changes no journal.
    VOK_TRY(history::verify_archived_apply(*archived, a.command, a.actor));
    return V2Replayed{*archived};
  }
  // Measured by the working journal's apply below.
  model::Document candidate = VOK_TRY(model::apply_unmeasured(j.document, a.command));
  // Node ids that the candidate references and the old document did not are looked up in the
  // archive. Those with a claim join the working set, because otherwise an id used earlier in the
  // design's history could look new to the steps below.
  const auto before = VOK_TRY(history::referenced_node_ids(j.document));
  const auto after = VOK_TRY(history::referenced_node_ids(candidate));
  history::Journal working = VOK_TRY(j.working_journal());
  for (const auto& id : after)
    if (!before.contains(id))
      VOK_TRY(restore(reads, history::IdentityKind::node, id, working.used_node_ids));
  // The operations are searched as well, since they name ids the comparison above cannot show:
  // pages, components, styles and assets, and nodes that are not referenced in the candidate.
  for (const auto& op : a.command.operations) {
    using K = history::IdentityKind;
    const Status restored = std::visit(
        [&](const auto& o) -> Status {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, model::operations::InsertNode>)
            return restore(reads, K::node, o.id, working.used_node_ids);
          if constexpr (std::is_same_v<T, model::operations::AttachDetachment>) {
            for (const auto& [id, node] : o.nodes)
              VOK_TRY(restore(reads, K::node, id, working.used_node_ids));
            return {};
          }
          if constexpr (std::is_same_v<T, model::operations::SetPage>)
            return restore(reads, K::page, o.id, working.used_page_ids);
          if constexpr (std::is_same_v<T, model::operations::SetComponent>)
            return restore(reads, K::component, o.id, working.used_component_ids);
          if constexpr (std::is_same_v<T, model::operations::SetStyle>)
            return restore(reads, K::style, o.id, working.used_style_ids);
          if constexpr (std::is_same_v<T, model::operations::SetAsset>)
            return restore(reads, K::asset, o.id, working.used_asset_ids);
          return {};
        },
        op.value);
    VOK_TRY(restored);
  }
  // The identities before the change, which the new journal's are weighed against; the rest
  // of the working journal goes into the new one.
  history::Journal was;
  // The copy is taken after the archived ids were restored and before `working` is moved from.
  // Taken earlier, it would lack those ids, and ids claimed long ago could come out as new claims.
  // Only the document id, the revision and the used ids are filled; the rest stays at its
  // defaults.
  was.document.document_id = working.document.document_id;
  was.document.revision = working.document.revision;
  was.used_node_ids = working.used_node_ids;
  was.used_component_ids = working.used_component_ids;
  was.used_page_ids = working.used_page_ids;
  was.used_style_ids = working.used_style_ids;
  was.used_asset_ids = working.used_asset_ids;
  std::string canonical;
  auto [next, receipt] = VOK_TRY(
      std::move(working).apply_applied(a.command, a.actor, std::move(candidate), &canonical));
  const auto claims = VOK_TRY(next.identity_claims_since(was));
  if (claims.size() > archive::kMostClaims) return fail("Too many identity claims in one change");
  // Proved above, or by the caller.
  auto journal = VOK_TRY(j.after_proved_transition(std::move(next)));
  return V2Applied{std::move(receipt), V2Journal{std::move(journal)},
                   history::ClaimSet(claims.begin(), claims.end()), std::move(canonical)};
}

// A Travel transition goes through the archive-aware history code, which gets the lookups as
// callbacks. `proved` selects the variant for a journal already validated. Unlike an apply, the
// result is given no canonical text.
Result<V2JournalTransition> archived_history(TransitionReads& reads,
                                             const history::ArchiveJournalV2& j,
                                             const tr::Travel& t, bool proved) {
  const history::ReceiptLookup receipts = [&](std::string_view id) { return reads.lookup(id); };
  const history::IdentityLookup identities = [&](history::IdentityKind kind, std::string_view id) {
    return reads.claimed(kind, id);
  };
  auto outcome =
      VOK_TRY(proved ? history::history_with_archive_of_proved(j, t.command, receipts, identities)
                     : history::history_with_archive(j, t.command, receipts, identities));
  if (auto* replayed = std::get_if<history::Receipt>(&outcome)) return V2Replayed{*replayed};
  auto& applied = std::get<history::V2Transition>(outcome);
  return V2Applied{std::move(applied.receipt), V2Journal{std::move(applied.journal)},
                   history::ClaimSet(applied.claims.begin(), applied.claims.end())};
}

// Checks that the transition and the journal name the same design, then chooses by journal form:
// an archived journal goes to one of the two functions above, a legacy one is handled here. Both
// need the anchor's archive root.
Result<V2JournalTransition> transition_of(const core_source::CoreSource& source,
                                          std::string_view project, const DocumentAnchor& anchor,
                                          const V2Journal& journal, const V2Transition& transition,
                                          bool proved) {
  const std::string& design = std::visit(
      [](const auto& t) -> const std::string& { return t.command.document_id; }, transition.value);
  const model::Document& current =
      std::visit([](const auto& j) -> const model::Document& { return j.document; }, journal.value);
  if (design != current.document_id) return fail("Transition belongs to another design");
  if (!anchor.archive) return fail("Design archive is missing");
  const auth_map::NodeReader read = load_v2_journal(source, project);

  if (const auto* archived = std::get_if<history::ArchiveJournalV2>(&journal.value)) {
    const auth_map::KnownNodes known = VOK_TRY(source.archive().known_nodes(project));
    TransitionReads reads(read, std::string(project), design, anchor.archive->root, known);
    if (const auto* a = std::get_if<tr::Apply>(&transition.value))
      return archived_apply(reads, *archived, *a, proved);
    return archived_history(reads, *archived, std::get<tr::Travel>(transition.value), proved);
  }

  const auto& legacy = std::get<history::Journal>(journal.value);
  // For a legacy journal the receipt is sought in the journal and in the archive, and the two must
  // agree. Missing in both, the command is new and is applied; equal in both, it is replayed;
  // present in only one or different, it fails.
  const auto held = VOK_TRY(transition.previous(legacy));
  const std::string command_id =
      std::visit([](const auto& t) { return t.command.command_id; }, transition.value);
  const auth_map::StagedMap view;
  const auto value = VOK_TRY(view.get(
      anchor.archive->root,
      auth_map::Key{std::string(project), design, auth_map::Namespace::receipt, command_id}, read));
  const auto archived = VOK_TRY(archive::parse_receipt(value, design, command_id));
  if (!held && !archived) {
    std::string canonical;
    auto [next, receipt] = VOK_TRY(transition.apply(legacy, &canonical));
    const auto claims = VOK_TRY(next.identity_claims_since(legacy));
    history::ClaimSet set(claims.begin(), claims.end());
    // Here the claims are checked against the archive after the apply, whereas the archived path
    // restores the archived ids before it.
    VOK_TRY(verify_v2_new_claims(source, project, design, anchor, set));
    return V2Applied{std::move(receipt), V2Journal{std::move(next)}, std::move(set),
                     std::move(canonical)};
  }
  if (held && archived && *held == *archived) {
    VOK_TRY(transition.verify_receipt(*held));
    return V2Replayed{*held};
  }
  return fail("Archived receipt disagrees with the journal");
}

}  // namespace

// Passes `proved` as false, so an archived journal is validated on the way and the caller need not
// have done it.
Result<V2JournalTransition> apply_v2_transition(const core_source::CoreSource& source,
                                                std::string_view project,
                                                const DocumentAnchor& anchor,
                                                const V2Journal& journal,
                                                const V2Transition& transition) {
  return transition_of(source, project, anchor, journal, transition, false);
}

// Passes `proved` as true: the caller must have validated the journal, since `archived_apply` then
// skips `validate`.
Result<V2JournalTransition> point::apply_loaded_transition(const core_source::CoreSource& source,
                                                           std::string_view project,
                                                           const DocumentAnchor& anchor,
                                                           const V2Journal& journal,
                                                           const V2Transition& transition) {
  return transition_of(source, project, anchor, journal, transition, true);
}

}  // namespace vok_design::project
