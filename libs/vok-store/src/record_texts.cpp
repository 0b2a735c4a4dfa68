// The stored JSON texts of typed records and events, read as the store keeps them: the same
// statements as the typed records' reads, with no decoding.
#include "vok_store/record_texts.hpp"

#include <algorithm>

#include "connection.hpp"
#include "row.hpp"
#include "store_access.hpp"

namespace vok_store {

// Kind and id together pick the row, with no check of its scope. An absent record gives an empty
// optional rather than an error, which keeps it distinct from a record whose stored text is empty.
StoreResult<std::optional<std::string>> RecordTexts::get(std::string_view kind,
                                                         std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), "SELECT json FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  if (!VOK_TRY(step(st))) return std::optional<std::string>();
  // Copied, because SQLite keeps column text only until the statement steps again or is finalized.
  return std::optional<std::string>(std::string(st.text(0)));
}

StoreResult<std::vector<std::pair<std::string, std::string>>> RecordTexts::list(
    std::string_view kind, std::string_view scope) const {
  auto held = StoreAccess::connection(*store_).lock();
  // Oldest update first; rowid settles rows that share one updated_at.
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, id FROM records WHERE kind=?1 AND scope=?2 "
                            "ORDER BY updated_at, rowid"));
  st.bind(1, kind).bind(2, scope);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    const bool row = VOK_TRY(st.step());
    if (!row) return out;
    // The pair is (id, json), the reverse of the selected columns.
    out.emplace_back(std::string(st.text(1)), std::string(st.text(0)));
  }
}

// `after` is exclusive, so passing the last seq received continues from there: with events 4, 5
// and 6, after 5 gives only 6.
StoreResult<std::vector<std::pair<std::int64_t, std::string>>> RecordTexts::list_events(
    std::string_view stream, std::int64_t after, std::uint64_t limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT seq, json FROM events WHERE stream=?1 AND seq > ?2 "
                            "ORDER BY seq LIMIT ?3"));
  // Without the clamp, a limit of UINT64_MAX would be cast to -1, and SQLite reads a negative
  // LIMIT as no limit.
  st.bind(1, stream).bind(2, after).bind(
      3, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  std::vector<std::pair<std::int64_t, std::string>> out;
  while (VOK_TRY(step(st))) out.emplace_back(st.int64(0), std::string(st.text(1)));
  return out;
}

}  // namespace vok_store
