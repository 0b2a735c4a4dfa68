// The action tables of the two design adapters: names, descriptions, risk tiers, whether the
// person is asked each time, and the input schemas, written with their keys in the order the
// model is shown.
#pragma once

#include <vector>

#include "vok_core/action.hpp"

namespace vok_design_tools::detail {

// design.list, design.read, design.read_text, design.propose.
std::vector<vok_core::ActionDescriptor> legacy_descriptors();
// design.create, design.list, design.read, design.read_text, design.propose,
// design.prepare_font, design.inspect_html_export, design.export_html.
std::vector<vok_core::ActionDescriptor> point_descriptors();

}  // namespace vok_design_tools::detail
