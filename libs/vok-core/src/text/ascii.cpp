// ASCII case mapping, case-insensitive comparison and trimming of byte sets.
#include "vok_core/text/ascii.hpp"

namespace vok_core::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // The loop indexes both texts by the length of a, so the lengths must be equal first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ascii_start(std::string_view s, std::string_view chars) {
  const std::size_t b = s.find_first_not_of(chars);
  // `chars` is a set of bytes, not a prefix. If s holds nothing else, the result is an empty view
  // at its end; passing npos to substr would throw.
  return s.substr(b == std::string_view::npos ? s.size() : b);
}

std::string_view trim_ascii_end(std::string_view s, std::string_view chars) {
  const std::size_t e = s.find_last_not_of(chars);
  return s.substr(0, e == std::string_view::npos ? 0 : e + 1);
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
  // The result is a view into s and lives no longer than the text behind it.
  return trim_ascii_end(trim_ascii_start(s, chars), chars);
}

}  // namespace vok_core::text
