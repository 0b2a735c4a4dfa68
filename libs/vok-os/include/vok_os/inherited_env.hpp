// What the programs this runtime starts may inherit of its own environment: everything
// except the application's settings and secrets. Programs started for the person (project
// processes, their shell, language runtimes' set-up commands) and the runtime's own helpers
// (the browser, plug-in servers, the model programs, the opener) alike; a Command takes this
// environment with `env_public`. The one rule for that lives here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_os::env {

// True for the variables that belong to this application and must not reach programs it
// starts for the person: every "VOK_…" variable (settings, the secrets key, tokens) and every
// model provider key ("…_API_KEY", the form all provider keys take).
bool app_private(std::string_view name);

// This process's environment without the app_private variables, in environment order; names
// and values as the operating system holds them (bytes, not necessarily UTF-8).
std::vector<std::pair<std::string, std::string>> inherited();

}  // namespace vok_os::env
