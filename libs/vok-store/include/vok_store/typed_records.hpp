// Typed records of higher layers and the append-only event log: `TypedRecords`
// (store.records()).
//
// A typed record is a JSON value filed under a kind, an id and a scope (a project id, or
// empty); a kind and id name at most one record in the whole store, whatever its scope.
// Event numbers grow across all streams and are never reused. Record transactions
// (`transact`, see records/transaction.hpp) read and write typed records, conversations and
// artifacts of one project all or nothing. The records' and events' stored JSON texts, unread,
// are read through a facet of their own (RecordTexts, record_texts.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_store/clock.hpp"
#include "vok_store/error.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store {

class Store;

// One (kind, id, scope, value) record of TypedRecords::put_all.
struct RecordEntry {
  std::string kind;
  std::string id;
  std::string scope;
  vok_core::json::BoxedValue value;
};

// The typed records and events of a store, a facet of its Store: valid while the store lives
// and stays where it is. Every operation is a blocking call under the store's connection lock.
class TypedRecords {
 public:
  using Value = vok_core::json::Value;

  explicit TypedRecords(const Store& store) : store_(&store) {}

  StoreResult<std::optional<Value>> get(std::string_view kind, std::string_view id) const;
  StoreResult<bool> exists(std::string_view kind, std::string_view id) const;
  // Inserts or replaces the record.
  StoreResult<void> put(std::string_view kind, std::string_view id, std::string_view scope,
                        const Value& value) const;
  // Every record in one transaction: all are stored or none.
  StoreResult<void> put_all(const std::vector<RecordEntry>& records) const;
  // Whether a record was there to remove.
  StoreResult<bool> remove(std::string_view kind, std::string_view id) const;
  // Removes the records of `kind` with these ids in one transaction, all or none; answers how
  // many were there.
  StoreResult<std::uint64_t> remove_all(std::string_view kind,
                                        const std::vector<std::string>& ids) const;
  // The ids of the records of `kind`, in id order, read from the key alone: their values are
  // not read, so a caller that takes large records one at a time lists them at no cost.
  StoreResult<std::vector<std::string>> ids(std::string_view kind) const;
  // The records of `kind` (in `scope` when given), oldest write first.
  StoreResult<std::vector<Value>> list(std::string_view kind,
                                       std::optional<std::string_view> scope) const;
  // The records of `kind` whose member `state_field` is one of `states` and whose member
  // `time_field` is at least `since`.
  StoreResult<std::vector<Value>> in_states(std::string_view kind, std::string_view state_field,
                                            const std::vector<std::string>& states,
                                            std::string_view time_field, std::uint64_t since) const;

  // The records of `kind` (in listing order) in which `first` or `second` is a member that is
  // not null, or whose member `time_field` is a number at least `since`: a narrowing the
  // store does before any record is decoded. The caller still checks what it reads.
  StoreResult<std::vector<Value>> present_or_since(std::string_view kind, std::string_view first,
                                                   std::string_view second,
                                                   std::string_view time_field,
                                                   std::uint64_t since) const;
  // The records of `kind` (in listing order) that may wait for someone: a member "question" or
  // "schedule" that is not null, or a member "finished_ms" that is a number at least `since` in
  // a record whose "state" is "failed" or whose "report_to" is not null. Read through an index
  // of such records, so the listing costs what it finds, not how many records the kind holds;
  // a row whose text is not JSON is passed over. The caller still checks what it reads.
  StoreResult<std::vector<Value>> waiting(std::string_view kind, std::uint64_t since) const;

  // Appends `value` to the event stream and answers its number.
  StoreResult<std::int64_t> append_event(std::string_view stream, const Value& value) const;
  // At most `limit` events of the stream numbered above `after`, in order.
  StoreResult<std::vector<std::pair<std::int64_t, Value>>> list_events(std::string_view stream,
                                                                       std::int64_t after,
                                                                       std::uint64_t limit) const;
  // The number of the stream's last event; 0 for an empty stream.
  StoreResult<std::int64_t> last_event(std::string_view stream) const;
  // Removes the events of the stream beyond its newest `keep`, and, when `before` is given,
  // every one appended before that time; answers how many went. One statement walking the
  // stream's index: the cost grows with the rows removed and `keep`, never with other streams.
  StoreResult<std::uint64_t> trim_events(std::string_view stream, std::uint64_t keep,
                                         std::optional<vok_core::time::DateTime> before) const;

  // Runs `closure(RecordTransaction&)` once inside one immediate transaction bound to the
  // project `scope`: commits when it gives a value, rolls back when it gives an error. The
  // closure gives vok_core::Expected<T, E> with E constructible from a StoreError.
  template <class F>
  auto transact(std::string_view scope, F&& closure) const
      -> std::invoke_result_t<F&, records::RecordTransaction&> {
    return run_transaction(scope, closure, nullptr);
  }

  // The same, but the commit leaves the sync of the log for after the connection lock:
  // `ticket` gets what `sync` waits for before the commit is durable. The commit is visible
  // to every later read at once; the caller tells no one outside the program of it before
  // `sync` answered. Every commit of the store made after it, synced, makes it durable too.
  template <class F>
  auto transact_unsynced(std::string_view scope, records::CommitTicket& ticket, F&& closure) const
      -> std::invoke_result_t<F&, records::RecordTransaction&> {
    return run_transaction(scope, closure, &ticket);
  }

  // Returns once the commit of `ticket` is durable: one sync of the log, without the
  // connection lock, serves every commit that left its sync before that sync began.
  StoreResult<void> sync(records::CommitTicket ticket) const;
  // The syncs of the log `sync` has made so far, for tests and benchmarks (the syncs SQLite
  // makes in a synced commit are not among them).
  std::uint64_t log_syncs() const;

 private:
  template <class F>
  auto run_transaction(std::string_view scope, F& closure, records::CommitTicket* unsynced) const
      -> std::invoke_result_t<F&, records::RecordTransaction&> {
    using R = std::invoke_result_t<F&, records::RecordTransaction&>;
    using E = typename R::error_type;
    // E may be constructible from a StoreError only explicitly, which VOK_TRY cannot do.
    auto frame = begin_transaction(unsynced != nullptr);
    if (!frame) return std::unexpected(E(std::move(frame).error()));
    records::RecordTransaction tx(scope, frame->db(), clock());
    R result = closure(tx);
    if (!result) return result;  // the frame rolls back as it ends
    if (tx.broken()) return std::unexpected(E(*tx.broken()));
    auto c = frame->commit();
    if (!c) return std::unexpected(E(std::move(c).error()));
    if (unsynced) *unsynced = *c;
    return result;
  }

  // Takes the connection lock and begins the immediate transaction of `transact`; an
  // `unsynced` one commits without its sync.
  StoreResult<records::TransactionFrame> begin_transaction(bool unsynced) const;
  // The store's time source.
  const Clock& clock() const;

  const Store* store_;
};

}  // namespace vok_store
