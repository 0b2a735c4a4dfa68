// One line of background failure on standard error: "vok-desktop: <area>: <text>".
#pragma once

#include <string_view>

namespace vok_mobile::detail {

void report(std::string_view area, std::string_view text);

}  // namespace vok_mobile::detail
