// Project font files read with FreeType, shared by the bundle's checks and the SVG export.
#pragma once

#include <cstdint>
#include <string_view>

#include "vok_design/error.hpp"

namespace vok_design_export::detail {

// The natural line height of a font file at `weight`, as a multiple of the size: typographic
// metrics when the file asks for them, the horizontal header otherwise. A file with an
// optical-size axis is refused for SVG.
vok_design::Result<double> parsed_line_ratio(std::string_view bytes, std::uint16_t weight);

}  // namespace vok_design_export::detail
