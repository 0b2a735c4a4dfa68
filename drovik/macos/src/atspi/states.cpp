#include "drovik_macos/atspi/states.hpp"

#include "drovik_core/tree/roles.hpp"
#include "drovik_macos/atspi/roles.hpp"

namespace drovik_macos::atspi {

bool outside_viewport(const drovik_core::Rect& b, const drovik_core::Rect& v) {
  if (!(v.width > 0) || !(v.height > 0)) return true;
  return b.x >= v.x + v.width || b.y >= v.y + v.height || b.x + b.width <= v.x ||
         b.y + b.height <= v.y;
}

std::vector<std::string> state_words(std::uint32_t role, std::string_view token, StateSet s,
                                     const StateContext& context) {
  std::vector<std::string> words;
  const auto r = static_cast<Role>(role);
  if (s.has(State::focused)) words.emplace_back("focused");
  if (!s.has(State::enabled)) words.emplace_back("disabled");
  if (r == Role::password_text) words.emplace_back("secure");
  if (s.has(State::expanded)) words.emplace_back("expanded");
  if (drovik_core::roles::is_toggleable_role(token)) {
    if (s.has(State::checked))
      words.emplace_back("checked");
    else if (s.has(State::indeterminate))
      words.emplace_back("indeterminate");
  }
  if (s.has(State::selected)) words.emplace_back("selected");
  if (!s.has(State::visible)) words.emplace_back("hidden");
  if (s.has(State::busy)) words.emplace_back("busy");
  if (s.has(State::modal)) words.emplace_back("modal");
  if (s.has(State::required)) words.emplace_back("required");
  if (token == "button" && (s.has(State::pressed) || s.has(State::checked)))
    words.emplace_back("pressed");
  if (s.has(State::read_only) || (token == "textfield" && !s.has(State::editable)))
    words.emplace_back("readonly");
  // Only geometry says an element is out of view: SHOWING is also missing for an element
  // whose window is covered or not yet mapped, which is no evidence of where it lies.
  if (context.bounds && context.viewport && outside_viewport(*context.bounds, *context.viewport))
    words.emplace_back("offscreen");
  return words;
}

std::string toggle_value(StateSet states) {
  if (states.has(State::checked)) return "1";
  if (states.has(State::indeterminate)) return "2";
  return "0";
}

}  // namespace drovik_macos::atspi
