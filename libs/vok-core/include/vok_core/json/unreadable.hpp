// json::parse for text from outside that is answered with where it went wrong: the reader's
// error and the byte offset at which it was found (the offset of the first byte the reader
// could not take: 0 for an empty text, the text's size when it ended early).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"

namespace vok_core::json {

using Value = nlohmann::ordered_json;

struct Unreadable {
  Error error;
  std::size_t offset = 0;
};

// The value of one JSON document under the reader's rules (doc.hpp), or why and where not.
vok_core::Expected<Value, Unreadable> parse_or_locate(std::string_view text);

}  // namespace vok_core::json
