// The environment programs started for the person inherit (see inherited_env.hpp).
#include "vok_os/inherited_env.hpp"

#include <unistd.h>

#include <cstring>

namespace vok_os::env {

// Copies the process environment into name and value pairs, leaving out the names this test
// matches. Each entry splits at its first equals sign, so "A=b=c" gives "A" and "b=c"; entries
// without a name or a sign are skipped.
bool app_private(std::string_view name) {
  return name.starts_with("VOK_") || name.ends_with("_API_KEY");
}

std::vector<std::pair<std::string, std::string>> inherited() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = ::environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const auto name = text.substr(0, eq);
    if (app_private(name)) continue;
    out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
  }
  return out;
}

}  // namespace vok_os::env
