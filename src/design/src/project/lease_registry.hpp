// The process's registry of the leases that registered agents' turns (point_turns.cpp): which
// lease object registered a turn in this process, by (project, turn, lease device, lease inode).
// An entry keeps no lease alive. A step that fails abnormally while it holds the registry (an
// exception) leaves the registry unavailable for good, as a lock that might guard a half-made
// change: every later registration answers "Turn lease registry is unavailable".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "vok_design/atomic/project_lock.hpp"

namespace vok_design::project::lease_registry {

using Key = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
using Entries = std::map<Key, std::weak_ptr<atomic::ProjectLock>>;

struct Registry {
  std::mutex mutex;
  Entries entries;
  bool unavailable = false;
  // Called inside every step, holding the registry: the tests' way to make a step fail.
  void (*fault)() = nullptr;
};

inline Registry& instance() {
  static Registry registry;
  return registry;
}

// Runs `step` (given the entries) holding the registry: its answer; none when the registry is
// unavailable, or became so because the step threw.
template <class F>
auto held(F step) -> std::optional<decltype(step(std::declval<Entries&>()))> {
  Registry& r = instance();
  const std::lock_guard lock(r.mutex);
  if (r.unavailable) return std::nullopt;
  try {
    if (r.fault) r.fault();
    return step(r.entries);
  } catch (...) {
    r.unavailable = true;
    return std::nullopt;
  }
}

}  // namespace vok_design::project::lease_registry
