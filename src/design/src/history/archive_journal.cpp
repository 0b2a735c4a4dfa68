// The archived journal: its record, its proof, and the passage through a working journal.
#include "vok_design/history/archive_journal.hpp"

#include "model/read_forms.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/model/unique_json.hpp"

namespace vok_design::history {

namespace json = vok_core::json;
using model::Document;

namespace {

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

std::uint64_t action_base(const ReceiptAction& a) {
  return std::visit([](const auto& v) { return v.base_revision; }, a.value);
}

bool empty_design(const Document& d) {
  return d.revision == 0 && d.page_ids.empty() && d.pages.empty() && d.nodes.empty() &&
         d.component_defs.empty() && d.styles.empty() && d.assets.empty() &&
         d.interaction_links.empty() && d.detachments.empty();
}

}  // namespace

bool valid_action(const ReceiptAction& a) {
  if (const auto* apply = std::get_if<actions::Apply>(&a.value))
    return apply->operation_count >= 1 && apply->operation_count <= 1'000;
  if (const auto* undo = std::get_if<actions::Undo>(&a.value)) return model::id(undo->target_id);
  return model::id(std::get<actions::Redo>(a.value).target_id);
}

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
  j.initial_document_digest = VOK_TRY(document_digest(document, kRequestBound));
  j.document = std::move(document);
  return j;
}

Result<ArchiveJournalV2> ArchiveJournalV2::from_bytes(std::string_view bytes) {
  if (bytes.size() > kHistoryBound) return fail("Design history exceeds its storage limit");
  const json::Doc doc = VOK_TRY(model::unique_json(bytes));
  auto read = model::read_parsed<ArchiveJournalV2>(doc);
  if (!read) return fail("Invalid archived design history: " + read.error().message());
  VOK_TRY(read->validate());
  return std::move(*read);
}

Status ArchiveJournalV2::validate() const {
  VOK_TRY(document.validate());
  const std::string digest = VOK_TRY(document_digest(document, kRequestBound));
  if (version != 2 || initial_revision != 0 || !model::hex_digest(initial_document_digest) ||
      undo.size() + redo.size() > kMostHistory || hot_receipts.size() > kMostHotReceipts ||
      committed_receipts != document.revision)
    return fail("Invalid archived design history");
  std::set<std::uint64_t> revisions;
  for (const auto& [key, r] : hot_receipts) {
    const std::uint64_t base = action_base(r.action);
    if (key != r.command_id || !model::id(key) || r.document_id != document.document_id ||
        r.revision < 1 || r.revision > document.revision || !revisions.insert(r.revision).second ||
        !valid_for_archive(r) || base == UINT64_MAX || base + 1 != r.revision)
      return fail("Invalid retained design receipt");
  }
  std::set<std::string_view> met;
  const auto replay = [&](const std::vector<HistoryEntry>& stack, Direction d,
                          std::string_view refusal) -> Status {
    Document work = document;
    for (auto e = stack.rbegin(); e != stack.rend(); ++e) {
      const auto receipt = hot_receipts.find(e->transaction_id);
      if (!met.insert(e->transaction_id).second || !model::id(e->transaction_id) ||
          receipt == hot_receipts.end() ||
          !std::holds_alternative<actions::Apply>(receipt->second.action.value))
        return fail(refusal);
      VOK_TRY(history::apply_in_place(e->delta, work, d));
    }
    return {};
  };
  VOK_TRY(replay(undo, Direction::backwards, "Invalid undo identity"));
  VOK_TRY(replay(redo, Direction::forwards, "Invalid redo identity"));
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
  if (initial_document_digest != digest) return fail("Invalid initial design history");
  return {};
}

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
  std::set<std::string, std::less<>> keep;
  for (const auto* stack : {&working.undo, &working.redo})
    for (const HistoryEntry& e : *stack) keep.insert(e.transaction_id);
  const auto latest =
      std::find_if(working.receipts.begin(), working.receipts.end(),
                   [&](const auto& e) { return e.second.revision == working.document.revision; });
  if (latest == working.receipts.end()) return fail("Missing latest receipt");
  keep.insert(latest->first);
  if (committed_receipts == UINT64_MAX) return fail("Design revision is exhausted");
  ArchiveJournalV2 next;
  next.document = std::move(working.document);
  next.undo = std::move(working.undo);
  next.redo = std::move(working.redo);
  next.initial_revision = initial_revision;
  next.initial_document_digest = initial_document_digest;
  next.committed_receipts = committed_receipts + 1;
  for (auto& [key, receipt] : working.receipts)
    if (keep.contains(key)) next.hot_receipts.emplace(key, std::move(receipt));
  VOK_TRY(next.validate());
  return next;
}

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
  if (initial_revision != d.revision) return false;
  return VOK_TRY(document_digest(d, kRequestBound)) == initial_document_digest;
}

}  // namespace vok_design::history
