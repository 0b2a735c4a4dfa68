// Display and cause texts of AdapterError. The display texts are what the model reads when
// a call fails; they are tested from a table of cases.
#include "vok_tools/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vok_tools::error {

namespace {

template <class... F>
struct AdapterErrorVisit : F... {
  using F::operator()...;
};
template <class... F>
AdapterErrorVisit(F...) -> AdapterErrorVisit<F...>;

}  // namespace

std::string AdapterError::message() const {
  return std::visit(
      AdapterErrorVisit{
          [](const UnknownAction& e) { return "unknown action: " + e.action; },
          [](const BadInput& e) { return fmt::format("invalid input for `{}`: {}", e.action, e.detail); },
          [](const ArtifactNotFound& e) { return "artifact not found: " + e.text; },
          [](const ToolUnavailable& e) {
            return fmt::format("tool `{}` unavailable: {}", e.tool, e.detail);
          },
          [](const ToolFailed& e) {
            return fmt::format("tool `{}` failed (exit {}): {}", e.tool, e.code, e.stderr);
          },
          [](const Parse& e) { return "parse error: " + e.text; },
          [](const Tool& e) { return "tool error: " + e.text; },
          [](const Io& e) { return "io: " + e.error.message(); },
          [](const Json& e) { return "json: " + e.error.message(); },
      },
      kind_);
}

std::optional<std::string> AdapterError::source() const {
  if (const Io* e = get<Io>()) return e->error.message();
  if (const Json* e = get<Json>()) return e->error.message();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const AdapterError& error) {
  return out << error.message();
}

}  // namespace vok_tools::error
