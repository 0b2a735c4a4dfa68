// Record watches: registering a scope's watched kinds and reading its mutation clock. The
// clock itself is advanced by triggers (record_guard_schema.cpp) inside whichever
// transaction writes a watched record, so a reader sees old records with the old value or
// new records with the new value, never a mix.
#include "vok_store/guarded/guarded_records.hpp"

#include <set>

#include "connection.hpp"
#include "guarded/guard_errors.hpp"
#include "guarded/record_guard_schema.hpp"
#include "row.hpp"
#include "store_access.hpp"
#include "vok_store/guarded/record_watches.hpp"

namespace vok_store {
namespace {

using vok_os::IoErrorKind;

}  // namespace

StoreResult<void> validate_record_watch(std::string_view scope,
                                        const std::vector<std::string>& kinds) {
  if (!valid_key_text(scope) || kinds.empty() || kinds.size() > 32)
    return std::unexpected(conflict());
  // Holds views into `kinds`, so no text is copied. For {a, b, a} the third insert reports that a
  // is already there, and the list is refused.
  std::set<std::string_view> seen;
  for (const std::string& kind : kinds)
    if (!valid_key_text(kind) || !seen.insert(kind).second) return std::unexpected(conflict());
  return {};
}

StoreResult<std::uint64_t> watched_record_epoch_in(const sqlite::Database& db,
                                                   std::string_view scope,
                                                   const std::vector<std::string>& kinds) {
  VOK_TRY(validate_record_watch(scope, kinds));
  VOK_TRY(ensure_known_record_watch_schema(db));
  // One unregistered kind fails the whole read: its writes do not move the clock, so an unchanged
  // value would say nothing about it.
  for (const std::string& kind : kinds) {
    auto st = VOK_TRY(prepare(db, "SELECT 1 FROM watched_record_kinds WHERE scope=?1 AND kind=?2"));
    st.bind(1, scope).bind(2, kind);
    const bool row = VOK_TRY(st.step());
    if (!row)
      return std::unexpected(StoreError::io(IoErrorKind::not_found, "record watch is unavailable"));
    if (st.int64(0) != 1)
      return std::unexpected(StoreError::io(IoErrorKind::invalid_data, "invalid record watch"));
  }
  auto st =
      VOK_TRY(prepare(db, "SELECT value, exhausted FROM watched_record_epochs WHERE scope=?1"));
  st.bind(1, scope);
  const bool row = VOK_TRY(st.step());
  if (!row) return std::unexpected(StoreError(SqliteError{101 /* SQLITE_DONE */, "no row"}));
  const std::int64_t value = st.int64(0);
  const std::int64_t exhausted = st.int64(1);
  // An exhausted clock has stopped, so two equal readings would no longer show that nothing was
  // written; an error is given in place of a value.
  if (exhausted == 1) return std::unexpected(StoreError(StoreError::RecordEpochExhausted{}));
  // The largest value is valid only with the flag set, so 9223372036854775807 with exhausted 0
  // falls through to the invalid clock error.
  if (exhausted == 0 && value >= 0 && value < kMaxEpoch) return static_cast<std::uint64_t>(value);
  return std::unexpected(
      StoreError::io(IoErrorKind::invalid_data, "invalid record mutation clock"));
}

StoreResult<std::uint64_t> GuardedRecords::register_watch(
    std::string_view scope, const std::vector<std::string>& kinds) const {
  VOK_TRY(validate_record_watch(scope, kinds));
  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  return immediate(db, [&]() -> StoreResult<std::uint64_t> {
    VOK_TRY(ensure_known_record_watch_schema(db));
    {
      // Has to come before the insert below, which would give such a scope a new clock at 0 and
      // hide that its old one is gone.
      auto st =
          VOK_TRY(prepare(db,
                          "SELECT EXISTS(SELECT 1 FROM watched_record_kinds WHERE scope=?1) "
                          "AND NOT EXISTS(SELECT 1 FROM watched_record_epochs WHERE scope=?1)"));
      st.bind(1, scope);
      const bool row = VOK_TRY(st.step());
      if (row && st.int64(0) != 0)
        return std::unexpected(StoreError::io(IoErrorKind::invalid_data, "missing watched epoch"));
    }
    {
      // WHERE NOT EXISTS makes this a no-op for a scope that already has its clock; a plain INSERT
      // would be aborted by watched_epoch_no_replace.
      auto st = VOK_TRY(prepare(db,
                                "INSERT INTO watched_record_epochs(scope,value,exhausted) SELECT "
                                "?1,0,0 WHERE NOT EXISTS(SELECT 1 FROM watched_record_epochs "
                                "WHERE scope=?1)"));
      st.bind(1, scope);
      VOK_TRY(st.run());
    }
    for (const std::string& kind : kinds) {
      // Each kind that is new moves the clock by one through watched_kind_advance. A new scope
      // with two kinds goes from 0 to 2, and 2 is returned; registering the same kinds again
      // inserts nothing and leaves the clock alone.
      auto st = VOK_TRY(prepare(db,
                                "INSERT INTO watched_record_kinds(scope,kind) SELECT ?1,?2 WHERE "
                                "NOT EXISTS(SELECT 1 FROM watched_record_kinds WHERE scope=?1 "
                                "AND kind=?2)"));
      st.bind(1, scope).bind(2, kind);
      VOK_TRY(st.run());
    }
    // Read inside the same transaction, so the value returned already counts the kinds just added
    // and no other connection's write comes between.
    return watched_record_epoch_in(db, scope, kinds);
  });
}

StoreResult<std::uint64_t> GuardedRecords::watched_epoch(
    std::string_view scope, const std::vector<std::string>& kinds) const {
  VOK_TRY(validate_record_watch(scope, kinds));
  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  // One read transaction spans the several queries, so the version, the kinds and the clock come
  // from the same snapshot even if another connection commits meanwhile.
  auto tx = VOK_TRY(sqlite::Transaction::deferred(db));
  auto epoch = VOK_TRY(watched_record_epoch_in(db, scope, kinds));
  VOK_TRY(tx.commit());
  return epoch;
}

}  // namespace vok_store
