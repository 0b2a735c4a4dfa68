// The identifier, name and path rules, and the small text forms the checks share.
#include "vok_design/model/text_rules.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_design::model {

namespace {

// Compares against ASCII ranges directly, so the answer does not depend on the locale as
// std::isalnum would.
bool id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool hex_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// No code point below U+0020 nor from U+007F to U+009F; the text must be well-formed UTF-8.
bool free_of_controls(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const vok_core::text::Decoded d = vok_core::text::decode_at(text, i);
    if (!d.valid) return false;
    // The test is on the decoded value, not on bytes: 0x80 to 0x9f also occur as continuation
    // bytes inside ordinary characters.
    if (d.value < 0x20 || (d.value >= 0x7f && d.value <= 0x9f)) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

bool id(std::string_view text) {
  // The limit is in bytes, which here equals characters, since only ASCII passes.
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text)
    if (!id_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool name(std::string_view text) {
  if (text.size() > 512) return false;
  if (!free_of_controls(text)) return false;
  // A name made only of white space is refused, and so is an empty one.
  return !vok_core::text::trim_white_space(text).empty();
}

bool path(std::string_view text) {
  if (text.empty() || text.size() > 240) return false;
  for (const char c : text)
    if (c == '\0' || c == ':' || c == '\\') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refusing empty segments also refuses a leading slash, a trailing slash and "a//b", so the
    // path stays relative; refusing ".." keeps it from climbing.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool color(std::string_view text) {
  // A hash sign with six or eight hex digits. The size is tested first, so text[0] exists.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return false;
  for (const char c : text.substr(1))
    if (!hex_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hex_digest(std::string_view text) {
  // 64 hex digits spell 32 bytes; either letter case passes.
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!hex_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool label(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most && free_of_controls(text);
}

}  // namespace vok_design::model
