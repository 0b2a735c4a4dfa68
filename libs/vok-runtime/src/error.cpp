// Display and cause texts of AgentError.
#include "vok_runtime/error.hpp"

#include <ostream>

namespace vok_runtime::error {

std::string AgentError::message() const {
  if (const Io* e = get<Io>()) return "io: " + e->error.message();
  if (const Json* e = get<Json>()) return "json: " + e->error.message();
  return std::get<Plugin>(kind_).text;
}

std::optional<std::string> AgentError::source() const {
  if (const Io* e = get<Io>()) return e->error.message();
  if (const Json* e = get<Json>()) return e->error.message();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const AgentError& error) {
  return out << error.message();
}

}  // namespace vok_runtime::error
