// Display and cause texts of the orchestrator's error.
#include "vok_orchestrate/error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vok_orchestrate {

// Errors that wrap another library's error pass its message on unchanged, so the text alone does
// not say which layer failed; `debug()` adds that. `NotAllowed` carries a finished sentence of its
// own.
std::string OrchError::message() const {
  return visit([](const UnknownAgent& e) { return fmt::format("no agent named `{}`", e.name); },
               [](const UnknownTask& e) { return fmt::format("no task `{}`", e.id); },
               [](const NotAllowed& e) { return e.text; },
               [](const Terminated& e) { return fmt::format("agent `{}` is terminated", e.name); },
               [](const Provider& e) { return e.error.message(); },
               [](const Runtime& e) { return e.error.message(); },
               [](const Store& e) { return e.error.message(); },
               [](const Json& e) { return e.error.message(); });
}

// Only the runtime's and the store's errors are asked for a deeper cause; for the other kinds,
// `Provider` and `Json` among them, the answer is empty.
std::optional<std::string> OrchError::source() const {
  if (const auto* e = get<Runtime>()) return e->error.source();
  if (const auto* e = get<Store>()) return e->error.source();
  return std::nullopt;
}

std::string OrchError::debug() const {
  // Indexed by `kind_.index()`, so the names must stand in the order of the alternatives of
  // `Kind`. The assertion below compares only the counts; two swapped names would still compile.
  constexpr std::string_view kNames[] = {"UnknownAgent", "UnknownTask", "Terminated", "NotAllowed",
                                         "Runtime",      "Store",       "Provider",   "Json"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  const std::string field =
      visit([](const UnknownAgent& e) { return e.name; }, [](const UnknownTask& e) { return e.id; },
            [](const Terminated& e) { return e.name; }, [](const NotAllowed& e) { return e.text; },
            [this](const auto&) { return message(); });
  // An unknown agent `a1` gives `UnknownAgent(a1)`.
  return fmt::format("{}({})", kNames[kind_.index()], field);
}

std::ostream& operator<<(std::ostream& out, const OrchError& error) {
  return out << error.message();
}

}  // namespace vok_orchestrate
