// Slugs of diagram titles.
#include "vok_tools/diagram/slug.hpp"

#include "diagram/scan.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_tools::diagram {

// Each inner run of other characters becomes one dash: "Login & Sign-Up!" gives "login-sign-up".
// The limit counts Unicode scalars, dashes included, not bytes.
std::string slug(std::string_view title) {
  constexpr std::size_t kMaxChars = 60;
  std::string out;
  std::size_t chars = 0;
  bool pending_dash = false;
  std::size_t i = 0;
  while (i < title.size() && chars < kMaxChars) {
    const std::size_t start = i;
    const char32_t c = vok_core::text::next_scalar(title, i);
    if (!scan::is_alphanumeric(c)) {
      // The dash is only noted here and written before the next letter or digit, so neither a
      // leading nor a closing run of punctuation produces one.
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) {
      out.push_back('-');
      pending_dash = false;
      if (++chars == kMaxChars) break;
    }
    // Only ASCII letters are lowered; other scalars are copied with their original bytes.
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else
      out.append(title.substr(start, i - start));
    ++chars;
  }
  // A title such as "?!" leaves nothing, and the file name still needs a stem.
  return out.empty() ? std::string("diagram") : out;
}

}  // namespace vok_tools::diagram
