// Display and cause texts of AdapterError. The display texts are what the model reads when
// a call fails; they are tested from a table of cases.
#include "vok_tools/error.hpp"

#include <ostream>
#include <type_traits>

#include <fmt/format.h>

namespace vok_tools::error {

// The lambda is instantiated once per alternative of `kind_`, and `if constexpr` keeps only the
// branch whose members that type has. A `ToolFailed` with tool `git`, code 2 and stderr `bad ref`
// gives "tool `git` failed (exit 2): bad ref".
std::string AdapterError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using V = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<V, UnknownAction>) {
          return "unknown action: " + e.action;
        } else if constexpr (std::is_same_v<V, BadInput>) {
          return fmt::format("invalid input for `{}`: {}", e.action, e.detail);
        } else if constexpr (std::is_same_v<V, ArtifactNotFound>) {
          return "artifact not found: " + e.text;
        } else if constexpr (std::is_same_v<V, ToolUnavailable>) {
          return fmt::format("tool `{}` unavailable: {}", e.tool, e.detail);
        } else if constexpr (std::is_same_v<V, ToolFailed>) {
          return fmt::format("tool `{}` failed (exit {}): {}", e.tool, e.code, e.stderr);
        } else if constexpr (std::is_same_v<V, Parse>) {
          return "parse error: " + e.text;
        } else if constexpr (std::is_same_v<V, Tool>) {
          return "tool error: " + e.text;
        } else if constexpr (std::is_same_v<V, Io>) {
          return "io: " + e.error.message();
        } else if constexpr (std::is_same_v<V, Json>) {
          return "json: " + e.error.message();
        } else {
          // An alternative added to the variant without its own branch lands here and stops the
          // build instead of being shown as a lifecycle text. `Lifecycle` is the one kind whose
          // text goes out without a prefix.
          static_assert(std::is_same_v<V, Lifecycle>);
          return e.text;
        }
      },
      kind_);
}

// `Io` and `Json` are the kinds that wrap another error. The text is the one message() puts after
// "io: " or "json: "; other kinds give nullopt.
std::optional<std::string> AdapterError::source() const {
  if (const Io* e = get<Io>()) return e->error.message();
  if (const Json* e = get<Json>()) return e->error.message();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const AdapterError& error) {
  return out << error.message();
}

}  // namespace vok_tools::error
