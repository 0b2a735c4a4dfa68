// What the tests of the search index and of the store's search both read from a result.
#pragma once

#include <string>
#include <vector>

#include "vok_store/index/search_index.hpp"

namespace vok_store::fixtures {

// The artifact ids of the hits, in their order.
inline std::vector<std::string> hit_ids(const std::vector<index::Hit>& hits) {
  std::vector<std::string> out;
  for (const index::Hit& h : hits) out.push_back(h.artifact_id);
  return out;
}

}  // namespace vok_store::fixtures
