// Text put into HTML or XML: the one escaper of the system. Where the text goes decides which
// characters become references; each place's set is fixed, since pages, documents and peers
// read these bytes.
#pragma once

#include <string>
#include <string_view>

namespace vok_core::text {

enum class MarkupPlace {
  // Element content: "&" as "&amp;", "<" as "&lt;", ">" as "&gt;"; quotation marks stay.
  content,
  // A value between double quotes: content's three and `"` as "&quot;".
  quoted_attribute,
  // A value between either quote: quoted_attribute's four and "'" as "&#39;".
  any_attribute,
  // XML 1.0 content or a double-quoted value: quoted_attribute's four, and the characters
  // below U+0020 that XML cannot hold (all but tab, line feed and carriage return) left out.
  xml,
};

// `text` escaped for `place`, appended to `out`.
void append_escaped(std::string& out, std::string_view text, MarkupPlace place);

// `text` escaped for `place`.
std::string escaped(std::string_view text, MarkupPlace place);

}  // namespace vok_core::text
