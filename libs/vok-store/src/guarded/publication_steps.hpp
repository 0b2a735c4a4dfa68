// The steps an output publication adds to a guarded write (see
// vok_store/guarded/output_publication.hpp), called by the guarded write at fixed points: before
// its validation, at the end of its validation, first in its transaction, after its epoch
// conditions and after its record writes. Each in-transaction step runs on the write's connection
// with its lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sqlite/database.hpp"
#include "vok_store/guarded/guarded_write.hpp"
#include "vok_store/guarded/output_publication.hpp"

namespace vok_store {

class Store;

// Before anything else, for a write that carries a publication: the publication belongs to
// `store`, publishes 1 to 64 records, the write has a watch (whose scope is the
// publication's), and the write's limits suit a publication (ImmutableConflict or
// RecordTooLarge otherwise).
StoreResult<void> check_publication_write(const Store& store, const GuardedWrite& w);

// After the record lists were validated: the item count, the bytes of the invocation and
// output texts (counted through `count`, which answers false when the budget is exceeded),
// the published records, and then the publication text, which is returned once counted.
// `update_values` are the encoded values of the write's updates, in order.
StoreResult<std::string> validate_publication(const GuardedWrite& w,
                                              const std::vector<std::string>& update_values,
                                              std::uint64_t items,
                                              const std::function<bool(std::uint64_t)>& count);

// First in the transaction: the publication's project must match its scope.
StoreResult<void> check_publication_scope(const sqlite::Database& db, const GuardedWrite& w);

// After the epoch conditions: the blobs are unchanged, the invocation is still running with
// the observed text and has no outputs yet. False means "not applied".
StoreResult<bool> publication_conditions(const sqlite::Database& db, const PublicationWrite& p);

// After the record writes: the publication, artifact and output rows and the invocation's
// completion. False ("not applied") when the invocation row did not change.
StoreResult<bool> write_publication(sqlite::Database& db, const PublicationWrite& p,
                                    const std::string& publication_text);

}  // namespace vok_store
