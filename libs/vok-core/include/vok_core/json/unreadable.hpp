// json::parse for text from outside that is answered with where it went wrong: the reader's
// error and the byte offset at which it was found (the offset of the first byte the reader
// could not take: 0 for an empty text, the text's size when it ended early).
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/json/error.hpp"
#include "vok_core/result.hpp"

namespace vok_core::json {

using Value = nlohmann::ordered_json;

struct Unreadable {
  Error error;
  std::size_t offset = 0;
  // The text held more values than it may ("more than <n> values"); it may be valid JSON.
  bool too_many = false;
};

// The value of one JSON document under the reader's rules (doc.hpp), or why and where not.
// The reading stops at the first value beyond `most_values` (every scalar, array and object
// counts): a caller bounds what an outsider's text may cost as a value, which is up to eight
// times the text (16 bytes a value for "0," of two). A large text's arrays and objects are
// made at their final size, so reading it costs the value and the text, nothing more.
vok_core::Expected<Value, Unreadable> parse_or_locate(
    std::string_view text, std::size_t most_values = std::numeric_limits<std::size_t>::max());

}  // namespace vok_core::json
