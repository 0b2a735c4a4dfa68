// How a node places its children: free (by their own geometry), a row (side by side, with a
// gap, padding, cross-axis alignment and wrapping) or a stack (one under another, no wrap).
//
// JSON, tagged inside the object: {"kind":"free"}, {"kind":"row","gap":8.0,"padding":{...},
// "align":"center","wrap":false}, {"kind":"stack","gap":..,"padding":..,"align":..}. A free
// layout ignores keys beside `kind`; row and stack refuse undeclared keys. In buffered
// content (a layout inside an edit operation) the tag may be the variant's position.
#pragma once

#include <cstdint>
#include <variant>

#include "vok_core/json/declare.hpp"
#include "vok_design/model/geometry.hpp"

namespace vok_design::model {

enum class Alignment : std::uint8_t { start, center, end, stretch };
VOK_JSON_CODEC(Alignment);

struct Layout {
  struct Free {
    friend bool operator==(const Free&, const Free&) = default;
  };
  struct Row {
    double gap = 0;
    Insets padding;
    Alignment align = Alignment::start;
    bool wrap = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  struct Stack {
    double gap = 0;
    Insets padding;
    Alignment align = Alignment::start;
    friend bool operator==(const Stack&, const Stack&) = default;
  };
  std::variant<Free, Row, Stack> value;
  friend bool operator==(const Layout&, const Layout&) = default;
};
VOK_JSON_CODEC(Layout);

// Free passes; a row or stack passes when its gap and four paddings are lengths.
bool layout(const Layout& l);

}  // namespace vok_design::model
