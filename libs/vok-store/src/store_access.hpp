// Access to a Store's private parts for the store's own sections, which live in their own
// files below the handle: the connection, the folder, the clock and the time text of the
// rows written, the handle's identity, the workspace fence, the location guard and the search
// index. The handle defines each (store.cpp), so that a section includes this header and
// never store.hpp, which includes the sections. Nothing outside libs/vok-store sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "connection.hpp"
#include "vok_store/clock.hpp"
#include "vok_store/error.hpp"

namespace vok_os::fs {
class File;
}

namespace vok_store {

class Store;
class StoreLocation;
namespace index {
class SearchIndex;
}

struct StoreAccess {
  static Connection& connection(const Store& s);
  static const std::filesystem::path& root(const Store& s);
  static const Clock& clock(const Store& s);
  // The time text of "now" by the handle's clock, for the rows it writes.
  static StoreResult<std::string> now_text(const Store& s);
  static std::uint64_t identity(const Store& s);
  static StoreResult<vok_os::fs::File> try_workspace_fence(const Store& s);
  // Null for a primary handle.
  static const StoreLocation* location(const Store& s);
  // Null when the store has no index.
  static const index::SearchIndex* search_index(const Store& s);
};

}  // namespace vok_store
