// Typed records of higher layers (a JSON value filed under kind, id and scope in the generic
// `records` table) and the append-only event log, as plain one-statement operations. A kind
// and id name at most one record in the whole store, whatever its scope; event numbers grow
// across all streams and are never reused.
#include "vok_store/typed_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "records/frame_state.hpp"
#include "row.hpp"
#include "row_time.hpp"
#include "rows.hpp"
#include "schema.hpp"
#include "store_access.hpp"

namespace vok_store {

namespace {

// SQLite integers are signed, so a plain cast would turn UINT64_MAX into -1: no limit at all as a
// LIMIT, and zero as an OFFSET, which in `trim_events` would delete the whole stream instead of
// keeping it. Capped at INT64_MAX, "as many as possible" keeps its meaning.
std::int64_t clamp_i64(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
}

// Names a record of `kind` by its id, for the log line of a row left out.
auto record_name(std::string_view kind) {
  // The lambda holds a view of `kind`, not a copy, so it must not outlive the caller's text; the
  // readers here use it up before they return.
  return [kind](std::string_view id) { return fmt::format("the {} record {}", kind, id); };
}

}  // namespace

StoreResult<std::optional<Value>> TypedRecords::get(std::string_view kind,
                                                    std::string_view id) const {
  // `held` is declared before the statement, so the statement is destroyed first, while the
  // connection is still locked. The other queries here keep the same order.
  auto held = StoreAccess::connection(*store_).lock();
  // The scope is not part of the lookup, since kind and id alone name the record.
  auto st = VOK_TRY(prepare(held.db(), "SELECT json FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  return one<Value>(st);
}

StoreResult<bool> TypedRecords::exists(std::string_view kind, std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), "SELECT 1 FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  return step(st);
}

StoreResult<void> TypedRecords::put(std::string_view kind, std::string_view id,
                                    std::string_view scope, const Value& value) const {
  // The clock is read and the row built before the lock, so a value that cannot be encoded fails
  // without holding up the connection.
  const auto row =
      VOK_TRY(rows::record_row(kind, id, scope, VOK_TRY(StoreAccess::now_text(*store_)), value));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::write_record(held.db(), row, rows::RecordWrite::replace);
}

StoreResult<void> TypedRecords::put_all(const std::vector<RecordEntry>& records) const {
  std::vector<std::string> texts;
  // `texts[i]` belongs to `records[i]`, so both loops must walk the list in the same order without
  // skipping an entry.
  texts.reserve(records.size());
  // Scrubbed and encoded before the lock, as a single record is.
  for (const auto& r : records) texts.push_back(VOK_TRY(encode(rows::scrubbed(r.value))));
  auto held = StoreAccess::connection(*store_).lock();
  auto tx = VOK_TRY(sqlite::Transaction::deferred(held.db()));
  // One time text serves the whole batch, so these rows tie on `updated_at` and `list` falls back
  // to `rowid` to order them.
  const std::string now = VOK_TRY(StoreAccess::now_text(*store_));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordEntry& r = records[i];
    // A failed write returns before the commit below, which is reached only when every record was
    // written. If a kind and id occur twice in the batch, the later entry replaces the earlier
    // one.
    VOK_TRY(rows::write_record(held.db(),
                               rows::encoded_record_row(r.kind, r.id, r.scope, now, texts[i]),
                               rows::RecordWrite::replace));
  }
  VOK_TRY(tx.commit());
  return {};
}

StoreResult<bool> TypedRecords::remove(std::string_view kind, std::string_view id) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto st = VOK_TRY(prepare(held.db(), "DELETE FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  VOK_TRY(run(st));
  // SQLite reports the rows changed by the latest statement on the connection, so this must be
  // read under the same lock, before another statement runs. False means there was no such record.
  return held.db().changes() > 0;
}

StoreResult<std::uint64_t> TypedRecords::remove_all(std::string_view kind,
                                                    const std::vector<std::string>& ids) const {
  auto held = StoreAccess::connection(*store_).lock();
  auto tx = VOK_TRY(sqlite::Transaction::deferred(held.db()));
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    auto st = VOK_TRY(prepare(held.db(), "DELETE FROM records WHERE kind=?1 AND id=?2"));
    st.bind(1, kind).bind(2, id);
    VOK_TRY(run(st));
    // Adds up per statement, so an id that is missing or listed again counts as zero: with "a" and
    // "b" stored, the ids a, a, b give 1 + 0 + 1 = 2.
    removed += static_cast<std::uint64_t>(held.db().changes());
  }
  VOK_TRY(tx.commit());
  return removed;
}

StoreResult<std::vector<std::string>> TypedRecords::ids(std::string_view kind) const {
  auto held = StoreAccess::connection(*store_).lock();
  // The primary key (kind, id) answers it whole: no row of the table is read.
  auto st = VOK_TRY(prepare(held.db(), "SELECT id FROM records WHERE kind=?1 ORDER BY id"));
  st.bind(1, kind);
  std::vector<std::string> out;
  for (;;) {
    const bool row = VOK_TRY(st.step());
    if (!row) return out;
    // Copied into a string of its own, because SQLite's column text is valid only until the next
    // step.
    out.emplace_back(st.text(0));
  }
}

StoreResult<std::vector<Value>> TypedRecords::list(std::string_view kind,
                                                   std::optional<std::string_view> scope) const {
  auto held = StoreAccess::connection(*store_).lock();
  const auto name = record_name(kind);
  // No scope means the records of all scopes; an empty scope is still a scope and matches only
  // rows stored with it.
  if (scope) {
    auto st = VOK_TRY(prepare(held.db(),
                              "SELECT json, id FROM records WHERE kind=?1 AND scope=?2 "
                              "ORDER BY updated_at, rowid"));
    st.bind(1, kind).bind(2, *scope);
    return readable<Value>(st, name);
  }
  auto st = VOK_TRY(
      prepare(held.db(), "SELECT json, id FROM records WHERE kind=?1 ORDER BY updated_at, rowid"));
  st.bind(1, kind);
  return readable<Value>(st, name);
}

StoreResult<std::vector<Value>> TypedRecords::in_states(std::string_view kind,
                                                        std::string_view state_field,
                                                        const std::vector<std::string>& states,
                                                        std::string_view time_field,
                                                        std::uint64_t since) const {
  // The name becomes part of a JSON path: "status" gives "$.status", while a name with a dot such
  // as "a.b" reads member b inside a.
  const std::string state_path = "$." + std::string(state_field);
  const std::string time_path = "$." + std::string(time_field);
  // The states are bound as one JSON array that `json_each` unfolds, so the SQL stays the same for
  // any number of them. An empty list becomes [] and matches nothing.
  const std::string state_list = VOK_TRY(encode(Value(states)));
  auto held = StoreAccess::connection(*store_).lock();
  auto st =
      VOK_TRY(prepare(held.db(),
                      "SELECT json, id FROM records WHERE kind=?1 AND json_extract(json,?2) IN "
                      "(SELECT value FROM json_each(?3)) AND json_extract(json,?4)>=?5 "
                      "ORDER BY updated_at,id"));
  // A record without the state field or the time field is not returned: `json_extract` yields NULL
  // for it, and neither comparison is then true.
  st.bind(1, kind)
      .bind(2, state_path)
      .bind(3, state_list)
      .bind(4, time_path)
      .bind(5, clamp_i64(since));
  return readable<Value>(st, record_name(kind));
}

StoreResult<std::vector<Value>> TypedRecords::present_or_since(std::string_view kind,
                                                               std::string_view first,
                                                               std::string_view second,
                                                               std::string_view time_field,
                                                               std::uint64_t since) const {
  const std::string first_path = "$." + std::string(first);
  const std::string second_path = "$." + std::string(second);
  const std::string time_path = "$." + std::string(time_field);
  auto held = StoreAccess::connection(*store_).lock();
  // For a missing member `json_type` gives SQL NULL, and NULL NOT IN ('null') is not true, so a
  // missing member and a JSON null both count as absent, while false or an empty string counts as
  // present. The type test on the time keeps text out, since SQLite ranks any text above any
  // number and "5" >= 100 would hold.
  auto st = VOK_TRY(
      prepare(held.db(),
              "SELECT json, id FROM records WHERE kind=?1 AND json_valid(json) AND "
              "(json_type(json,?2) NOT IN ('null') OR "
              "json_type(json,?3) NOT IN ('null') OR (json_type(json,?4) IN ('integer','real') AND "
              "json_extract(json,?4)>=?5)) ORDER BY updated_at, rowid"));
  st.bind(1, kind)
      .bind(2, first_path)
      .bind(3, second_path)
      .bind(4, time_path)
      .bind(5, clamp_i64(since));
  return readable<Value>(st, record_name(kind));
}

StoreResult<std::vector<Value>> TypedRecords::waiting(std::string_view kind,
                                                      std::uint64_t since) const {
  // The first two terms are the index's own condition (`records_waiting`, schema.cpp), word
  // for word, so that SQLite reads the index instead of every row of the kind.
  auto held = StoreAccess::connection(*store_).lock();
  // The index condition is formatted into the SQL, not bound, because SQLite decides whether a
  // partial index applies by comparing the query's terms with the index's own. The rest is the
  // test of `present_or_since` with fixed member names.
  auto st = VOK_TRY(prepare(
      held.db(), fmt::format("SELECT json, id FROM records WHERE kind=?1 AND {} AND "
                             "(json_type(json,'$.question') NOT IN ('null') OR "
                             "json_type(json,'$.schedule') NOT IN ('null') OR "
                             "(json_type(json,'$.finished_ms') IN ('integer','real') AND "
                             "json_extract(json,'$.finished_ms')>=?2)) ORDER BY updated_at, rowid",
                             kWaitingRows)));
  st.bind(1, kind).bind(2, clamp_i64(since));
  return readable<Value>(st, record_name(kind));
}

StoreResult<std::int64_t> TypedRecords::append_event(std::string_view stream,
                                                     const Value& value) const {
  // The time is taken before the lock, so with two threads a higher event number can carry a
  // slightly earlier time. Readers of a stream should go by number.
  const auto row = VOK_TRY(rows::event_row(stream, VOK_TRY(StoreAccess::now_text(*store_)), value));
  auto held = StoreAccess::connection(*store_).lock();
  return rows::append_event(held.db(), row);
}

StoreResult<std::vector<std::pair<std::int64_t, Value>>> TypedRecords::list_events(
    std::string_view stream, std::int64_t after, std::uint64_t limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  // `after` is exclusive: passing the last number seen, say 7, continues with the next higher one
  // in the stream, which need not be 8, as the streams share one numbering.
  auto st = VOK_TRY(prepare(held.db(),
                            "SELECT seq, json FROM events WHERE stream=?1 AND seq > ?2 "
                            "ORDER BY seq LIMIT ?3"));
  st.bind(1, stream).bind(2, after).bind(3, clamp_i64(limit));
  std::vector<std::pair<std::int64_t, Value>> out;
  while (VOK_TRY(step(st))) {
    auto v = decode<Value>(st.text(1));
    if (!v) {
      // An unreadable event has already used up a place in the LIMIT: with a limit of 3 and one
      // bad row, two events come back. A short or empty result therefore does not prove that the
      // stream has ended.
      left_out(fmt::format("the event {} of the stream {}", st.int64(0), stream), v.error());
      continue;
    }
    out.emplace_back(st.int64(0), std::move(*v));
  }
  return out;
}

StoreResult<std::uint64_t> TypedRecords::trim_events(
    std::string_view stream, std::uint64_t keep,
    std::optional<vok_core::time::DateTime> before) const {
  // A time text no row can be older than stands for "no age limit".
  const std::string cutoff = before ? VOK_TRY(row_time(*before)) : std::string();
  auto held = StoreAccess::connection(*store_).lock();
  // Numbers have gaps within a stream, so the cut is found by counting rows. With events 3, 8, 9,
  // 15 and `keep` 2, OFFSET 2 from the newest lands on 8, so 8 and 3 go and 9 and 15 stay. With no
  // more than `keep` rows the subquery is empty and the cut is 0. The two tests are joined by OR,
  // so an event older than `before` goes even when it is among the newest.
  auto st = VOK_TRY(prepare(held.db(),
                            "DELETE FROM events WHERE stream=?1 AND (at < ?3 OR seq <= "
                            "COALESCE((SELECT seq FROM events WHERE stream=?1 ORDER BY seq DESC "
                            "LIMIT 1 OFFSET ?2), 0))"));
  st.bind(1, stream).bind(2, clamp_i64(keep)).bind(3, cutoff);
  VOK_TRY(run(st));
  return static_cast<std::uint64_t>(held.db().changes());
}

StoreResult<std::int64_t> TypedRecords::last_event(std::string_view stream) const {
  auto held = StoreAccess::connection(*store_).lock();
  // MAX without GROUP BY gives one row even for an empty stream, and COALESCE turns its NULL into
  // 0. A stream whose events were all trimmed also gives 0, although higher numbers were handed
  // out before.
  auto st = VOK_TRY(prepare(held.db(), "SELECT COALESCE(MAX(seq), 0) FROM events WHERE stream=?1"));
  st.bind(1, stream);
  if (!VOK_TRY(step(st))) return 0;
  return st.int64(0);
}

StoreResult<records::TransactionFrame> TypedRecords::begin_transaction(bool unsynced) const {
  Connection& connection = StoreAccess::connection(*store_);
  // The connection lock moves into the state, so it is held beyond this call, for as long as the
  // returned frame keeps that state.
  auto state = std::make_unique<records::TransactionFrame::State>(
      records::TransactionFrame::State{connection.lock(), &connection, false, std::nullopt});
  // Below FULL a commit does not sync the log anyway: it stays at its level, with nothing to
  // wait for.
  if (unsynced && connection.synchronous() >= 2) {
    // This has to come before the transaction begins, because SQLite refuses to change the
    // synchronous level inside one. The flag is set at once, so the state records the lowered
    // level even if the begin below fails.
    VOK_TRY(state->held.db().exec("PRAGMA synchronous=NORMAL"));
    state->unsynced = true;
  }
  // An immediate transaction takes SQLite's write lock now, so a busy database shows up here and
  // not at the first write inside the frame.
  auto tx = VOK_TRY(sqlite::Transaction::immediate(state->held.db()));
  state->tx.emplace(std::move(tx));
  return records::TransactionFrame(std::move(state));
}

StoreResult<void> TypedRecords::sync(records::CommitTicket ticket) const {
  // Commit number 0 stands for nothing to wait for; any other number waits until the log sync has
  // covered that commit.
  if (ticket.commit == 0) return {};
  return StoreAccess::connection(*store_).log_sync().wait(ticket.commit);
}

std::uint64_t TypedRecords::log_syncs() const {
  return StoreAccess::connection(*store_).log_sync().syncs();
}

const Clock& TypedRecords::clock() const {
  return StoreAccess::clock(*store_);
}

}  // namespace vok_store
