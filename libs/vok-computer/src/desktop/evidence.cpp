// The texts of a look's elements (evidence.hpp).
#include "evidence.hpp"

#include <utility>

#include "drovik_core/tree/node.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_computer::desktop {

// Turns the names, roles and identifiers of a look into the texts shown and compared. The
// functions keep no state and do not depend on each other; each returns a new value and leaves its
// input as it was. Texts are walked by whole characters, so no UTF-8 sequence is cut.
std::string identity_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = vok_core::text::next_scalar(text, i);
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF)
      continue;
    if (c == 0x00A0 || c == 0x2009 || c == 0x200A || c == 0x202F) {
      out.push_back(' ');
      continue;
    }
    // Copies the source bytes and not the decoded scalar, so an ill-formed sequence passes through
    // unchanged.
    out.append(text.substr(at, i - at));
  }
  // Trimmed after the replacement above, so a no-break space at either end goes too.
  std::string trimmed(vok_core::text::trim_white_space(out));
  std::size_t digits = 0;
  bool spaced = false;
  for (const char c : trimmed) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == ' ')
      spaced = true;
    else if (c != '+' && c != ',')
      return trimmed;
  }
  // "+33 6 12 34 56 78" has 11 digits and spaces and becomes "+33612345678". "1,234,567" has 7
  // digits but no space and keeps its commas; "12 345" has too few digits.
  if (digits < 7 || !spaced) return trimmed;
  std::string number;
  for (const char c : trimmed)
    if (c != ' ' && c != ',') number.push_back(c);
  return number;
}

std::string role_text(std::string_view token) {
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"tabitem", "tab"},          {"textarea", "text area"},      {"combobox", "combo box"},
      {"treeitem", "row"},         {"menuitem", "menu item"},      {"listitem", "item"},
      {"textfield", "text field"}, {"radiobutton", "radio button"}};
  for (const auto& [t, shown] : kRoles)
    if (token == t) return std::string(shown);
  return std::string(token);
}

// A text shorter than n characters comes back whole, and n = 0 gives an empty one.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count)
    (void)vok_core::text::next_scalar(text, at);
  return std::string(text.substr(0, at));
}

bool truncated(const drovik_core::AccessibilityNode& node) {
  return node.omitted_children.has_value() || node.children_incomplete;
}

std::optional<std::string> window_identifier(const std::optional<std::string>& accessible_id) {
  if (!accessible_id || vok_core::text::trim_white_space(*accessible_id).empty())
    return std::nullopt;
  // Cleaning can empty an id that passed the white space test, one made only of control characters
  // for instance, so emptiness is tested again.
  std::string cleaned = drovik_macos::process::clean_name(*accessible_id);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

}  // namespace vok_computer::desktop
