// The program's version line, as `--version` prints it and the other computers' servers are
// matched by.
#pragma once

#include <string_view>

namespace vok_desktop {

// The version line, without its line feed.
inline constexpr std::string_view kVersionLine = "vok-desktop 0.21.0";

}  // namespace vok_desktop
