// One result of a web search. Read from the search results the command-line providers
// return ("title" and "url" required, "snippet" optional); never written by the system.
#pragma once

#include <string>

#include <nlohmann/json.hpp>  // the codec's declarations need the complete value type

#include "vok_core/json/codec.hpp"

namespace vok_model {

struct WebHit {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(const WebHit&, const WebHit&) = default;
};
VOK_JSON_CODEC(WebHit);

}  // namespace vok_model
