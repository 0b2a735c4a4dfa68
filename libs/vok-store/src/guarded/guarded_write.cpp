// Guarded record writes: validate and encode a whole batch before the database is touched,
// then test every condition and write every row inside one immediate transaction under the
// connection lock, so the conditions read and the rows written belong to one serial point.
// A condition that does not hold rolls everything back and answers "not applied" (false).
//
// A (kind, id) repeated among the checks, updates and derived records of one batch is the
// caller's mistake, not a race: re-reading cannot make it go away, so it is an error
// (invalid input) rather than "not applied", on which callers would retry for ever.
#include "vok_store/guarded/guarded_records.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "connection.hpp"
#include "guarded/guard_errors.hpp"
#include "guarded/publication_steps.hpp"
#include "guarded/record_guard_schema.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "store_access.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/escape.hpp"
#include "vok_store/bounded_writer.hpp"
#include "vok_store/scrub.hpp"

namespace vok_store {
namespace {

using vok_os::IoErrorKind;

constexpr std::uint64_t kMaxItemsCeiling = 16384;
constexpr std::string_view kRepeatedRecord = "a record appears twice in one guarded write";

// The batch's byte count against its budget; every addition is tested before it is made.
class Budget {
 public:
  explicit Budget(std::uint64_t max) : max_(max) {}
  bool add(std::uint64_t n) {
    if (n > max_ - used_) return false;
    used_ += n;
    return true;
  }
  std::uint64_t remaining() const { return max_ - used_; }

 private:
  std::uint64_t max_;
  std::uint64_t used_ = 0;
};

// The encoder's compact text of `value` within `limit` bytes. A string with nothing to escape
// (a stored record's base64 text) is the same text built in one piece.
StoreResult<std::string> encode_within(const Value& value, std::uint64_t limit) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (vok_core::json::plain_run(text) == text.size()) {
      if (text.size() > limit || limit - text.size() < 2) return std::unexpected(too_large());
      std::string out;
      out.reserve(text.size() + 2);
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      return out;
    }
  }
  BoundedWriter sink(static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max())));
  vok_core::json::TextWriter writer(sink);
  if (!vok_core::json::write(writer, value)) return std::unexpected(too_large());
  return std::move(sink).take();
}

struct Encoded {
  std::vector<std::optional<std::string>> check_expected;
  std::vector<std::optional<std::string>> update_expected;
  std::vector<std::string> update_values;
  std::vector<std::string> derived_values;
  std::vector<std::string> removal_expected;
  std::string publication_text;  // with a publication
};

template <class Item>
bool all_in_scope(const std::vector<Item>& items, std::string_view scope) {
  for (const Item& item : items)
    if (item.scope != scope) return false;
  return true;
}

bool all_in_scope(const GuardedWrite& w, std::string_view scope) {
  return all_in_scope(w.updates, scope) && all_in_scope(w.checks, scope) &&
         all_in_scope(w.guards, scope) && all_in_scope(w.derived, scope) &&
         all_in_scope(w.removals, scope);
}

StoreResult<Encoded> validate(const GuardedWrite& w) {
  const WriteLimits& lim = w.limits;
  if (w.immutable) {
    if (!valid_key_text(w.immutable->scope) || !all_in_scope(w, w.immutable->scope) ||
        w.updates.empty())
      return std::unexpected(conflict());
  }
  if (w.watch) {
    if (!validate_record_watch(w.watch->scope, w.watch->kinds) ||
        !all_in_scope(w, w.watch->scope) || w.updates.empty())
      return std::unexpected(conflict());
  }
  const std::uint64_t items =
      w.updates.size() + w.checks.size() + w.guards.size() + w.derived.size() + w.removals.size();
  if (lim.max_items > kMaxItemsCeiling || items > lim.max_items ||
      (!w.derived.empty() && w.updates.empty()))
    return std::unexpected(too_large());

  Budget budget(lim.max_total_bytes);
  if (w.immutable && !budget.add(w.immutable->scope.size())) return std::unexpected(too_large());
  if (w.watch) {
    if (!budget.add(w.watch->scope.size())) return std::unexpected(too_large());
    for (const std::string& kind : w.watch->kinds)
      if (!budget.add(kind.size())) return std::unexpected(too_large());
  }

  std::set<std::pair<std::string_view, std::string_view>> guard_keys;
  for (const RecordGuard& g : w.guards) {
    if (!valid_key_text(g.kind) || !valid_key_text(g.scope) ||
        !guard_keys.emplace(g.kind, g.scope).second || !budget.add(g.kind.size()) ||
        !budget.add(g.scope.size()))
      return std::unexpected(too_large());
  }

  std::set<std::pair<std::string_view, std::string_view>> records;
  auto take_key = [&](std::string_view kind, std::string_view id,
                      std::string_view scope) -> StoreResult<void> {
    if (!records.emplace(kind, id).second)
      return std::unexpected(
          StoreError::io(IoErrorKind::invalid_input, std::string(kRepeatedRecord)));
    if (lim.count_keys &&
        (!budget.add(kind.size()) || !budget.add(id.size()) || !budget.add(scope.size())))
      return std::unexpected(too_large());
    return {};
  };
  // Values and expected texts are scrubbed alike, so a record stored scrubbed still meets the
  // condition that names it as its caller wrote it; encoded bytes are kept as given.
  auto encode_as = [&](const Value& v, bool scrub) -> StoreResult<std::string> {
    const std::uint64_t limit = std::min(budget.remaining(), lim.max_value_bytes);
    auto text = VOK_TRY(scrub && scrub::any_needs_scrub(v) ? encode_within(rows::scrubbed(v), limit)
                                                           : encode_within(v, limit));
    if (!budget.add(text.size())) return std::unexpected(too_large());
    return text;
  };
  auto encode_counted = [&](const Value& v) { return encode_as(v, !w.encoded); };

  Encoded out;
  for (const RecordCheck& c : w.checks) {
    VOK_TRY(take_key(c.kind, c.id, c.scope));
    out.check_expected.push_back(c.expected ? std::optional(VOK_TRY(encode_counted(*c.expected)))
                                            : std::nullopt);
  }
  for (const RecordUpdate& u : w.updates) {
    VOK_TRY(take_key(u.kind, u.id, u.scope));
    out.update_expected.push_back(u.expected ? std::optional(VOK_TRY(encode_counted(*u.expected)))
                                             : std::nullopt);
    out.update_values.push_back(VOK_TRY(encode_counted(u.value)));
  }
  for (const DerivedRecord& d : w.derived) {
    VOK_TRY(take_key(d.kind, d.id, d.scope));
    out.derived_values.push_back(VOK_TRY(encode_as(d.value, true)));
  }
  for (const RecordRemoval& r : w.removals) {
    VOK_TRY(take_key(r.kind, r.id, r.scope));
    out.removal_expected.push_back(VOK_TRY(encode_counted(r.expected)));
  }
  if (w.publication)
    out.publication_text = VOK_TRY(validate_publication(
        w, out.update_values, items, [&](std::uint64_t n) { return budget.add(n); }));
  return out;
}

// Whether (kind, id) holds `expected` in `scope`, or is absent when nothing is expected.
StoreResult<bool> condition_holds(const sqlite::Database& db, std::string_view kind,
                                  std::string_view id, std::string_view scope,
                                  const std::optional<std::string>& expected,
                                  std::uint64_t max_value_bytes) {
  if (!expected) {
    auto st = VOK_TRY(prepare(db, "SELECT 1 FROM records WHERE kind=?1 AND id=?2"));
    st.bind(1, kind).bind(2, id);
    return !VOK_TRY(step(st));
  }
  // Scope, then the stored text's size against the limit, then its byte length, and only then
  // the text: a record of another length is told apart without comparing its bytes.
  auto st = VOK_TRY(prepare(db,
                            "SELECT CASE WHEN scope != ?3 THEN 0 WHEN octet_length(json) > ?4 "
                            "THEN -1 WHEN octet_length(json) != ?5 THEN 0 WHEN json = ?6 THEN 1 "
                            "ELSE 0 END FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id).bind(3, scope).bind(4, sql_limit(max_value_bytes));
  st.bind(5, static_cast<std::int64_t>(expected->size()));
  st.bind_held(6, *expected);
  if (!VOK_TRY(step(st))) return false;
  const std::int64_t answer = st.int64(0);
  if (answer == -1) return std::unexpected(too_large());
  return answer == 1;
}

// Removes a record whose condition held. `copy`: the batch writes the same bytes to another
// record, so they stay in the store and the pages the removal frees are not overwritten with
// zeros where SQLite's secure deletion is on (its "FAST" form for this one statement): those
// would be log pages written for nothing. The connection's setting is as it was after.
StoreResult<void> remove_record(sqlite::Database& db, const RecordRemoval& r, bool copy) {
  bool secure = false;
  if (copy) {
    auto setting = VOK_TRY(prepare(db, "PRAGMA secure_delete"));
    secure = VOK_TRY(step(setting)) && setting.int64(0) == 1;
  }  // the setting's statement released before it changes
  if (secure) VOK_TRY(db.exec("PRAGMA secure_delete=FAST"));
  auto st = VOK_TRY(prepare(db, "DELETE FROM records WHERE kind=?1 AND id=?2 AND scope=?3"));
  st.bind(1, r.kind).bind(2, r.id).bind(3, r.scope);
  auto removed = run(st);
  if (secure) VOK_TRY(db.exec("PRAGMA secure_delete=ON"));
  return removed;
}

// The conditions and writes, inside the caller's immediate transaction.
StoreResult<bool> apply(sqlite::Database& db, const GuardedWrite& w, const Encoded& enc,
                        const std::function<StoreResult<std::string>()>& now_text) {
  if (w.publication) VOK_TRY(check_publication_scope(db, w));
  if (w.immutable) {
    VOK_TRY(ensure_immutable_schema(db));
    if (w.immutable->epoch < 0)
      return std::unexpected(StoreError::io(IoErrorKind::invalid_input, "invalid immutable epoch"));
    auto st = VOK_TRY(
        prepare(db, "SELECT COALESCE((SELECT epoch FROM immutable_epochs WHERE scope=?1), 0)"));
    st.bind(1, w.immutable->scope);
    VOK_TRY(step(st));
    if (st.int64(0) != w.immutable->epoch) return false;
  }
  if (w.watch) {
    const auto epoch = VOK_TRY(watched_record_epoch_in(db, w.watch->scope, w.watch->kinds));
    if (epoch != w.watch->epoch) return false;
  }
  if (w.publication && !VOK_TRY(publication_conditions(db, *w.publication))) return false;
  for (const RecordGuard& g : w.guards) {
    auto st = VOK_TRY(prepare(db, "SELECT 1 FROM records WHERE kind=?1 AND scope=?2 LIMIT 1"));
    st.bind(1, g.kind).bind(2, g.scope);
    if (VOK_TRY(step(st))) return false;
  }
  const std::uint64_t max_value = w.limits.max_value_bytes;
  for (std::size_t i = 0; i < w.checks.size(); ++i) {
    const RecordCheck& c = w.checks[i];
    if (!VOK_TRY(condition_holds(db, c.kind, c.id, c.scope, enc.check_expected[i], max_value)))
      return false;
  }
  for (std::size_t i = 0; i < w.updates.size(); ++i) {
    const RecordUpdate& u = w.updates[i];
    if (!VOK_TRY(condition_holds(db, u.kind, u.id, u.scope, enc.update_expected[i], max_value)))
      return false;
  }

  for (std::size_t i = 0; i < w.removals.size(); ++i) {
    const RecordRemoval& r = w.removals[i];
    if (!VOK_TRY(condition_holds(db, r.kind, r.id, r.scope, enc.removal_expected[i], max_value)))
      return false;
  }

  const std::string now = VOK_TRY(now_text());
  for (std::size_t i = 0; i < w.updates.size(); ++i) {
    const RecordUpdate& u = w.updates[i];
    VOK_TRY(rows::write_record(
        db, rows::encoded_record_row(u.kind, u.id, u.scope, now, enc.update_values[i]),
        rows::RecordWrite::replace));
  }
  for (std::size_t i = 0; i < w.removals.size(); ++i) {
    const bool copy = std::find(enc.update_values.begin(), enc.update_values.end(),
                                enc.removal_expected[i]) != enc.update_values.end();
    VOK_TRY(remove_record(db, w.removals[i], copy));
  }
  // A derived record never takes over a record of another scope.
  for (std::size_t i = 0; i < w.derived.size(); ++i) {
    const DerivedRecord& d = w.derived[i];
    VOK_TRY(rows::write_record(
        db, rows::encoded_record_row(d.kind, d.id, d.scope, now, enc.derived_values[i]),
        rows::RecordWrite::same_scope));
  }
  if (w.publication && !VOK_TRY(write_publication(db, *w.publication, enc.publication_text)))
    return false;
  return true;
}

}  // namespace

StoreResult<bool> GuardedRecords::write(const GuardedWrite& w) const {
  if (w.publication) VOK_TRY(check_publication_write(*store_, w));
  const Encoded enc = VOK_TRY(validate(w));
  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  return immediate_if(
      db, [&] { return apply(db, w, enc, [this] { return StoreAccess::now_text(*store_); }); });
}

}  // namespace vok_store
