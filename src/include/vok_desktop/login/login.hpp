// Opening at login: the page's switch "Open at login" as an XDG autostart entry, the file
// "{XDG_CONFIG_HOME or ~/.config}/autostart/dev.tevok.reduzuv.desktop" that desktop sessions
// read when the person logs in. It is the whole setting: its presence is the switch's state,
// and nothing else is registered anywhere. Off until the person turns it on.
//
// The entry runs this program (the executable running now) without arguments:
//
//   [Desktop Entry]
//   Type=Application
//   Name=VOK
//   Exec="{program}"
//   X-GNOME-Autostart-enabled=true
//
// the program's path quoted as the Desktop Entry Specification asks ('"', '`', '$' and '\'
// after a backslash inside the quotes, '%' doubled), so no path can make it run something else.
//
// The window handler "reduzuv.login" {"set": true or false} turns it on or off and answers
// {"supported", "on"}; a "set" of any other type is ignored. Failures: "Vok cannot find your home
// folder", "This copy of Vok is not an installed app" (turning it on without a known program),
// and the system's text. Registered in window mode only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"
#include "vok_desktop/error.hpp"
#include "vok_desktop/feature_sink.hpp"
#include "vok_host/handlers.hpp"

namespace vok_desktop::login {

inline constexpr std::string_view kLabel = "dev.tevok.reduzuv";

// The entry's path; none without XDG_CONFIG_HOME (absolute) or HOME.
std::optional<std::filesystem::path> item_path();
// The program the entry runs; none when the running program cannot be named.
std::optional<std::filesystem::path> program();
// The entry's text for `program`.
std::string entry(const std::filesystem::path& program);
// Writes or removes the entry.
DesktopResult<void> set(bool on);
// {"supported", "on"}.
vok_core::json::Value view();

// Registers "reduzuv.login".
void handlers(FeatureSink& sink);
// The answer of "reduzuv.login", declared for the page's wire types.
std::span<const vok_host::HandlerDeclaration> declared();

}  // namespace vok_desktop::login
