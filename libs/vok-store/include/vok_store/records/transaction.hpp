// RecordTransaction: the operations offered inside one record transaction of the store
// (TypedRecords::transact). The transaction is an immediate SQLite write transaction on
// the store's single connection, held with the connection lock for the caller's whole
// closure; everything written through it becomes visible at the commit or not at all.
//
// Every operation is bound to the transaction's scope, a project id: it is the `scope` of
// the records, the `project_id` of the conversations and artifacts it reads and writes, and
// rows of another project are refused ("record belongs to another project", "conversation
// belongs to another project"). The execution-record operations reach exactly one level
// further down: the scope's direct child projects.
//
// A failing operation leaves the transaction open; the closure decides whether to go on or
// to return its error (which rolls everything back). A closure must not call any Store
// operation: the connection lock is not re-entrant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_store/clock.hpp"
#include "vok_store/error.hpp"
#include "vok_store/sessions.hpp"

namespace vok_store {

namespace sqlite {
class Database;
}

namespace records {

using vok_core::json::Value;

// A (field name, value) condition of event_with_fields.
using EventField = std::pair<std::string, Value>;

class RecordTransaction {
 public:
  // Row times come from `clock`, which must outlive the transaction.
  RecordTransaction(std::string_view scope, sqlite::Database& db, const Clock& clock)
      : scope_(scope), db_(db), clock_(clock) {}
  RecordTransaction(const RecordTransaction&) = delete;
  RecordTransaction& operator=(const RecordTransaction&) = delete;

  std::string_view scope() const { return scope_; }

  // ---- records of the scope ----
  StoreResult<std::optional<Value>> get_record(std::string_view kind, std::string_view id);
  // (A record's stored JSON text, unread: TransactionTexts(tx).get_record, below.)
  StoreResult<void> put_record(std::string_view kind, std::string_view id, const Value& value);
  StoreResult<void> insert_record(std::string_view kind, std::string_view id, const Value& value);
  StoreResult<bool> delete_record(std::string_view kind, std::string_view id);
  StoreResult<std::vector<Value>> list_records(std::string_view kind);

  // ---- conversations of the scope ----
  StoreResult<std::optional<Value>> get_session(std::string_view id);
  StoreResult<void> put_session(std::string_view id, const Value& value);
  StoreResult<void> create_session(std::string_view id, const Value& value,
                                   SessionMark mark = SessionMark::none);
  StoreResult<std::optional<Value>> get_session_turn(std::string_view id, std::uint32_t index);
  StoreResult<void> put_session_turn(std::string_view id, std::uint32_t index, const Value& turn);

  // ---- artifacts of the scope ----
  StoreResult<std::optional<vok_core::Artifact>> get_artifact(std::string_view id);
  StoreResult<void> put_artifact(const vok_core::Artifact& artifact);

  // ---- events ----
  StoreResult<std::int64_t> append_event(std::string_view stream, const Value& value);

  // ---- parts: writes kept with the transaction, or undone alone ----
  // Runs `body()` (giving vok_core::Expected<T, E>, E constructible from a StoreError) in a
  // part of this transaction: a value keeps its writes in the transaction, an error undoes
  // them (and only them) and leaves the transaction open, so that several independent changes
  // can share one commit and a refused one leaves the others as they are. Parts may nest.
  // A part whose writes could not be undone leaves the transaction `broken`: it then never
  // commits (TypedRecords::transact rolls it back with that error).
  template <class F>
  auto part(F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    using E = typename R::error_type;
    if (auto begun = begin_part(); !begun) return std::unexpected(E(std::move(begun).error()));
    R result = body();
    if (auto ended = end_part(result.has_value()); !ended)
      return std::unexpected(E(std::move(ended).error()));
    return result;
  }
  // Why the transaction must not commit: a part's writes that could not be undone.
  const std::optional<StoreError>& broken() const { return broken_; }

  // ---- queries on JSON fields (field texts become the path "$.<field>"): tx.queries() ----
  class Queries {
   public:
    StoreResult<std::vector<Value>> matching(std::string_view kind, std::string_view field,
                                             std::string_view value);
    // The same, and every record whose field is not text (missing included): a reader that
    // must not pass over a record it cannot place sees those too.
    StoreResult<std::vector<Value>> matching_or_unplaced(std::string_view kind,
                                                         std::string_view field,
                                                         std::string_view value);
    StoreResult<std::vector<Value>> matching_states(std::string_view kind, std::string_view field,
                                                    std::string_view value,
                                                    std::string_view state_field,
                                                    const std::vector<std::string>& states,
                                                    std::uint64_t limit);
    StoreResult<std::vector<Value>> states_after(std::string_view kind,
                                                 std::string_view state_field,
                                                 const std::vector<std::string>& states,
                                                 std::optional<std::string_view> after,
                                                 std::uint64_t limit);
    StoreResult<std::vector<Value>> matching_due(std::string_view kind, std::string_view field,
                                                 std::string_view value, std::string_view due_field,
                                                 std::uint64_t now, std::uint64_t limit);
    StoreResult<std::vector<Value>> overlapping(std::string_view kind, std::string_view start_field,
                                                std::string_view end_field, std::uint64_t from,
                                                std::uint64_t until,
                                                std::optional<std::string_view> required_field,
                                                std::uint64_t limit);
    // Newest first by a numeric order field (missing counts 0), ties by id; `cursor` is the
    // JSON text [order value, id] of the last record of the previous page.
    StoreResult<std::vector<Value>> page(std::string_view kind, std::string_view order_field,
                                         std::optional<std::string_view> cursor,
                                         std::uint64_t limit);
    StoreResult<std::vector<Value>> page_matching(
        std::string_view kind, std::string_view filter_field, std::string_view filter_value,
        std::string_view order_field, std::optional<std::string_view> cursor, std::uint64_t limit);
    StoreResult<std::vector<Value>> page_filtered(
        std::string_view kind, std::string_view order_field, std::optional<std::string_view> cursor,
        std::uint64_t limit, std::optional<std::pair<std::string_view, std::string_view>> filter);
    StoreResult<std::optional<std::uint64_t>> event_with_fields(
        std::string_view stream, const std::vector<EventField>& fields);

   private:
    friend class RecordTransaction;
    explicit Queries(RecordTransaction& tx) : tx_(tx) {}
    RecordTransaction& tx_;
  };
  Queries queries() { return Queries(*this); }

  // ---- quotas: tx.quotas() ----
  class Quotas {
   public:
    StoreResult<std::optional<std::uint32_t>> used(std::string_view key,
                                                   std::uint64_t window_start);
    StoreResult<bool> reserve(std::string_view key, std::uint64_t window_start,
                              std::uint32_t limit);

   private:
    friend class RecordTransaction;
    explicit Quotas(RecordTransaction& tx) : tx_(tx) {}
    RecordTransaction& tx_;
  };
  Quotas quotas() { return Quotas(*this); }

  // ---- bounded logs of the scope: tx.logs() ----
  // A log is a list of small values under (kind, key), oldest first, one row each: an append
  // writes its own row and removes the rows past the newest `keep` in the same transaction,
  // so its cost does not grow with what the log holds. A log belongs to the scope that wrote
  // it first ("log belongs to another project"). A kind and a key of 1 to 256 bytes, `keep`
  // at least 1 ("a log needs a bounded key and keeps an entry").
  class Logs {
   public:
    StoreResult<void> append(std::string_view kind, std::string_view key, const Value& value,
                             std::uint64_t keep);
    // The log's values, oldest first (none for a log never written).
    StoreResult<std::vector<Value>> entries(std::string_view kind, std::string_view key);
    // Removes every row of the log (nothing for a log never written).
    StoreResult<void> remove(std::string_view kind, std::string_view key);

   private:
    friend class RecordTransaction;
    explicit Logs(RecordTransaction& tx) : tx_(tx) {}
    RecordTransaction& tx_;
  };
  Logs logs() { return Logs(*this); }

  // ---- execution records: the scope and its direct child projects, tx.executions() ----
  class Executions {
   public:
    // Whether `project_id` is the scope or one of its direct children.
    StoreResult<void> check_project(std::string_view project_id);
    StoreResult<void> create_project(const vok_core::Project& project);
    StoreResult<void> create_session(std::string_view id, const Value& value,
                                     SessionMark mark = SessionMark::none);
    StoreResult<std::optional<Value>> session(std::string_view id);
    StoreResult<std::optional<Value>> turn(std::string_view id, std::uint32_t index);
    StoreResult<std::optional<vok_core::Artifact>> artifact(std::string_view project_id,
                                                            std::string_view artifact_id);
    StoreResult<std::optional<vok_core::Invocation>> invocation(std::string_view project_id,
                                                                std::string_view invocation_id);
    StoreResult<std::vector<vok_core::Invocation>> invocations(std::string_view project_id,
                                                               std::string_view work);

   private:
    friend class RecordTransaction;
    explicit Executions(RecordTransaction& tx) : tx_(tx) {}
    RecordTransaction& tx_;
  };
  Executions executions() { return Executions(*this); }

 private:
  friend class TransactionTexts;

  StoreResult<std::string> now_text() const;
  // The savepoint of `part`, and its end: released (`keep`) or rolled back to and released.
  StoreResult<void> begin_part();
  StoreResult<void> end_part(bool keep);

  std::string_view scope_;
  sqlite::Database& db_;
  const Clock& clock_;
  std::optional<StoreError> broken_;
};

// The stored JSON texts of the records of a transaction's scope, unread, for a reader that
// decodes the text itself and so sees what a parsed value cannot hold (a key given twice):
// `TransactionTexts(tx).get_record(kind, id)`. Valid while the transaction lives. (Outside a
// transaction: RecordTexts, record_texts.hpp.)
class TransactionTexts {
 public:
  explicit TransactionTexts(RecordTransaction& tx) : tx_(tx) {}

  // The record's text as stored; none for a missing record, refused as get_record refuses a
  // record of another project.
  StoreResult<std::optional<std::string>> get_record(std::string_view kind, std::string_view id);

 private:
  RecordTransaction& tx_;
};

// What a commit made without its sync (TypedRecords::transact_unsynced) waits for before it
// is durable (TypedRecords::sync); 0: nothing (the commit synced itself, or none was made).
struct CommitTicket {
  std::uint64_t commit = 0;
};

// The frame of one record transaction: the held connection lock and the open immediate
// transaction. Made by TypedRecords::transact; rolls back and releases the lock as it ends
// unless committed. An `unsynced` frame commits without syncing the log (at a FULL level its
// connection is at NORMAL for that transaction alone, and back as the frame ends).
class TransactionFrame {
 public:
  struct State;
  explicit TransactionFrame(std::unique_ptr<State> state);
  TransactionFrame(TransactionFrame&&) noexcept;
  TransactionFrame& operator=(TransactionFrame&&) = delete;
  ~TransactionFrame();

  sqlite::Database& db();
  // The commit; its ticket when the sync was left for after the lock.
  StoreResult<CommitTicket> commit();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace records
}  // namespace vok_store
