// Settings: what a built facade reports of itself (Vok::settings). JSON form, keys in this
// order: "store_root" (text; a path that is not valid UTF-8 cannot be written),
// "context_budget" (number or null), "max_steps", "planner", "critic", "allow_mutate".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vok_core/json/declare.hpp"

namespace vok_sdk {

struct Settings {
  std::filesystem::path store_root;  // the root of the engine's store, as the store reports it
  std::optional<std::uint32_t> context_budget;
  std::uint64_t max_steps = 0;
  bool planner = false;
  bool critic = false;
  bool allow_mutate = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};
VOK_JSON_CODEC(Settings);

}  // namespace vok_sdk
