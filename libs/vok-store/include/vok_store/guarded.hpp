// The items of guarded record writes and the conditions they may carry. A guarded write is
// the store's conditional, all-or-nothing write of a batch of typed records: each update
// states the exact JSON its record must hold before the write (or that it must not exist),
// checks state the same without writing, guards state that a kind is absent from a scope,
// derived records follow the batch unconditionally, and the scope's immutable epoch and
// watched epoch may be required to hold given values. Its answer is applied (true), not
// applied (false: a condition did not hold and nothing was written) or a StoreError.
//
// Records are compared by their exact compact JSON text, so the stored text and the
// encoding of `expected` come from the same encoder (vok_core::json's writer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/doc.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

// Write `value` as record (kind, id) in `scope`. With `expected`: the record must exist in
// the same scope with exactly that JSON. Without: no record (kind, id) may exist anywhere.
struct RecordUpdate {
  std::string kind;
  std::string id;
  std::string scope;
  vok_core::json::Value value;
  std::optional<vok_core::json::Value> expected;
};

// The condition of an update, with nothing written.
struct RecordCheck {
  std::string kind;
  std::string id;
  std::string scope;
  std::optional<vok_core::json::Value> expected;
};

// No record of `kind` may exist in `scope`.
struct RecordGuard {
  std::string kind;
  std::string scope;
};

// Written after the updates without condition; an existing record (kind, id) is
// overwritten only when it has the same scope (one of another scope stays untouched).
struct DerivedRecord {
  std::string kind;
  std::string id;
  std::string scope;
  vok_core::json::Value value;
};

// A write-once byte record.
struct ImmutableRecord {
  std::string kind;
  std::string id;
  std::string scope;
  std::string bytes;
};

// The scope's immutable epoch must equal `epoch`.
struct ImmutableEpochCondition {
  std::string scope;
  std::int64_t epoch = 0;
};

// The scope's watched epoch over `kinds` must equal `epoch`.
struct WatchCondition {
  std::string scope;
  std::vector<std::string> kinds;
  std::uint64_t epoch = 0;
};

// Item limit of the wrappers that take no limit of their own.
inline constexpr std::uint64_t kDefaultMaxItems = 1024;

struct WriteLimits {
  std::uint64_t max_value_bytes = 0;  // one encoded value; the largest stored JSON compared
  std::uint64_t max_total_bytes = 0;  // the whole batch
  std::uint64_t max_items = kDefaultMaxItems;
};

// A watch is a scope of 1 to 256 bytes and 1 to 32 distinct kinds of 1 to 256 bytes, none
// holding a control character; anything else is ImmutableConflict.
StoreResult<void> validate_record_watch(std::string_view scope,
                                        const std::vector<std::string>& kinds);

}  // namespace vok_store
