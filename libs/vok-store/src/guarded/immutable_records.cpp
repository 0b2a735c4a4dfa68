// Write-once byte records and the scope's immutable epoch. The triggers of the schema make
// stored records unchangeable and count inserts per scope; this file adds the checks of a
// batch before it is written (key texts, repeated keys, limits) and makes a batch
// all-or-nothing: writing a list again is harmless, a list that disagrees with stored
// records writes nothing.
#include "vok_store/guarded/guarded_records.hpp"

#include <set>
#include <utility>

#include "connection.hpp"
#include "guarded/guard_errors.hpp"
#include "guarded/record_guard_schema.hpp"
#include "row.hpp"
#include "store_access.hpp"

namespace vok_store {
namespace {

using vok_os::IoErrorKind;

}  // namespace

StoreResult<std::int64_t> GuardedRecords::immutable_epoch(std::string_view scope) const {
  auto held = StoreAccess::connection(*store_).lock();
  const sqlite::Database& db = held.db();
  VOK_TRY(ensure_immutable_schema(db));
  auto st = VOK_TRY(prepare(db, "SELECT epoch FROM immutable_epochs WHERE scope=?1"));
  st.bind(1, scope);
  const bool row = VOK_TRY(st.step());
  if (!row) return std::int64_t{0};
  const std::int64_t epoch = st.int64(0);
  if (epoch < 0)
    return std::unexpected(StoreError::io(IoErrorKind::invalid_data, "invalid immutable epoch"));
  return epoch;
}

StoreResult<std::int64_t> GuardedRecords::immutable_schema_cookie() const {
  auto held = StoreAccess::connection(*store_).lock();
  const sqlite::Database& db = held.db();
  // The same cookie before and after the check: the schema found whole is the one it names.
  const std::int64_t before = VOK_TRY(schema_cookie(db));
  VOK_TRY(ensure_immutable_schema(db));
  if (VOK_TRY(schema_cookie(db)) != before)
    return std::unexpected(
        StoreError::io(IoErrorKind::other, "immutable record schema is unavailable"));
  return before;
}

StoreResult<std::optional<std::string>> GuardedRecords::get_immutable(
    std::string_view kind, std::string_view id, std::string_view scope,
    std::uint64_t byte_limit) const {
  auto held = StoreAccess::connection(*store_).lock();
  const sqlite::Database& db = held.db();
  VOK_TRY(ensure_immutable_schema(db));
  {
    auto st = VOK_TRY(
        prepare(db, "SELECT scope, length(bytes) FROM immutable_records WHERE kind=?1 AND id=?2"));
    st.bind(1, kind).bind(2, id);
    const bool row = VOK_TRY(st.step());
    if (!row) return std::optional<std::string>();
    if (st.text(0) != scope) return std::unexpected(conflict());
    if (st.int64(1) > sql_limit(byte_limit)) return std::unexpected(too_large());
  }
  auto st = VOK_TRY(prepare(db, "SELECT bytes FROM immutable_records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  const bool row = VOK_TRY(st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.blob(0)));
}

StoreResult<void> GuardedRecords::put_immutable(const std::vector<ImmutableRecord>& records,
                                                std::uint64_t item_limit,
                                                std::uint64_t byte_limit) const {
  if (item_limit > 1024 || records.size() > item_limit) return std::unexpected(too_large());
  std::set<std::pair<std::string_view, std::string_view>> keys;
  std::uint64_t bytes = 0;
  for (const ImmutableRecord& r : records) {
    if (!valid_key_text(r.kind) || !valid_key_text(r.id) || !valid_key_text(r.scope) ||
        !keys.emplace(r.kind, r.id).second)
      return std::unexpected(conflict());
    // Each key text is at most 256 bytes, so only the bytes can overflow the sum.
    const std::uint64_t size = r.kind.size() + r.id.size() + r.scope.size();
    if (r.bytes.size() > byte_limit || size > byte_limit - r.bytes.size() ||
        bytes > byte_limit - r.bytes.size() - size)
      return std::unexpected(too_large());
    bytes += size + r.bytes.size();
  }

  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  return immediate(db, [&]() -> StoreResult<void> {
    VOK_TRY(ensure_immutable_schema(db));
    for (const ImmutableRecord& r : records) {
      auto same = VOK_TRY(prepare(db,
                                  "SELECT CASE WHEN scope=?3 AND bytes=?4 THEN 1 ELSE 0 END FROM "
                                  "immutable_records WHERE kind=?1 AND id=?2"));
      same.bind(1, r.kind).bind(2, r.id).bind(3, r.scope).bind_blob(4, r.bytes);
      const bool row = VOK_TRY(same.step());
      if (row) {
        if (same.int64(0) == 1) continue;  // the identical record is already stored
        return std::unexpected(conflict());
      }
      auto insert = VOK_TRY(
          prepare(db, "INSERT INTO immutable_records(kind,id,scope,bytes) VALUES(?1,?2,?3,?4)"));
      insert.bind(1, r.kind).bind(2, r.id).bind(3, r.scope).bind_blob(4, r.bytes);
      VOK_TRY(insert.run());
    }
    return {};
  });
}

}  // namespace vok_store
