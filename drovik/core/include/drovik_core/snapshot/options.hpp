// The seven one-byte options of a snapshot.
#pragma once

#include <cstdint>

#include "drovik_core/snapshot/surface.hpp"

namespace drovik_core {

struct SnapshotOptions {
  bool include_bounds = false;
  bool compact = false;
  bool collapse_groups = false;
  bool skeleton = false;
  std::uint8_t platform_option = 0;
  SnapshotSurface surface = SnapshotSurface::window;
  std::uint8_t max_depth = 40;
};

}  // namespace drovik_core
