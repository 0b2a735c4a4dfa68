/*
 * Decides which actions can be offered for one element, from its role token, its states, its
 * interfaces and the names of the actions it reports. The rules of available_actions run one after
 * another on a list that starts empty, and a word that several rules yield keeps its first place.
 * The result depends on the arguments alone; no accessibility bus is asked here.
 */
#include "drovik_macos/atspi/actions.hpp"

#include <algorithm>
#include <array>

#include "drovik_core/tree/roles.hpp"

namespace drovik_macos::atspi {
namespace {

// Folds only ASCII A to Z, so the locale has no influence and the bytes of multi-byte UTF-8
// characters are compared as they stand.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool names_any(const std::vector<std::string>& names, const std::array<std::string_view, N>& of) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::any_of(of.begin(), of.end(), [&](std::string_view w) { return iequals(n, w); });
  });
}

void push_unique(std::vector<std::string>& list, std::string_view action) {
  if (std::find(list.begin(), list.end(), action) == list.end()) list.emplace_back(action);
}

bool one_of(std::string_view token, std::initializer_list<std::string_view> tokens) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

// Unknown names are ignored, and a repeated name changes nothing. No name sets scroll_to, so a
// caller has to fill it in before ScrollTo can be offered.
Interfaces Interfaces::from_names(const std::vector<std::string>& names) {
  Interfaces i;
  for (const auto& n : names) {
    if (n == "org.a11y.atspi.Action") i.action = true;
    if (n == "org.a11y.atspi.Component") i.component = true;
    if (n == "org.a11y.atspi.Selection") i.selection = true;
    if (n == "org.a11y.atspi.Text") i.text = true;
    if (n == "org.a11y.atspi.EditableText") i.editable_text = true;
    if (n == "org.a11y.atspi.Value") i.value = true;
  }
  return i;
}

bool activates_by_selection(std::string_view token) {
  return one_of(token, {"row", "tab", "cell", "option", "treeitem", "listitem"});
}

std::vector<std::string> available_actions(std::string_view token, StateSet states,
                                           const Interfaces& interfaces,
                                           const std::vector<std::string>& names) {
  using drovik_core::roles::is_interactive_role;
  using drovik_core::roles::is_toggleable_role;
  std::vector<std::string> actions;
  constexpr std::array<std::string_view, 6> kClick = {"click", "press", "activate",
                                                      "jump",  "open",  "confirm"};
  const bool click = names_any(names, kClick);
  if (click) {
    push_unique(actions, "Click");
    if (is_toggleable_role(token)) push_unique(actions, "Toggle");
  } else if (activates_by_selection(token) && states.has(State::selectable)) {
    push_unique(actions, "Click");
  }
  constexpr std::array<std::string_view, 1> kToggle = {"toggle"};
  if (names_any(names, kToggle)) push_unique(actions, "Toggle");
  constexpr std::array<std::string_view, 4> kMenu = {"showmenu", "show menu", "menu",
                                                     "context menu"};
  // On a menubutton or combobox a menu name adds no RightClick: the names "press" and "menu" yield
  // Click and RightClick on a plain button, but Click alone on a menubutton.
  if (names_any(names, kMenu) && token != "menubutton" && token != "combobox")
    push_unique(actions, "RightClick");
  if (interfaces.component && interfaces.scroll_to) push_unique(actions, "ScrollTo");
  constexpr std::array<std::string_view, 1> kScroll = {"scroll"};
  if (token == "scrollarea" || names_any(names, kScroll)) push_unique(actions, "Scroll");
  constexpr std::array<std::string_view, 4> kStep = {"increase", "decrease", "increment",
                                                     "decrement"};
  const bool editable_text =
      (token == "textfield" || token == "combobox") && states.has(State::editable);
  bool value_settable = false;
  if (one_of(token, {"slider", "incrementor", "scrollbar", "switch", "checkbox", "radiobutton",
                     "combobox", "colorwell", "handle"}))
    value_settable = interfaces.value && !states.has(State::read_only);
  // Editable text counts as settable even without the Value interface, and this also decides the
  // combobox case of Select below. An editable combobox without Value therefore gets SetValue,
  // Select and TypeText.
  if (editable_text) value_settable = true;
  if (names_any(names, kStep) || value_settable) push_unique(actions, "SetValue");
  if ((one_of(token, {"list", "listbox", "table", "outline"}) && interfaces.selection) ||
      (token == "combobox" && value_settable))
    push_unique(actions, "Select");
  if (states.has(State::focusable) &&
      (is_interactive_role(token) || one_of(token, {"row", "list", "table", "group", "outline",
                                                    "browser", "webarea", "scrollarea"})))
    push_unique(actions, "SetFocus");
  if (editable_text) push_unique(actions, "TypeText");
  constexpr std::array<std::string_view, 3> kExpand = {"expand", "collapse", "expand or contract"};
  // Both words are added together, whichever of the two the element could do at the moment; the
  // current expanded state is not looked at.
  if (states.has(State::expandable) || names_any(names, kExpand)) {
    push_unique(actions, "Expand");
    push_unique(actions, "Collapse");
  }
  return actions;
}

}  // namespace drovik_macos::atspi
