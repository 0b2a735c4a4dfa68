// How a look writes what it saw of an element: its role as a person reads it, and the texts
// that identify it (names, descriptions, identifiers) in one normal form, so that a name seen
// with a narrow no-break space or a bidirectional mark compares equal to the same name typed.
//
//   identity_text  drops U+200B-U+200F, U+202A-U+202E, U+2066-U+2069 and U+FEFF; makes
//                  U+00A0, U+2009, U+200A and U+202F a plain space; trims white space; a text
//                  of at least 7 ASCII digits made only of digits, spaces, "+" and "," with at
//                  least one space (a telephone number in digit groups) loses its spaces and
//                  commas
//   role_text      tabitem "tab", textarea "text area", combobox "combo box", treeitem "row",
//                  menuitem "menu item", listitem "item", textfield "text field", radiobutton
//                  "radio button"; any other token as it is
//   first_chars    the first n characters (an ill-formed sequence counts one)
//   truncated      the element's children were cut short: the depth limit stopped the walk
//                  at an element that has children, or its subtree was not read completely
//   window_identifier  a window's accessible id as the model reads it: none when there is
//                  none or it is only white space; control characters removed but tab and line
//                  feed, and none when nothing is left
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovik_core {
struct AccessibilityNode;
}

namespace vok_computer::desktop {

std::string identity_text(std::string_view text);
std::string role_text(std::string_view token);
std::string first_chars(std::string_view text, std::size_t n);
bool truncated(const drovik_core::AccessibilityNode& node);
std::optional<std::string> window_identifier(const std::optional<std::string>& accessible_id);

}  // namespace vok_computer::desktop
