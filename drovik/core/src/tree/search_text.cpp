// The search form of a text, in one pass over its scalar values.
#include "drovik_core/tree/search_text.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_core::search_text {

std::string normalize(std::string_view text) {
  namespace t = vok_core::text;
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      const char c = static_cast<char>(b);
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending = !out.empty();
        continue;
      }
      if (pending) out.push_back(' ');
      pending = false;
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      continue;
    }
    const std::size_t start = i;
    const char32_t c = t::next_scalar(text, i);
    if (is_directional_mark(c)) continue;
    if (t::is_white_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out += t::to_lower(text.substr(start, i - start));
  }
  return out;
}

}  // namespace drovik_core::search_text
