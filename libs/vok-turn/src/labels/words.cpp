// The shared helpers of the wording sources (see words.hpp).
#include "words.hpp"

#include "vok_core/text/unicode.hpp"

namespace vok_turn::labels::words {

namespace {
// Reads values out of JSON inputs and splits text into lines without throwing on a missing key or
// a wrong type. `text_of` and `is_true` both go through `member`, which returns a reference and so
// needs this long-lived null to point at when there is nothing to return.
const Value kNull;
}  // namespace

const Value& member(const Value& input, std::string_view key) {
  if (!input.is_object()) return kNull;
  const auto it = input.find(std::string(key));
  return it == input.end() ? kNull : *it;
}

std::string text_of(const Value& input, std::string_view key) {
  const Value& v = member(input, key);
  if (!v.is_string()) return {};
  return std::string(vok_core::text::trim_white_space(v.get_ref<const std::string&>()));
}

bool non_blank(std::string_view text) {
  return !vok_core::text::trim_white_space(text).empty();
}

bool is_true(const Value& input, std::string_view key) {
  const Value& v = member(input, key);
  return v.is_boolean() && v.get<bool>();
}

// The views point into the caller's text, which must outlive them. Empty lines between line feeds
// are kept; an empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // A carriage return at the very end, with no line feed after it, stays in the line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string_view first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace vok_turn::labels::words
