// Unique project names (see names.hpp).
#include "vok_interact/names/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace vok_interact::names {

// Returns the name itself when no project has it, else the first free numbered form, counting up
// from 2: with "Notes" and "Notes 2" taken, asking for "Notes" gives "Notes 3". Names must match
// exactly to count as taken.
std::string unique_name(std::string_view name, const std::vector<vok_core::Project>& projects) {
  auto taken = [&](std::string_view candidate) {
    return std::ranges::any_of(projects,
                               [&](const vok_core::Project& p) { return p.name == candidate; });
  };
  if (!taken(name)) return std::string(name);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = ::fmt::format("{} {}", name, n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace vok_interact::names
