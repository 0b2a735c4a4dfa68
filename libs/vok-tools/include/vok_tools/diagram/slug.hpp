// The file name stem of a stored diagram, made from its title.
#pragma once

#include <string>
#include <string_view>

namespace vok_tools::diagram {

// Letters and digits of the title (ASCII capitals lower-cased, other letters as written),
// every other run of characters turned into one "-", no "-" at either end, cut to its first
// 60 characters (a "-" left at the cut stays); "diagram" when nothing is left.
// "Order flow: v2 (draft)" gives "order-flow-v2-draft".
std::string slug(std::string_view title);

}  // namespace vok_tools::diagram
