// Why a model list could not be read (the local Ollama server's, the OpenCode Go service's, a
// named endpoint's or a vendor's for a key), with the text the Models screen shows for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/error_kinds.hpp"
#include "vok_core/result.hpp"

namespace vok_model::catalog {

enum class ListErrorKind : std::uint8_t {
  unreachable,  // nothing answered in time, or the address is not usable
  status,       // the service answered with a failed HTTP status
  unreadable,   // the answer could not be read, was too large, or is no model list
  client,       // no request is made to the address (no client for it, or a key would
                // cross the network in clear)
};

class ListError : public vok_core::KindAndText<ListErrorKind> {
 public:
  using KindAndText::KindAndText;
};

// A list of model names, or why there is none.
using ModelList = vok_core::Expected<std::vector<std::string>, ListError>;

}  // namespace vok_model::catalog
