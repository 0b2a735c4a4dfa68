// The protected-name test and the refusal to close a protected process.
#include "drovik_core/safety/protected_processes.hpp"

#include <algorithm>

#include "vok_core/text/unicode.hpp"

namespace drovik_core::safety {

bool is_protected_name(std::string_view name, std::span<const std::string_view> protected_names) {
  const std::string lower = vok_core::text::to_lower(name);
  const auto listed = [&](std::string_view part) {
    return std::ranges::find(protected_names, part) != protected_names.end();
  };
  if (listed(lower)) return true;
  std::string_view rest = lower;
  while (true) {
    const std::size_t dot = rest.find('.');
    if (listed(rest.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

AdapterError protected_process_error(std::string_view name) {
  return AdapterError(
             ErrorCode::invalid_args,
             "'" + std::string(name) + "' is a protected system process and cannot be closed")
      .with_suggestion(
          "Target a regular application; session-critical processes are never closed.");
}

}  // namespace drovik_core::safety
