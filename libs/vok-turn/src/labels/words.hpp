// Helpers the wording sources of the labels share: the text of an input key and the tests
// on it (see labels.hpp for the conventions).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value.hpp"

namespace vok_turn::labels::words {

using Value = vok_core::json::Value;

// The key's string value trimmed of white space at both ends; empty for anything else.
std::string text_of(const Value& input, std::string_view key);
// Holds a character that is not white space.
bool non_blank(std::string_view text);
// The key holds the JSON boolean true.
bool is_true(const Value& input, std::string_view key);
// The key's value, or null when the input is not an object or has no such key.
const Value& member(const Value& input, std::string_view key);
// The lines of a text: the parts between line feeds, without a carriage return before a
// line feed; a final line feed starts no further line.
std::vector<std::string_view> lines_of(std::string_view text);
// The first line of a text (the whole text when it has no line feed).
std::string_view first_line(std::string_view text);

}  // namespace vok_turn::labels::words
