// A width-dependent variant of a node: from `min_width` up it replaces the node's width,
// height, layout and visibility where it sets them. JSON {"min_width","width","height",
// "layout","visible"}, every key written (none as null); undeclared keys refused.
#pragma once

#include <cstdint>
#include <optional>

#include "vok_core/json/declare.hpp"
#include "vok_design/model/geometry.hpp"
#include "vok_design/model/layout.hpp"

namespace vok_design::model {

struct Breakpoint {
  std::uint32_t min_width = 0;
  std::optional<Sizing> width;
  std::optional<Sizing> height;
  std::optional<Layout> layout;
  std::optional<bool> visible;
  friend bool operator==(const Breakpoint&, const Breakpoint&) = default;
};
VOK_JSON_CODEC(Breakpoint);

}  // namespace vok_design::model
