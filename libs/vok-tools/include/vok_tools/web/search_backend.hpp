// A web search back end: anything that answers a query with a list of hits. The web tool
// asks its back ends in order and uses the first non-empty answer; a back end keeps no
// per-request state, so one instance serves concurrent searches.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The JSON codec and the model types need the complete JSON value type.
#include "vok_core/json/declare.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/error.hpp"

namespace vok_tools::web {

// One search result. JSON: {"title", "url", "snippet"}.
struct Hit {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(const Hit&, const Hit&) = default;
};
VOK_JSON_CODEC(Hit);

class SearchBackend {
 public:
  virtual ~SearchBackend() = default;

  // The name shown as the "engine" of a result and used in notes.
  virtual std::string name() const = 0;
  // At most about `limit` (1 to 10) hits for the query; failures are AdapterError::Tool.
  virtual Result<std::vector<Hit>> search(std::string_view query, std::size_t limit,
                                          const vok_os::sync::CancelToken& cancel) const = 0;
};

using SharedBackend = std::shared_ptr<const SearchBackend>;

}  // namespace vok_tools::web
