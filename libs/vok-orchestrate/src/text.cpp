// The orchestrator's text helpers; see text.hpp.
#include "vok_orchestrate/text.hpp"

#include <algorithm>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_orchestrate {

namespace json = vok_core::json;

namespace {

constexpr std::size_t kStringChars = 200;
constexpr std::size_t kArrayItems = 20;
constexpr std::size_t kNameBytes = 64;

}  // namespace

// Recurses through arrays and objects and returns a shortened copy. An array of 25 items keeps its
// first 20, with no mark of the cut; an object keeps each key, unclipped.
json::Value clip_strings(const json::Value& value) {
  if (value.is_string())
    return json::Value(clip(value.get_ref<const std::string&>(), kStringChars));
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < value.size() && i < kArrayItems; ++i)
      out.push_back(clip_strings(value[i]));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [k, v] : value.items()) out[k] = clip_strings(v);
    return out;
  }
  // Numbers, booleans and null have nothing to clip.
  return value;
}

// The byte limit is also a character limit, since the accepted characters are all ASCII.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kNameBytes) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// The limit counts bytes, not characters. Blank text is refused, and so are control characters,
// newline and tab included.
bool bounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  if (vok_core::text::trim_white_space(text).empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    // next_scalar moves i forward, so the loop has no step of its own.
    const char32_t c = vok_core::text::next_scalar(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace vok_orchestrate
