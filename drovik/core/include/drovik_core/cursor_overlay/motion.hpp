// The agent cursor's path from where it is to where the agent acts: a seeded, hand-like arc
// with a slight overshoot and settle, a small tremor, a travel time that grows with the
// distance, an optional rest at the target and a click ripple; and where the label bubble
// sits beside the pointer. Closed-form values: shaped once, then only sampled.
#pragma once

#include <cstdint>

#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

// A point of the path and the click ripple's progress (0 until it starts, then to 1 over
// 300 ms).
struct CursorPose {
  double x = 0;
  double y = 0;
  double ripple_progress = 0;
  friend bool operator==(const CursorPose&, const CursorPose&) = default;
};

struct CursorMotion {
  Point from;
  Point to;
  double bow = 0;  // signed sideways amplitude in points
  std::uint64_t seed = 0;
  double overshoot = 1;  // 1 + the profile's overshoot fraction
  double tremor = 0;     // sideways jitter in points
  std::uint64_t duration_ms = 0;
  std::uint64_t dwell_ms = 0;
  bool click = false;  // set by the owner after shaping
  bool ripple = true;

  // Shaped with the default profile and salt 0.
  static CursorMotion make(double from_x, double from_y, double to_x, double to_y);
  // An invalid profile shapes with the defaults. `salt` varies a seeded profile's path.
  static CursorMotion shaped(const CursorMotionProfile& profile, std::uint64_t salt, double from_x,
                             double from_y, double to_x, double to_y);

  // The position `t_ms` after the start; the end point from `duration_ms` on.
  Point sample(double t_ms) const;
  CursorPose pose(double t_ms) const;
};

namespace cursor_overlay::layout {

// The label's rectangle beside pointer `p` on `screen` (top-left origin, y downward): 18
// points right of and below the pointer, flipped to the other side where it would leave the
// screen, kept on the screen and cut to its size.
Rect place_label(Point p, const Rect& screen, double width, double height);

}  // namespace cursor_overlay::layout

}  // namespace drovik_core
