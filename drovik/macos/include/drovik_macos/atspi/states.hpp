// AT-SPI state sets and the engine's state words. An object reports its states as a bit set
// (GetState: two 32-bit words, bit n of the set being state number n of at-spi2-core's
// AtspiStateType); the engine describes an element with a short list of words, always in
// this order: "focused", "disabled", "secure", "expanded", "checked" or "indeterminate",
// "selected", "hidden", "busy", "modal", "required", "pressed", "readonly", "offscreen".
//
//   focused        FOCUSED
//   disabled       ENABLED missing
//   secure         the password role
//   expanded       EXPANDED
//   checked        CHECKED, for check boxes, radio buttons and switches
//   indeterminate  INDETERMINATE (and not CHECKED), for the same roles
//   selected       SELECTED
//   hidden         VISIBLE missing
//   busy           BUSY
//   modal          MODAL
//   required       REQUIRED
//   pressed        PRESSED or CHECKED, for buttons
//   readonly       READ_ONLY; or a text field that is not EDITABLE
//   offscreen      the element's bounds lie outside the viewport its clipping ancestors
//                  leave (a viewport with no area hides everything); never without both
//                  the bounds and the viewport
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/tree/geometry.hpp"

namespace drovik_macos::atspi {

enum class State : std::uint8_t {
  invalid = 0,
  active = 1,
  armed = 2,
  busy = 3,
  checked = 4,
  collapsed = 5,
  defunct = 6,
  editable = 7,
  enabled = 8,
  expandable = 9,
  expanded = 10,
  focusable = 11,
  focused = 12,
  has_tooltip = 13,
  horizontal = 14,
  iconified = 15,
  modal = 16,
  multi_line = 17,
  multiselectable = 18,
  opaque = 19,
  pressed = 20,
  resizable = 21,
  selectable = 22,
  selected = 23,
  sensitive = 24,
  showing = 25,
  single_line = 26,
  stale = 27,
  transient = 28,
  vertical = 29,
  visible = 30,
  manages_descendants = 31,
  indeterminate = 32,
  required = 33,
  truncated = 34,
  animated = 35,
  invalid_entry = 36,
  supports_autocompletion = 37,
  selectable_text = 38,
  is_default = 39,
  visited = 40,
  checkable = 41,
  has_popup = 42,
  read_only = 43,
};

class StateSet {
 public:
  StateSet() = default;
  // From the two words of GetState, low word first.
  static StateSet from_words(std::uint32_t low, std::uint32_t high) {
    StateSet s;
    s.bits_ = static_cast<std::uint64_t>(low) | (static_cast<std::uint64_t>(high) << 32);
    return s;
  }
  static StateSet of(std::initializer_list<State> states) {
    StateSet s;
    for (const State st : states) s.bits_ |= std::uint64_t{1} << static_cast<unsigned>(st);
    return s;
  }
  bool has(State state) const { return (bits_ >> static_cast<unsigned>(state)) & std::uint64_t{1}; }
  std::uint64_t bits() const { return bits_; }
  friend bool operator==(StateSet, StateSet) = default;

 private:
  std::uint64_t bits_ = 0;
};

struct StateContext {
  // The clip rectangle the element's ancestors leave visible, when known.
  std::optional<drovik_core::Rect> viewport;
  std::optional<drovik_core::Rect> bounds;
};

// The state words of an element with role number `role` (its token `token`).
std::vector<std::string> state_words(std::uint32_t role, std::string_view token, StateSet states,
                                     const StateContext& context);

// The value a two-state control reports as its value: "1" checked, "0" unchecked, "2"
// indeterminate (as a check box's value reads elsewhere).
std::string toggle_value(StateSet states);

// Whether the rectangle lies outside the viewport (touching an edge from outside counts as
// outside; a viewport without area hides everything).
bool outside_viewport(const drovik_core::Rect& bounds, const drovik_core::Rect& viewport);

}  // namespace drovik_macos::atspi
