// What the window's controller shows of itself: the application's name and texts (AppInfo),
// and the controller's state as the page shows it (Summary).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_turn/inspect/listings.hpp"

namespace vok_interact::interaction {

struct AppInfo {
  std::string name;
  std::optional<std::string> tagline;
  std::optional<std::string> help;
};

// The controller's state as the page shows it. JSON, keys in this order: "name", "tagline"
// (null when none), "model", "project", "session", "work" (left out when none), "grants",
// "detail", "execution_mode", "execution_mode_revision".
struct Summary {
  std::string name;
  std::optional<std::string> tagline;
  std::string model;
  vok_turn::inspect::ProjectSummary project;
  vok_turn::inspect::SessionSummary session;
  std::optional<std::string> work;
  std::vector<std::string> grants;
  bool detail = false;
  vok_core::ExecutionMode execution_mode = vok_core::ExecutionMode::Auto;
  std::uint64_t execution_mode_revision = 0;
};
VOK_JSON_CODEC(Summary);

}  // namespace vok_interact::interaction
