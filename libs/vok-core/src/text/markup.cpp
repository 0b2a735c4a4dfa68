// Text put into HTML or XML (markup.hpp).
#include "vok_core/text/markup.hpp"

namespace vok_core::text {

void append_escaped(std::string& out, std::string_view text, MarkupPlace place) {
  // Content keeps both quotes, any_attribute escapes both, and the other places escape the double
  // quote alone.
  const bool double_quote = place != MarkupPlace::content;
  const bool single_quote = place == MarkupPlace::any_attribute;
  const bool xml = place == MarkupPlace::xml;
  for (const char c : text) {
    switch (c) {
      // Text that is already escaped is escaped again: `&lt;` becomes `&amp;lt;`.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (double_quote)
          out += "&quot;";
        else
          out += c;
        break;
      case '\'':
        if (single_quote)
          out += "&#39;";
        else
          out += c;
        break;
      // The three control characters XML 1.0 allows, so they must be caught before the default
      // drops the rest.
      case '\t':
      case '\n':
      case '\r':
        out += c;
        break;
      default:
        // The cast matters where char is signed: bytes of UTF-8 characters above 0x7F would be
        // negative there and be dropped from XML.
        if (!xml || static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
}

std::string escaped(std::string_view text, MarkupPlace place) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, place);
  return out;
}

}  // namespace vok_core::text
