// The stored JSON texts of typed records and events, unread: `RecordTexts`
// (store.record_texts()).
//
// The rows are those of TypedRecords (typed_records.hpp), handed back as the text the store
// keeps, for a reader that decodes each text itself and so sees what a parsed value cannot hold
// (a key given twice), or shows a row whole. A text is not checked here, so the caller's reading
// is the check. Inside a record transaction, records::TransactionTexts (records/transaction.hpp)
// reads a record of the scope the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_store/error.hpp"

namespace vok_store {

class Store;

// The stored texts of a store's typed records and events, a facet of its Store: valid while
// the store lives and stays where it is. Every operation is a blocking call under the store's
// connection lock.
class RecordTexts {
 public:
  explicit RecordTexts(const Store& store) : store_(&store) {}

  // The record's JSON text as stored (TypedRecords::get's row).
  StoreResult<std::optional<std::string>> get(std::string_view kind, std::string_view id) const;
  // The records of `kind` in `scope` as (id, text), oldest write first (TypedRecords::list's
  // rows).
  StoreResult<std::vector<std::pair<std::string, std::string>>> list(std::string_view kind,
                                                                     std::string_view scope) const;
  // At most `limit` events of the stream numbered above `after`, in order, as (number, text)
  // (TypedRecords::list_events's rows).
  StoreResult<std::vector<std::pair<std::int64_t, std::string>>> list_events(
      std::string_view stream, std::int64_t after, std::uint64_t limit) const;

 private:
  const Store* store_;
};

}  // namespace vok_store
