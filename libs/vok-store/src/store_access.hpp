// Access to a Store's private parts for the store's own modules (index, guarded writes,
// output publication) that live in their own files: the connection, the location guard and
// the search index. Nothing outside libs/vok-store sees this header.
#pragma once

#include <memory>

#include "connection.hpp"
#include "vok_store/store.hpp"
#include "vok_store/store_location.hpp"

namespace vok_store {

struct StoreAccess {
  static Connection& connection(const Store& s) { return *s.connection_; }
  // Null for a primary handle.
  static const StoreLocation* location(const Store& s) { return s.location_.get(); }
  // Null when the store has no index; opens it on its first use.
  static const index::SearchIndex* search_index(const Store& s);
};

}  // namespace vok_store
