// One scoped record's stored JSON text as the store holds it, not parsed: for a caller that
// reads a large record whose text it checks itself (the encoded text of bytes), where
// GuardedRecords::get_in_scope_bounded would build a value of it first.
//
//   auto text = VOK_TRY(vok_store::record_text_in_scope(store, "design", id, scope, limit));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_store/error.hpp"

namespace vok_store {

class Store;

// The text of record (kind, id) in `scope`, or nothing when there is none there. A stored text
// over `json_limit` bytes is RecordTooLarge, never copied out.
StoreResult<std::optional<std::string>> record_text_in_scope(const Store& store,
                                                             std::string_view kind,
                                                             std::string_view id,
                                                             std::string_view scope,
                                                             std::uint64_t json_limit);

}  // namespace vok_store
