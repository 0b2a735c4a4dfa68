// The archived journal: its record, its proof, and the passage through a working journal.
#include "vok_design/history/archive_journal.hpp"

#include <algorithm>
#include <optional>

#include "model/read_forms.hpp"
#include "vok_design/history/delta.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::history {

namespace json = vok_core::json;
using model::Document;

namespace {

// Journals made by next_after keep a receipt for each undo and redo entry, plus the latest one,
// which may be an undo or redo and so belong to no entry; check refuses a journal with more than
// this.
constexpr std::size_t kMostHotReceipts = 129;

constexpr auto kArchiveTable = json::record<ArchiveJournalV2>(
    "struct ArchiveJournalV2", model::detail::kClosed,
    json::field("version", &ArchiveJournalV2::version).with_codec<model::detail::U8>(),
    json::field("document", &ArchiveJournalV2::document),
    json::field("initial_revision", &ArchiveJournalV2::initial_revision),
    json::field("initial_document_digest", &ArchiveJournalV2::initial_document_digest),
    json::field("committed_receipts", &ArchiveJournalV2::committed_receipts),
    json::field("undo", &ArchiveJournalV2::undo), json::field("redo", &ArchiveJournalV2::redo),
    json::field("hot_receipts", &ArchiveJournalV2::hot_receipts));

// The visit needs a base_revision in every alternative of the action, so a new kind of action must
// carry one too.
std::uint64_t action_base(const ReceiptAction& a) {
  return std::visit([](const auto& v) { return v.base_revision; }, a.value);
}

// Revision 0 alone is not enough: a document that already holds a page or a style is refused as
// the start of a history.
bool empty_design(const Document& d) {
  return d.revision == 0 && d.page_ids.empty() && d.pages.empty() && d.nodes.empty() &&
         d.component_defs.empty() && d.styles.empty() && d.assets.empty() &&
         d.interaction_links.empty() && d.detachments.empty();
}

}  // namespace

// An Apply must count 1 to 1,000 operations, so 0 and 1,001 are both refused; an Undo or Redo is
// judged only by the form of its target id, not by whether that target exists.
bool valid_action(const ReceiptAction& a) {
  if (const auto* apply = std::get_if<actions::Apply>(&a.value))
    return apply->operation_count >= 1 && apply->operation_count <= 1'000;
  if (const auto* undo = std::get_if<actions::Undo>(&a.value)) return model::id(undo->target_id);
  return model::id(std::get<actions::Redo>(a.value).target_id);
}

// Looks at the receipt by itself; check ties it to the document and to the other receipts. A
// receipt whose action has base 6 must carry revision 7, and the largest base is refused because
// adding one would wrap to 0.
bool valid_for_archive(const Receipt& r) {
  const std::uint64_t base = action_base(r.action);
  return model::id(r.command_id) && model::id(r.document_id) && r.revision != 0 &&
         model::hex_digest(r.request_digest) && model::hex_digest(r.document_digest) &&
         model::hex_digest(r.history_digest) && model::valid_actor(r.actor) &&
         valid_action(r.action) && base != UINT64_MAX && r.revision == base + 1;
}

VOK_JSON_CODEC_FROM(ArchiveJournalV2, kArchiveTable)

Result<ArchiveJournalV2> ArchiveJournalV2::new_empty(Document document) {
  VOK_TRY(document.validate());
  if (!empty_design(document)) return fail("Archived design must start empty");
  ArchiveJournalV2 j;
  // The digest is taken before the document is moved into the journal, since the moved-from
  // document could no longer be digested.
  j.initial_document_digest = VOK_TRY(document_digest(document, kRequestBound));
  j.document = std::move(document);
  return j;
}

Result<ArchiveJournalV2> ArchiveJournalV2::from_bytes(std::string_view bytes) {
  // The size is tested before parsing, so oversized input costs no parse. What is read then goes
  // through the full validate, with every entry of both stacks replayed.
  if (bytes.size() > kHistoryBound) return fail("Design history exceeds its storage limit");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto read = model::read_parsed<ArchiveJournalV2>(doc);
  if (!read) return fail("Invalid archived design history: " + read.error().message());
  VOK_TRY(read->validate());
  return std::move(*read);
}

namespace {

// How a journal made from a proved one by one change replays, taken from that journal's own
// replay: a stack whose first entry to replay is the change's own (`from_change`: applied for
// real, and its result is the proved journal's document, so the rest of the stack replays as
// the proved journal's did from there), or whose entries are the proved stack's after its first
// (`after_proved_first`: the proved stack's first replay step gives this journal's document).
enum class StackReplay : std::uint8_t { empty, from_change, after_proved_first };

// `moved` points into the proved journal's own stack, so a plan must not outlive that journal or a
// change to its stacks.
struct ReplayPlan {
  StackReplay undo = StackReplay::empty;
  StackReplay redo = StackReplay::empty;
  const HistoryEntry* moved = nullptr;  // after_proved_first: the proved stack's first entry
};

// Whether the entries of `now`, but for its last `skip_back`, are the entries of `was` that end
// `drop_back` entries before its end (its oldest ones may have been trimmed).
bool same_tail(const std::vector<HistoryEntry>& now, std::size_t skip_back,
               const std::vector<HistoryEntry>& was, std::size_t drop_back) {
  // With was = [a, b, c], now = [b, c, d], skip_back 1 and drop_back 0, n is 2 and w is 3, so b
  // and c are compared with was[1] and was[2]. When n is 0 there is nothing to compare and the
  // answer is true.
  if (now.size() < skip_back || was.size() < drop_back) return false;
  const std::size_t n = now.size() - skip_back;
  const std::size_t w = was.size() - drop_back;
  if (n > w) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(now[i] == was[w - n + i])) return false;
  return true;
}

// The plan of `next`, made from `proved` by the change its latest receipt records; none when
// its stacks are not that change's (then it is proved whole).
std::optional<ReplayPlan> plan_of(const ArchiveJournalV2& proved, const ArchiveJournalV2& next) {
  // The second condition also catches the wrap: at the largest revision the sum above would be 0
  // and could match a document at revision 0.
  if (next.document.revision != proved.document.revision + 1 ||
      proved.document.revision > UINT64_MAX - 4 - kMostHistory)
    return std::nullopt;
  const auto latest =
      std::find_if(next.hot_receipts.begin(), next.hot_receipts.end(),
                   [&](const auto& e) { return e.second.revision == next.document.revision; });
  if (latest == next.hot_receipts.end()) return std::nullopt;
  const ReceiptAction& action = latest->second.action;
  ReplayPlan plan;
  if (std::holds_alternative<actions::Apply>(action.value)) {
    // An Apply empties redo and puts its own entry, named by its command id, at the back of undo;
    // the entries before it must be those proved already.
    if (!next.redo.empty() || next.undo.empty() ||
        next.undo.back().transaction_id != latest->second.command_id ||
        !same_tail(next.undo, 1, proved.undo, 0))
      return std::nullopt;
    plan.undo = StackReplay::from_change;
    return plan;
  }
  const bool redo = std::holds_alternative<actions::Redo>(action.value);
  const std::string& target = redo ? std::get<actions::Redo>(action.value).target_id
                                   : std::get<actions::Undo>(action.value).target_id;
  // An undo takes the last entry of undo and puts it at the back of redo, and a redo does the
  // reverse. Undoing b turns undo [a, b] and redo [] into undo [a] and redo [b], so `from` is undo
  // and `to` is redo.
  const auto& from_was = redo ? proved.redo : proved.undo;
  const auto& from_now = redo ? next.redo : next.undo;
  const auto& to_was = redo ? proved.undo : proved.redo;
  const auto& to_now = redo ? next.undo : next.redo;
  // The moved entry is matched by its id alone here; check replays its delta from the receiving
  // stack before relying on the plan.
  if (from_was.empty() || from_was.back().transaction_id != target || to_now.empty() ||
      to_now.back().transaction_id != target || !same_tail(from_now, 0, from_was, 1) ||
      !same_tail(to_now, 1, to_was, 0))
    return std::nullopt;
  (redo ? plan.redo : plan.undo) =
      from_now.empty() ? StackReplay::empty : StackReplay::after_proved_first;
  (redo ? plan.undo : plan.redo) = StackReplay::from_change;
  plan.moved = &from_was.back();
  return plan;
}

// The document's digest as it would be at `revision`.
Result<std::string> digest_at(Document d, std::uint64_t revision) {
  // The document is taken by value, so setting the revision leaves the caller's replay untouched.
  // It lets a replayed document be compared with the proved one under the same revision number.
  d.revision = revision;
  return document_digest(d, kRequestBound);
}

}  // namespace

Status ArchiveJournalV2::validate() const {
  return check(nullptr);
}

// With a null `proved`, both stacks are replayed in full. Otherwise `proved` must already have
// passed this check, because its replay is relied on and not repeated; a plan that does not hold
// leads to the full check, not to a refusal.
Status ArchiveJournalV2::check(const ArchiveJournalV2* proved) const {
  VOK_TRY(document.validate());
  const std::string digest = VOK_TRY(document_digest(document, kRequestBound));
  // A history starts at revision 0 and each commit adds one receipt and one revision, so the count
  // of receipts ever committed equals the revision, even after old receipts are dropped.
  if (version != 2 || initial_revision != 0 || !model::hex_digest(initial_document_digest) ||
      undo.size() + redo.size() > kMostHistory || hot_receipts.size() > kMostHotReceipts ||
      committed_receipts != document.revision)
    return fail("Invalid archived design history");
  // Two receipts of one revision are refused, which makes the later search for the receipt of the
  // current revision find the only one.
  std::set<std::uint64_t> revisions;
  for (const auto& [key, r] : hot_receipts) {
    const std::uint64_t base = action_base(r.action);
    if (key != r.command_id || !model::id(key) || r.document_id != document.document_id ||
        r.revision < 1 || r.revision > document.revision || !revisions.insert(r.revision).second ||
        !valid_for_archive(r) || base == UINT64_MAX || base + 1 != r.revision)
      return fail("Invalid retained design receipt");
  }
  // A journal made from a proved one replays as that one did beyond the change's own entry;
  // each entry's identity is checked all the same, in replay order. Where the change's entry
  // does not lead back to the proved journal's document, the journal is proved whole.
  const std::optional<ReplayPlan> plan = proved ? plan_of(*proved, *this) : std::nullopt;
  std::optional<std::string> proved_digest;
  if (plan) {
    proved_digest = VOK_TRY(document_digest(proved->document, kRequestBound));
    if (plan->moved) {
      // The proved stack's first step, taken from the proved document, gives this document.
      const Direction d = plan->undo == StackReplay::after_proved_first ? Direction::backwards
                                                                        : Direction::forwards;
      const bool moved_back = plan->undo == StackReplay::after_proved_first ||
                              plan->redo == StackReplay::after_proved_first;
      if (moved_back) {
        // The step is made from the proved document, which stays as it is. A failed step or
        // another digest means the remaining entries cannot borrow the proved replay, so
        // everything is replayed.
        auto stepped = history::apply(plan->moved->delta, proved->document, d);
        if (!stepped || VOK_TRY(document_digest(*stepped, kRequestBound)) != digest)
          return check(nullptr);
      }
    }
  }
  // Shared by both replays, so a transaction id may appear once across undo and redo together, not
  // once in each.
  std::set<std::string_view> met;
  // Set when the change's entry does not lead back to the proved document. The replay then returns
  // success, and the caller must look at this flag before going on.
  bool whole = false;
  const auto replay = [&](const std::vector<HistoryEntry>& stack, Direction d, StackReplay how,
                          std::string_view refusal) -> Status {
    // Each stack is replayed from its own copy of the current document, so stepping back through
    // undo does not disturb the steps forward through redo.
    Document work = document;
    // The back of a stack is its most recent entry, so the deltas are applied from the back to the
    // front.
    for (auto e = stack.rbegin(); e != stack.rend(); ++e) {
      const auto receipt = hot_receipts.find(e->transaction_id);
      // An entry keeps the id of the Apply that made it, even after it moves between stacks, so
      // its receipt must be an Apply and never an Undo or Redo.
      if (!met.insert(e->transaction_id).second || !model::id(e->transaction_id) ||
          receipt == hot_receipts.end() ||
          !std::holds_alternative<actions::Apply>(receipt->second.action.value))
        return fail(refusal);
      if (plan && how == StackReplay::after_proved_first) continue;
      // If d was applied to undo [a, b, c], only d is stepped back and its result compared with
      // the proved document; c, b and a have just their ids and receipts checked.
      if (plan && how == StackReplay::from_change && e != stack.rbegin()) continue;
      VOK_TRY(history::apply_in_place(e->delta, work, d));
      if (plan && how == StackReplay::from_change &&
          VOK_TRY(digest_at(work, proved->document.revision)) != *proved_digest) {
        whole = true;
        return {};
      }
    }
    return {};
  };
  // Without a plan the `empty` passed here skips nothing, since each shortcut in the replay also
  // requires a plan.
  VOK_TRY(replay(undo, Direction::backwards, plan ? plan->undo : StackReplay::empty,
                 "Invalid undo identity"));
  // This repeats at most once: with no proved journal there is no plan, and only a plan can set
  // the flag.
  if (whole) return check(nullptr);
  VOK_TRY(replay(redo, Direction::forwards, plan ? plan->redo : StackReplay::empty,
                 "Invalid redo identity"));
  if (whole) return check(nullptr);
  // The latest receipt binds both the document and the two stacks by digest, so stacks that replay
  // without error are still refused when they are not the ones the receipt recorded.
  if (document.revision != 0) {
    const auto latest = std::find_if(hot_receipts.begin(), hot_receipts.end(), [&](const auto& e) {
      return e.second.revision == document.revision;
    });
    if (latest == hot_receipts.end()) return fail("Missing latest receipt");
    if (latest->second.document_digest != digest) return fail("Design changed outside VOK");
    if (VOK_TRY(history_digest(undo, redo)) != latest->second.history_digest)
      return fail("Design changed outside VOK");
    return {};
  }
  (void)VOK_TRY(new_empty(document));
  // At revision 0 no receipt can pass the range test above, and so no stack entry can either; what
  // remains is that the empty document is the one first recorded.
  if (initial_document_digest != digest) return fail("Invalid initial design history");
  return {};
}

// The used ids are rebuilt from the current document, and the receipts are just the retained ones.
// The committed count has no place in the working journal, so next_after takes it from this
// archive.
Result<Journal> ArchiveJournalV2::working_journal() const {
  Journal j;
  j.document = document;
  j.initial_revision = initial_revision;
  j.initial_document_digest = initial_document_digest;
  j.identity_registry_version = 1;
  j.used_node_ids.ids = VOK_TRY(referenced_node_ids(document));
  for (const auto& [k, _] : document.component_defs) j.used_component_ids.ids.insert(k);
  for (const auto& [k, _] : document.pages) j.used_page_ids.ids.insert(k);
  for (const auto& [k, _] : document.styles) j.used_style_ids.ids.insert(k);
  for (const auto& [k, _] : document.assets) j.used_asset_ids.ids.insert(k);
  j.undo = undo;
  j.redo = redo;
  j.receipts = hot_receipts;
  return j;
}

Result<ArchiveJournalV2> ArchiveJournalV2::after_transition(Journal working) const {
  return next_after(std::move(working), false);
}

// For callers that know this journal has already passed validate: the new one may then borrow its
// replay. Use after_transition when that is not known.
Result<ArchiveJournalV2> ArchiveJournalV2::after_proved_transition(Journal working) const {
  return next_after(std::move(working), true);
}

Result<ArchiveJournalV2> ArchiveJournalV2::next_after(Journal working, bool proved) const {
  std::set<std::string, std::less<>> keep;
  // The ids are gathered before the stacks are moved out below, and they decide which receipts
  // stay.
  for (const auto* stack : {&working.undo, &working.redo})
    for (const HistoryEntry& e : *stack) keep.insert(e.transaction_id);
  const auto latest =
      std::find_if(working.receipts.begin(), working.receipts.end(),
                   [&](const auto& e) { return e.second.revision == working.document.revision; });
  if (latest == working.receipts.end()) return fail("Missing latest receipt");
  // An undo or redo has a command id that no stack entry carries, so its receipt would be lost
  // without this.
  keep.insert(latest->first);
  if (committed_receipts == UINT64_MAX) return fail("Design revision is exhausted");
  ArchiveJournalV2 next;
  next.document = std::move(working.document);
  next.undo = std::move(working.undo);
  next.redo = std::move(working.redo);
  next.initial_revision = initial_revision;
  next.initial_document_digest = initial_document_digest;
  // Since check requires this count to equal the new revision, the working journal must have moved
  // by exactly one revision: from 7 only 8 is accepted.
  next.committed_receipts = committed_receipts + 1;
  for (auto& [key, receipt] : working.receipts)
    if (keep.contains(key)) next.hot_receipts.emplace(key, std::move(receipt));
  VOK_TRY(next.check(proved ? this : nullptr));
  return next;
}

// Claims cover what the current document holds; the undo and redo stacks are not consulted.
Result<ClaimSet> ArchiveJournalV2::active_claims() const {
  ClaimSet out;
  for (const auto& id : VOK_TRY(referenced_node_ids(document)))
    out.insert(IdentityClaim{IdentityKind::node, id});
  for (const auto& [k, _] : document.component_defs)
    out.insert(IdentityClaim{IdentityKind::component, k});
  for (const auto& [k, _] : document.pages) out.insert(IdentityClaim{IdentityKind::page, k});
  for (const auto& [k, _] : document.styles) out.insert(IdentityClaim{IdentityKind::style, k});
  for (const auto& [k, _] : document.assets) out.insert(IdentityClaim{IdentityKind::asset, k});
  return out;
}

Result<bool> ArchiveJournalV2::matches_initial(const Document& d) const {
  // Comparing revisions first spares the digest for any document that is not at the initial
  // revision.
  if (initial_revision != d.revision) return false;
  return VOK_TRY(document_digest(d, kRequestBound)) == initial_document_digest;
}

}  // namespace vok_design::history
