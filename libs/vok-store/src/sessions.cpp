// Conversations, their turns and turn traces. The store keeps the conversation layer's JSON
// values as they come and reads only four members: a session's `turn_count` and a turn's
// `input`, `answer` and (for the narrow listing of turn texts) `index`. Turns and traces are
// scrubbed of credentials before the connection lock is taken, so a long scrub does not hold
// up other store users.
#include "vok_store/sessions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/doc.hpp"

#include "connection.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "store_access.hpp"
#include "vok_os/log.hpp"
#include "vok_store/scrub.hpp"

namespace vok_store {

namespace {

// The texts of one stored turn, read from its parsed document without building a value: the
// parse is the one every listing makes (json::parse is Doc::parse and a copy), so a row
// fails here exactly when it fails there.
StoreResult<TurnTexts> turn_texts(std::string_view text) {
  const vok_core::json::Doc doc = VOK_TRY(vok_core::json::Doc::parse(text));
  TurnTexts out;
  const vok_core::json::Node& root = doc.node(vok_core::json::Doc::root);
  if (root.kind != vok_core::json::Kind::object) return out;
  // Every member is looked at, so a repeated key ends with its last value, as in a value.
  for (std::uint32_t i = root.first; i != 0; i = doc.node(i).next) {
    const vok_core::json::Node& m = doc.node(i);
    if (m.key == "input" || m.key == "answer") {
      std::string& slot = m.key == "input" ? out.input : out.answer;
      if (m.kind == vok_core::json::Kind::string)
        slot.assign(m.str);
      else
        slot.clear();
    } else if (m.key == "index") {
      // Negative integers are i64 nodes and numbers with a fraction or exponent f64 nodes.
      if (m.kind == vok_core::json::Kind::u64 &&
          m.num.u <= std::numeric_limits<std::uint32_t>::max())
        out.index = static_cast<std::uint32_t>(m.num.u);
      else
        out.index.reset();
    }
  }
  return out;
}

// Names a turn row of the conversation `id` by its index, for the log line of a row left out.
auto turn_name(std::string_view id) {
  return [id](std::string_view index) {
    return fmt::format("the turn {} of the conversation {}", index, id);
  };
}

// Which turns' traces remove_traces removes.
enum class Traces : std::uint8_t { of_turn, before_turn };

// Removes what is stored of conversation `id`'s traces (whole ones and parts) of turn `index`,
// or of the turns before it.
StoreResult<void> remove_traces(sqlite::Database& db, std::string_view id, std::uint32_t index,
                                Traces which) {
  static constexpr std::string_view kOfTurn[] = {
      "DELETE FROM turn_traces WHERE session_id=?1 AND idx=?2",
      "DELETE FROM turn_trace_parts WHERE session_id=?1 AND idx=?2"};
  static constexpr std::string_view kBeforeTurn[] = {
      "DELETE FROM turn_traces WHERE session_id=?1 AND idx < ?2",
      "DELETE FROM turn_trace_parts WHERE session_id=?1 AND idx < ?2"};
  const std::span<const std::string_view> statements =
      which == Traces::of_turn ? std::span(kOfTurn) : std::span(kBeforeTurn);
  for (const std::string_view sql : statements) {
    auto st = VOK_TRY(prepare(db, sql));
    st.bind(1, id).bind(2, index);
    VOK_TRY(run(st));
  }
  return {};
}

}  // namespace

StoreResult<void> SessionRecords::create(std::string_view id, std::string_view project_id,
                                         const Value& session, SessionMark mark) const {
  const auto row = VOK_TRY(
      rows::session_row(id, project_id, VOK_TRY(StoreAccess::now_text(*store_)), session, mark));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_session(held.db(), row, rows::SessionWrite::insert);
}

StoreResult<void> SessionRecords::put(std::string_view id, std::string_view project_id,
                                      const Value& session) const {
  const auto row =
      VOK_TRY(rows::session_row(id, project_id, VOK_TRY(StoreAccess::now_text(*store_)), session));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_session(held.db(), row, rows::SessionWrite::replace);
}

StoreResult<std::optional<Value>> SessionRecords::get(std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), "SELECT json FROM sessions WHERE id=?1"));
  st.bind(1, id);
  return one<Value>(st);
}

std::string SessionCursor::text() const {
  return fmt::format("{}|{}", updated_at, row);
}

std::optional<SessionCursor> SessionCursor::parse(std::string_view text) {
  const std::size_t bar = text.rfind('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  const std::string_view digits = text.substr(bar + 1);
  std::int64_t row = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), row);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      digits.front() == '-' || digits.front() == '+')
    return std::nullopt;
  const std::string_view time = text.substr(0, bar);
  // A save time is the store's own short ASCII text: nothing else is a cursor.
  if (time.size() > 64 || !std::all_of(time.begin(), time.end(),
                                       [](char c) { return c > ' ' && c < 0x7f && c != '|'; }))
    return std::nullopt;
  return SessionCursor{std::string(time), row};
}

StoreResult<std::vector<Value>> SessionRecords::list(
    std::optional<std::string_view> project_id) const {
  SessionPage all =
      VOK_TRY(page(project_id, std::nullopt, std::numeric_limits<std::uint64_t>::max()));
  return std::move(all.rows);
}

StoreResult<SessionPage> SessionRecords::page(std::optional<std::string_view> project_id,
                                              const std::optional<SessionCursor>& after,
                                              std::uint64_t limit) const {
  return page_of(project_id, after, limit, false);
}

StoreResult<SessionPage> SessionRecords::chats_page(std::optional<std::string_view> project_id,
                                                    const std::optional<SessionCursor>& after,
                                                    std::uint64_t limit) const {
  return page_of(project_id, after, limit, true);
}

StoreResult<SessionPage> SessionRecords::page_of(std::optional<std::string_view> project_id,
                                                 const std::optional<SessionCursor>& after,
                                                 std::uint64_t limit, bool chats) const {
  // The listing's order is (updated_at, rowid) downwards; a cursor is the last row a page
  // read, so the next one starts below it. One row more than asked tells whether more follow.
  // The chats are read through their partial indexes (schema.cpp), whose condition they name.
  std::string sql = "SELECT id, json, updated_at, rowid FROM sessions";
  if (chats)
    sql +=
        project_id ? " INDEXED BY sessions_chats_by_project" : " INDEXED BY sessions_chats_by_time";
  std::vector<std::string_view> where;
  if (chats) where.emplace_back("run_item IS NULL");
  if (project_id) where.emplace_back("project_id=?1");
  if (after) where.emplace_back("(updated_at, rowid) < (?2, ?3)");
  for (std::size_t i = 0; i < where.size(); ++i)
    fmt::format_to(std::back_inserter(sql), "{}{}", i == 0 ? " WHERE " : " AND ", where[i]);
  sql += " ORDER BY updated_at DESC, rowid DESC LIMIT ?4";
  limit = std::max<std::uint64_t>(limit, 1);
  const std::int64_t rows_read =
      limit >= static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(limit) + 1;
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), sql));
  if (project_id) st.bind(1, *project_id);
  if (after) st.bind(2, after->updated_at).bind(3, after->row);
  st.bind(4, rows_read);
  // One damaged row must not hide every other conversation: it is left out, by name.
  SessionPage out;
  std::uint64_t read = 0;
  std::optional<SessionCursor> last;
  while (VOK_TRY(step(st))) {
    if (read == limit) {
      out.next = std::move(last);
      break;
    }
    ++read;
    last = SessionCursor{std::string(st.text(2)), st.int64(3)};
    auto value = decode<Value>(st.text(1));
    if (!value) {
      left_out(fmt::format("the conversation {}", st.text(0)), value.error());
      continue;
    }
    out.rows.push_back(std::move(*value));
  }
  return out;
}

StoreResult<std::optional<Value>> SessionRecords::resolve(std::string_view text) const {
  // An empty reference names nothing (it would be a prefix of every id). The text is compared
  // as text, never as a pattern: any text of any length is a plain lookup. ASCII letters match
  // regardless of case.
  if (text.empty()) return std::optional<Value>();
  auto held = StoreAccess::connection(*store_).lock();
  // A text that is a whole id names that conversation, though it also begins longer ones
  // (a chosen id "phone-1" beside "phone-10").
  auto exact = VOK_TRY(prepare(held.db(), "SELECT json FROM sessions WHERE id = ?1"));
  exact.bind(1, text);
  if (auto rows = VOK_TRY(all<Value>(exact)); !rows.empty())
    return std::optional<Value>(std::move(rows.front()));
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json FROM sessions WHERE length(id) >= length(?1) AND "
                            "substr(id, 1, length(?1)) = ?1 COLLATE NOCASE "
                            "ORDER BY updated_at DESC LIMIT 2"));
  st.bind(1, text);
  auto rows = VOK_TRY(all<Value>(st));
  if (rows.size() != 1) return std::optional<Value>();
  return std::optional<Value>(std::move(rows.front()));
}

StoreResult<bool> SessionRecords::any_other(std::string_view project_id, std::string_view except,
                                            std::span<const std::string_view> unset,
                                            const std::function<bool(const Value&)>& counts) const {
  // The members' paths are bound, never written into the text: the text depends only on
  // how many there are (and so is prepared once for each count).
  std::string sql = "SELECT json FROM sessions WHERE project_id=?1 AND id<>?2 AND turn_count > 0";
  for (std::size_t i = 0; i < unset.size(); ++i)
    fmt::format_to(std::back_inserter(sql),
                   " AND coalesce(json_type(json, ?{0}), 'null') IN ('null', 'false')", i + 3);
  std::vector<std::string> paths;
  paths.reserve(unset.size());
  for (std::string_view member : unset) paths.push_back(fmt::format("$.\"{}\"", member));
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), sql));
  st.bind(1, project_id).bind(2, except);
  for (std::size_t i = 0; i < paths.size(); ++i) st.bind(static_cast<int>(i + 3), paths[i]);
  // Rows are read one at a time and only until one counts: usually the first.
  while (VOK_TRY(step(st))) {
    auto value = decode<Value>(st.text(0));
    if (value && (!counts || counts(*value))) return true;
  }
  return false;
}

StoreResult<void> SessionRecords::put_turn(std::string_view id, std::uint32_t index,
                                           const Value& turn) const {
  const auto row = VOK_TRY(rows::turn_row(id, index, turn));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_turn(held.db(), row, rows::TurnWrite::replace);
}

StoreResult<std::vector<Value>> SessionRecords::list_turns(
    std::string_view id, std::optional<std::uint64_t> limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, idx FROM (SELECT idx, json FROM session_turns WHERE "
                            "session_id=?1 ORDER BY idx DESC LIMIT ?2) ORDER BY idx ASC"));
  st.bind(1, id).bind(2, limit
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, INT64_MAX))
                             : std::int64_t{-1});
  return readable<Value>(st, turn_name(id));
}

StoreResult<std::vector<Value>> SessionRecords::list_turns_whole(std::string_view id,
                                                                 std::uint64_t limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json FROM (SELECT idx, json FROM session_turns WHERE "
                            "session_id=?1 ORDER BY idx DESC LIMIT ?2) ORDER BY idx ASC"));
  st.bind(1, id).bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  return all<Value>(st);
}

StoreResult<std::vector<TurnTexts>> SessionRecords::list_turn_texts(std::string_view id,
                                                                    std::uint64_t limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, idx FROM (SELECT idx, json FROM session_turns WHERE "
                            "session_id=?1 ORDER BY idx DESC LIMIT ?2) ORDER BY idx ASC"));
  st.bind(1, id).bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  std::vector<TurnTexts> out;
  while (VOK_TRY(step(st))) {
    auto texts = turn_texts(st.text(0));
    if (!texts) {
      left_out(turn_name(id)(st.text(1)), texts.error());
      continue;
    }
    out.push_back(std::move(*texts));
  }
  return out;
}

StoreResult<std::vector<Value>> SessionRecords::list_turns_before(
    std::string_view id, std::optional<std::uint32_t> before, std::uint64_t limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st =
      VOK_TRY(prepare(held.db(),
                      "SELECT json, idx FROM (SELECT idx, json FROM session_turns WHERE "
                      "session_id=?1 AND idx < ?2 ORDER BY idx DESC LIMIT ?3) ORDER BY idx ASC"));
  st.bind(1, id)
      .bind(2, before ? static_cast<std::int64_t>(*before) : INT64_MAX)
      .bind(3, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
  return readable<Value>(st, turn_name(id));
}

StoreResult<std::vector<std::string>> SessionRecords::with_begun_turns() const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT s.id FROM sessions s JOIN session_turns t ON "
                            "t.session_id = s.id AND t.idx >= s.turn_count "
                            "ORDER BY s.id"));
  std::vector<std::string> ids;
  while (VOK_TRY(step(st))) {
    std::string_view id = st.text(0);
    if (ids.empty() || ids.back() != id) ids.emplace_back(id);
  }
  return ids;
}

StoreResult<std::int64_t> SessionRecords::text_chars(std::string_view id,
                                                     std::uint32_t index) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT COALESCE(SUM(text_len), 0) FROM session_turns "
                            "WHERE session_id=?1 AND idx < ?2"));
  st.bind(1, id).bind(2, index);
  if (!VOK_TRY(step(st))) return 0;
  return st.int64(0);
}

StoreResult<void> SessionRecords::put_trace(std::string_view id, std::uint32_t index,
                                            const Value& trace) const {
  Value copy = trace;
  scrub::scrub_all(copy);
  const std::string json = VOK_TRY(encode(copy));
  auto held = StoreAccess::connection(*store_).lock();
  return immediate(held.db(), [&]() -> StoreResult<void> {
    VOK_TRY(remove_traces(held.db(), id, index, Traces::of_turn));
    auto st = VOK_TRY(
        prepare(held.db(), "INSERT INTO turn_traces(session_id, idx, json) VALUES(?1, ?2, ?3)"));
    st.bind(1, id).bind(2, index).bind(3, json);
    return run(st);
  });
}

StoreResult<std::optional<Value>> SessionRecords::get_trace(std::string_view id,
                                                            std::uint32_t index) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st =
      VOK_TRY(prepare(held.db(), "SELECT json FROM turn_traces WHERE session_id=?1 AND idx=?2"));
  st.bind(1, id).bind(2, index);
  return one<Value>(st);
}

StoreResult<void> SessionRecords::put_trace_part(std::string_view id, std::uint32_t index,
                                                 std::uint32_t part, const Value& value) const {
  Value copy = value;
  scrub::scrub_all(copy);
  const std::string json = VOK_TRY(encode(copy));
  auto held = StoreAccess::connection(*store_).lock();
  const auto insert = [&]() -> StoreResult<void> {
    auto st = VOK_TRY(prepare(held.db(),
                              "INSERT OR REPLACE INTO turn_trace_parts(session_id, idx, part, "
                              "json) VALUES(?1, ?2, ?3, ?4)"));
    st.bind(1, id).bind(2, index).bind(3, part).bind(4, json);
    return run(st);
  };
  // A later part is one row: nothing else changes, so no transaction of its own is needed.
  if (part > 0) return insert();
  return immediate(held.db(), [&]() -> StoreResult<void> {
    VOK_TRY(remove_traces(held.db(), id, index, Traces::of_turn));
    return insert();
  });
}

StoreResult<StoredTrace> SessionRecords::stored_trace(std::string_view id,
                                                      std::uint32_t index) const {
  auto held = StoreAccess::connection(*store_).lock();
  // The whole trace comes first (as part -1), then the parts in order.
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT json, -1 FROM turn_traces WHERE session_id=?1 AND idx=?2 "
                            "UNION ALL SELECT json, part FROM turn_trace_parts "
                            "WHERE session_id=?1 AND idx=?2 ORDER BY 2"));
  st.bind(1, id).bind(2, index);
  StoredTrace out;
  while (VOK_TRY(step(st))) {
    out.values.push_back(VOK_TRY(decode<Value>(st.text(0))));
    if (st.int64(1) < 0) {
      out.whole = true;
      break;
    }
  }
  return out;
}

StoreResult<void> SessionRecords::prune_traces(std::string_view id, std::uint32_t index) const {
  auto held = StoreAccess::connection(*store_).lock();
  return immediate(held.db(),
                   [&] { return remove_traces(held.db(), id, index, Traces::before_turn); });
}

}  // namespace vok_store
