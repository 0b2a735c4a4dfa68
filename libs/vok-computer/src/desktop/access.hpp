// The worker's texts of what the engine reports: what the desktop still lacks, and an engine
// error with its delivery.
#pragma once

#include <optional>
#include <string>

#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/response/adapter_error.hpp"

namespace vok_computer::desktop {

// What the person must install or switch on before the worker can use the desktop, with the
// command; none when the X display, the accessibility bus and XTEST are all reached.
// `wayland_only`: a Wayland session without an X display.
std::optional<std::string> access_help(const drovik_core::PermissionReport& report,
                                       bool wayland_only);

// The error's message and " [delivery=<display name>]".
std::string error(const drovik_core::AdapterError& e);

}  // namespace vok_computer::desktop
