// The surface kinds a signal baseline records from the listed surfaces' types.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "drovik_macos/system/signals.hpp"

namespace signals_test {

using drovik_core::SnapshotSurface;

TEST(SignalBaseline, OnlyTransientSurfacesAreRecorded) {
  const std::vector<std::pair<std::string_view, std::optional<SnapshotSurface>>> cases = {
      {"menu", SnapshotSurface::menu},
      {"context_menu", SnapshotSurface::menu},
      {"sheet", SnapshotSurface::sheet},
      {"popover", SnapshotSurface::popover},
      {"alert", SnapshotSurface::alert},
      {"window", std::nullopt},
      {"focused", std::nullopt},
      {"Menu", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, kind] : cases)
    EXPECT_EQ(drovik_macos::signals::surface_kind(type), kind) << type;
}

}  // namespace signals_test
