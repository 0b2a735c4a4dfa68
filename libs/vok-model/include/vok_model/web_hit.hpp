// One result of a web search. Read from the search results the command-line providers
// return ("title" and "url" required, "snippet" optional); never written by the system.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"

namespace vok_model {

struct WebHit {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(const WebHit&, const WebHit&) = default;
};
VOK_JSON_CODEC(WebHit);

// The elements of a JSON array that read as a WebHit and whose url begins "http://" or
// "https://", in order, at most `limit` of them.
std::vector<WebHit> hits_from(const nlohmann::ordered_json& results, std::size_t limit);

}  // namespace vok_model
