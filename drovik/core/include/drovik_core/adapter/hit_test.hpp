// The platform's answer to a hit test of one screen point: the point reaches the target (or
// one of its descendants), another element occludes it, or the platform cannot tell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

struct HitTestResult {
  enum class Kind : std::uint8_t { target, occluded, unknown };
  Kind kind = Kind::unknown;
  // The occluder, for Kind::occluded.
  std::optional<Rect> bounds;
  std::optional<std::string> role;
  std::optional<std::string> name;

  static HitTestResult target() { return {Kind::target, {}, {}, {}}; }
  static HitTestResult unknown() { return {Kind::unknown, {}, {}, {}}; }
  static HitTestResult occluded(std::optional<std::string> role, std::optional<std::string> name,
                                std::optional<Rect> bounds) {
    return {Kind::occluded, bounds, std::move(role), std::move(name)};
  }
};

}  // namespace drovik_core
