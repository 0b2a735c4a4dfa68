// Processes the engine never closes: a platform names the processes its session depends on
// (the window manager, the display server, the session manager, ...), and
// `ProcessOps::close_app` refuses to close one (`ProcessOps::refuse_protected_app`) before the
// platform is asked.
//
// A name is protected when, lower-cased (full Unicode), it equals one of the platform's
// names, or one of its parts between "." characters does (so a reverse-domain identifier
// whose last part is a protected name is protected too; a longer word that merely contains
// one is not).
#pragma once

#include <span>
#include <string_view>

#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core::safety {

bool is_protected_name(std::string_view name, std::span<const std::string_view> protected_names);

// INVALID_ARGS "'{name}' is a protected system process and cannot be closed", hint "Target a
// regular application; session-critical processes are never closed.".
AdapterError protected_process_error(std::string_view name);

}  // namespace drovik_core::safety
