// Research state (one per project and conversation, replaced whole) and evidence cards (one
// per invocation, found again by call digest). Both are scrubbed of credentials before they
// are stored: a card's summary, identifiers and digest quote what a tool printed and the
// call's input.
//
// A card's `call_digest` column is its lookup key. A digest that holds a credential is kept
// there as "blake3:" and the hash of the whole digest instead, so that the column holds no
// secret while two calls that differ only in their credentials still find different cards
// (scrubbed, both would read "[redacted]" and one would answer for the other).
#include "vok_store/research_records.hpp"

#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"

#include "connection.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "store_access.hpp"
#include "vok_store/scrub.hpp"

namespace vok_store {

using vok_core::research::EvidenceCard;
using vok_core::research::ResearchState;

StoreResult<std::optional<ResearchState>> ResearchRecords::get_state(
    std::string_view project_id, std::string_view session_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(
      prepare(held.db(), "SELECT json FROM research_state WHERE project_id=?1 AND session_id=?2"));
  st.bind(1, project_id).bind(2, session_id);
  return one<ResearchState>(st);
}

StoreResult<void> ResearchRecords::put_state(std::string_view project_id,
                                             std::string_view session_id,
                                             const ResearchState& state) const {
  auto value = VOK_TRY(vok_core::json::to_value(state));
  scrub::scrub_all(value);
  const std::string json = VOK_TRY(encode(value));
  auto held = StoreAccess::connection(*store_).lock();
  const std::string now = VOK_TRY(StoreAccess::now_text(*store_));
  auto st = VOK_TRY(prepare(held.db(),
                            "INSERT OR REPLACE INTO research_state(project_id, "
                            "session_id, updated_at, json) VALUES(?1, ?2, ?3, ?4)"));
  st.bind(1, project_id).bind(2, session_id).bind(3, now).bind(4, json);
  return run(st);
}

StoreResult<std::optional<EvidenceCard>> ResearchRecords::get_card(
    std::string_view project_id, std::string_view invocation_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(
      held.db(), "SELECT json FROM evidence_cards WHERE project_id=?1 AND invocation_id=?2"));
  st.bind(1, project_id).bind(2, invocation_id);
  return one<EvidenceCard>(st);
}

namespace {

std::string digest_key(std::string_view digest) {
  if (scrub::scrub(digest) == digest) return std::string(digest);
  return "blake3:" + vok_core::hash::blake3_hex(digest);
}

StoreResult<void> write_card(sqlite::Database& db, std::string_view project_id,
                             const EvidenceCard& card) {
  const std::string created = VOK_TRY(row_time(card.created_at));
  auto value = VOK_TRY(vok_core::json::to_value(card));
  scrub::scrub_all(value);
  const std::string json = VOK_TRY(encode(value));
  // The stored lengths are those of the texts as the card came, like the other text counts.
  std::int64_t text_len = static_cast<std::int64_t>(card.summary.size());
  for (const auto& id : card.identifiers) text_len += static_cast<std::int64_t>(id.size());
  auto st = VOK_TRY(prepare(db,
                            "INSERT OR REPLACE INTO evidence_cards(project_id, invocation_id, "
                            "action, call_digest, created_at, json, text_len) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  st.bind(1, project_id)
      .bind(2, card.invocation.str())
      .bind(3, card.action)
      .bind(4, digest_key(card.call_digest))
      .bind(5, created)
      .bind(6, json)
      .bind(7, text_len);
  return run(st);
}

}  // namespace

StoreResult<void> ResearchRecords::put_card(std::string_view project_id,
                                            const EvidenceCard& card) const {
  auto held = StoreAccess::connection(*store_).lock();
  return write_card(held.db(), project_id, card);
}

// One commit for the cards of a whole batch of calls rather than one each.
StoreResult<void> ResearchRecords::put_cards(std::string_view project_id,
                                             std::span<const EvidenceCard> cards) const {
  if (cards.empty()) return {};
  auto held = StoreAccess::connection(*store_).lock();
  return immediate(held.db(), [&]() -> StoreResult<void> {
    for (const auto& card : cards) VOK_TRY(write_card(held.db(), project_id, card));
    return {};
  });
}

StoreResult<std::optional<EvidenceCard>> ResearchRecords::find_card_by_digest(
    std::string_view project_id, std::string_view call_digest) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json FROM evidence_cards WHERE project_id=?1 AND "
                            "call_digest=?2 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  st.bind(1, project_id).bind(2, digest_key(call_digest));
  return one<EvidenceCard>(st);
}

StoreResult<std::vector<EvidenceCard>> ResearchRecords::list_cards(
    std::string_view project_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(
      held.db(),
      "SELECT json, invocation_id FROM evidence_cards WHERE project_id=?1 ORDER BY created_at "
      "ASC, rowid ASC"));
  st.bind(1, project_id);
  return readable<EvidenceCard>(
      st, [](std::string_view id) { return "the evidence card of the call " + std::string(id); });
}

}  // namespace vok_store
