// The program's version line, as `--version` prints it and the other computers' servers are
// matched by.
#pragma once

#include <string_view>

namespace vok_desktop {

// The application's version: the one its server builds are published and cached under.
inline constexpr std::string_view kAppVersion = "0.21.0";

// The version line, without its line feed.
inline constexpr std::string_view kVersionLine = "vok-desktop 0.21.0";
static_assert(kVersionLine.ends_with(kAppVersion));

}  // namespace vok_desktop
