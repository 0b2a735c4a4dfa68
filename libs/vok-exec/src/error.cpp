// The display and debugging texts of the code-run error.
#include "vok_exec/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vok_exec {

// The lambdas spell out their reference return type; a deduced one would return a copy and leave
// the caller a dangling reference.
const std::string& ExecError::message() const {
  return visit([](const Refused& v) -> const std::string& { return v.text; },
               [](const Setup& v) -> const std::string& { return v.text; });
}

// `{:?}` quotes and escapes the text, so a line break in it appears as \n.
std::string ExecError::debug() const {
  return visit([](const Refused& v) { return fmt::format("Refused({:?})", v.text); },
               [](const Setup& v) { return fmt::format("Setup({:?})", v.text); });
}

std::ostream& operator<<(std::ostream& out, const ExecError& error) {
  return out << error.message();
}

}  // namespace vok_exec
