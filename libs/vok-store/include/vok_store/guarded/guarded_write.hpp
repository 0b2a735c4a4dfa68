// A guarded record write: the store's conditional, all-or-nothing write of a batch of typed
// records, made by GuardedRecords::write from one GuardedWrite. Each update states the exact
// JSON its record must hold before the write (or that it must not exist), checks state the
// same without writing, guards state that a kind is absent from a scope, derived records
// follow the batch unconditionally, removals take away records that still hold what they
// name, the scope's immutable epoch and watched epoch may be
// required to hold given values, and an output publication may complete an invocation in
// the same transaction. Its answer is applied (true), not applied (false: a condition did
// not hold and nothing was written) or a StoreError.
//
//   auto applied = VOK_TRY(store.guarded().write({
//       .updates = {{"design", id, scope, value, stored}},
//       .limits = {.max_value_bytes = 131072, .max_total_bytes = 1048576},
//       .watch = WatchCondition{scope, {"design"}, epoch},
//   }));
//
// Records are compared by their exact compact JSON text, so the stored text and the
// encoding of `expected` come from the same encoder (vok_core::json's writer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_store/guarded/output_publication.hpp"

namespace vok_store {

// Write `value` as record (kind, id) in `scope`. With `expected`: the record must exist in
// the same scope with exactly that JSON. Without: no record (kind, id) may exist anywhere.
struct RecordUpdate {
  std::string kind;
  std::string id;
  std::string scope;
  vok_core::json::BoxedValue value;
  std::optional<vok_core::json::BoxedValue> expected;
};

// The condition of an update, with nothing written.
struct RecordCheck {
  std::string kind;
  std::string id;
  std::string scope;
  std::optional<vok_core::json::BoxedValue> expected;
};

// Remove record (kind, id), which must exist in `scope` with exactly the JSON `expected`.
struct RecordRemoval {
  std::string kind;
  std::string id;
  std::string scope;
  vok_core::json::BoxedValue expected;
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
  vok_core::json::BoxedValue value;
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

// Item limit of a write that sets none of its own.
inline constexpr std::uint64_t kDefaultMaxItems = 1024;

// The limits of one guarded write. The byte limits have no default: a write that leaves
// them at 0 fits nothing and fails with RecordTooLarge.
struct WriteLimits {
  // One encoded value; also the largest stored JSON a comparison accepts.
  std::uint64_t max_value_bytes = 0;
  // The byte budget of the whole batch. It counts every text the write carries: the
  // immutable and watch scopes and the watched kinds, the kind and scope of every guard,
  // the kind, id and scope of every check, update, derived record and removal (with
  // `count_keys`), every encoded `expected` and value, and a publication's invocation,
  // output and publication texts.
  std::uint64_t max_total_bytes = 0;
  // Updates, checks, guards, derived records and removals together; at most 16384.
  std::uint64_t max_items = kDefaultMaxItems;
  // Off: the kind, id and scope of the records leave the budget to their values, so a
  // single record may spend it all on its expected and new value (the image registry's
  // 2 MiB value compared and replaced within 4 MiB).
  bool count_keys = true;
};

// Everything one guarded write carries; the argument of GuardedRecords::write. Lists are
// tested and written in order: guards, checks, updates, removals, then derived records.
struct GuardedWrite {
  std::vector<RecordUpdate> updates{};
  std::vector<RecordCheck> checks{};
  std::vector<RecordGuard> guards{};
  std::vector<DerivedRecord> derived{};
  // Removed after the updates; counted with the items.
  std::vector<RecordRemoval> removals{};
  WriteLimits limits{};
  // Every item must then lie in the watch's scope, and there must be an update.
  std::optional<WatchCondition> watch{};
  // Every item must then lie in the condition's scope, and there must be an update.
  std::optional<ImmutableEpochCondition> immutable{};
  // Completes an invocation and publishes its outputs in the same transaction; needs the
  // watch, whose scope is the publication's scope (see output_publication.hpp).
  std::optional<PublicationWrite> publication{};
  // The values and expected texts are encodings of bytes proved by digest (base64 text), or
  // hold no free text (identities, digests, counts): stored and compared as given, not
  // scrubbed of credentials. Scrubbing could only rewrite a chance match (an identity shaped
  // like a token), which would corrupt the record, and it cannot see a credential encoded
  // bytes may hold. Derived records and publications are scrubbed as always.
  bool encoded = false;
};

}  // namespace vok_store
