// Record watches: a scope and the record kinds registered for it, with a mutation clock
// (the watched epoch) that the database's triggers advance inside the same transaction
// whenever a record of a watched kind in that scope is inserted, replaced, updated or
// deleted. Reading the clock twice and finding the same value proves that no watched record
// of the scope changed in between. GuardedRecords::register_watch and watched_epoch
// give the clock; a guarded write may require it to hold a value (see guarded_write.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_store/error.hpp"

namespace vok_store {

// A watch is a scope of 1 to 256 bytes and 1 to 32 distinct kinds of 1 to 256 bytes, none
// holding a control character; anything else is ImmutableConflict.
StoreResult<void> validate_record_watch(std::string_view scope,
                                        const std::vector<std::string>& kinds);

}  // namespace vok_store
