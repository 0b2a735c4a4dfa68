// The full-text index as the store offers it: `TextIndex` (store.text_index()).
//
// The index is an accessory (see index/search_index.hpp): a store opened without one (a
// guarded open, or a primary open whose index could not be opened) still works, an add that
// fails is logged ("indexing failed: {error}") and dropped, and a search that fails gives no
// hits. Nothing here fails.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "vok_store/index/search_index.hpp"

namespace vok_store {

class Store;

// The full-text index of a store, a facet of its Store: valid while the store lives and
// stays where it is. Takes no connection lock.
class TextIndex {
 public:
  explicit TextIndex(const Store& store) : store_(&store) {}

  // Whether the store has an index at all.
  bool available() const;
  // Adds one text artifact of a project; a no-op without an index.
  void add(std::string_view project_id, std::string_view artifact_id, std::string_view name,
           std::string_view kind, std::string_view body) const;
  // At most `limit` hits of the project's documents for `query`, best first.
  std::vector<index::Hit> search(std::string_view project_id, std::string_view query,
                                 std::size_t limit) const;

 private:
  const Store* store_;
};

}  // namespace vok_store
