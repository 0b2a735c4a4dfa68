// Bounded reads of scoped records: one record, or the next record of a kind in a scope in
// id order. The stored texts are compared with the caller's limits inside SQLite, so an
// oversized record is never copied out; it is an error (RecordTooLarge), never skipped.
#include "vok_store/guarded/scoped_reads.hpp"
#include "vok_store/guarded/guarded_records.hpp"

#include "connection.hpp"
#include "guarded/record_guard_schema.hpp"
#include "row.hpp"
#include "store_access.hpp"

namespace vok_store {

StoreResult<std::optional<std::string>> record_text_in_scope(const Store& store,
                                                             std::string_view kind,
                                                             std::string_view id,
                                                             std::string_view scope,
                                                             std::uint64_t json_limit) {
  // `held` is declared before `st`, so the statement is destroyed first, while the lock is still
  // held.
  auto held = StoreAccess::connection(store).lock();
  // Three outcomes: no row when the record is absent or in another scope, NULL when its JSON is
  // too long, otherwise the text. The limit is inclusive and counts bytes: with limit 10, a text
  // of 10 bytes is returned and one of 11 gives NULL.
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT CASE WHEN octet_length(json) <= ?4 THEN json ELSE NULL END "
                            "FROM records WHERE kind=?1 AND id=?2 AND scope=?3"));
  st.bind(1, kind).bind(2, id).bind(3, scope).bind(4, sql_limit(json_limit));
  const bool row = VOK_TRY(st.step());
  if (!row) return std::optional<std::string>();
  if (st.is_null(0)) return std::unexpected(StoreError(StoreError::RecordTooLarge{}));
  return std::optional<std::string>(std::string(st.text(0)));
}

StoreResult<std::optional<Value>> GuardedRecords::get_in_scope_bounded(
    std::string_view kind, std::string_view id, std::string_view scope,
    std::uint64_t json_limit) const {
  // The helper has released the connection by the time it returns, so decoding does not hold up
  // other users of it.
  const auto text = VOK_TRY(record_text_in_scope(*store_, kind, id, scope, json_limit));
  if (!text) return std::optional<Value>();
  return std::optional<Value>(VOK_TRY(decode<Value>(*text)));
}

// `after` is exclusive, so passing back the id just returned walks the scope: with ids a, b and c,
// no `after` gives a, after a comes b, and after c there is none.
StoreResult<std::optional<std::pair<std::string, Value>>> GuardedRecords::next_in_scope_bounded(
    std::string_view kind, std::string_view scope, std::optional<std::string_view> after,
    std::uint64_t id_limit, std::uint64_t json_limit) const {
  using Next = std::optional<std::pair<std::string, Value>>;
  std::string id;
  std::string text;
  {
    auto held = StoreAccess::connection(*store_).lock();
    // Both texts number their parameters alike, so the binds below are shared and ?3 is bound only
    // when `after` is given. INDEXED BY makes SQLite refuse the statement if records_by_scope_id
    // is missing or cannot be used, instead of falling back to a scan.
    auto st = VOK_TRY(prepare(
        held.db(), after ? "SELECT CASE WHEN octet_length(id) <= ?4 THEN id ELSE NULL END, "
                           "CASE WHEN octet_length(json) <= ?5 THEN json ELSE NULL END FROM "
                           "records INDEXED BY records_by_scope_id WHERE kind=?1 AND scope=?2 "
                           "AND id>?3 ORDER BY id LIMIT 1"
                         : "SELECT CASE WHEN octet_length(id) <= ?4 THEN id ELSE NULL END, "
                           "CASE WHEN octet_length(json) <= ?5 THEN json ELSE NULL END FROM "
                           "records INDEXED BY records_by_scope_id WHERE kind=?1 AND scope=?2 "
                           "ORDER BY id LIMIT 1"));
    st.bind(1, kind).bind(2, scope).bind(4, sql_limit(id_limit)).bind(5, sql_limit(json_limit));
    if (after) st.bind(3, *after);
    const bool row = VOK_TRY(st.step());
    if (!row) return Next();
    if (st.is_null(0) || st.is_null(1))
      return std::unexpected(StoreError(StoreError::RecordTooLarge{}));
    // Copied while the row is current, because SQLite's column text does not outlive the
    // statement.
    id.assign(st.text(0));
    text.assign(st.text(1));
  }
  // Decoded after the connection lock is released.
  Value value = VOK_TRY(decode<Value>(text));
  return Next(std::in_place, std::move(id), std::move(value));
}

}  // namespace vok_store
