// The environment every program of the catalog starts with: an emptied one, the allow-list's
// variables that are set in this program's, and, for an entry with a private home, that home's
// variables. Shared by the check commands (catalog.cpp) and the connector's start (acp.cpp).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vok_acp/entry.hpp"
#include "vok_os/process/command.hpp"

namespace vok_acp::detail {

// A variable of this program's environment exactly as it is, UTF-8 or not (a folder name in
// HOME or PATH need not be); none when unset. What is handed to a program goes on unchanged.
inline std::optional<std::string> raw_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Empties the command's environment and copies the allow-list's variables into it.
inline void allow_listed(vok_os::process::Command& command) {
  command.env_clear();
  for (const std::string_view name : kAllowList)
    if (auto v = raw_env(std::string(name))) command.env(std::string(name), std::move(*v));
}

// HOME and GROK_HOME at the entry's private home, Grok's dashboard and workflows off.
inline void private_home(const Entry& entry, vok_os::process::Command& command) {
  if (!entry.home) return;
  command.env("HOME", entry.home->string()).env("GROK_HOME", entry.home->string());
  command.env("GROK_AGENT_DASHBOARD", "0").env("GROK_WORKFLOWS", "0");
}

}  // namespace vok_acp::detail
