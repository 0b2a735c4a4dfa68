// The program's version: the one text the welcome, the server's health and bootstrap
// answers, the page assets' namespace, the plug-in handshake and the user agents sent to
// vendors all name.
#pragma once

#include <string_view>

namespace vok_core {

inline constexpr std::string_view kVersion = "0.55.0";

}  // namespace vok_core
