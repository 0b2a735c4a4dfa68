// Input vocabulary shared by element actions and the platform's input operations: key
// combinations, pointer events, drags and scroll amounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

enum class Modifier : std::uint8_t { cmd, ctrl, alt, shift };

struct KeyCombo {
  std::string key;
  std::vector<Modifier> modifiers;
  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

enum class MouseButton : std::uint8_t { left, right, middle };

struct MouseEventKind {
  enum class Type : std::uint8_t { move, down, up, click, wheel };
  Type type = Type::move;
  std::uint32_t click_count = 1;  // click
  double delta_x = 0;             // wheel
  double delta_y = 0;             // wheel
};

struct MouseEvent {
  std::vector<Modifier> modifiers;
  MouseEventKind kind;
  Point point;
  MouseButton button = MouseButton::left;
};

// A drag with the left button from `from` to `to`: the path's duration and the hover at the
// end before the release, in milliseconds (none: the platform's defaults).
struct DragRequest {
  Point from;
  Point to;
  std::optional<std::uint64_t> duration_ms = std::nullopt;
  std::optional<std::uint64_t> drop_delay_ms = std::nullopt;
};

enum class ScrollDirection : std::uint8_t { up, down, left, right };

struct ScrollAmount {
  ScrollDirection direction = ScrollDirection::down;
  double amount = 1;
};

}  // namespace drovik_core
