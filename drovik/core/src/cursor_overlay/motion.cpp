// The cursor's path and the label's place.
#include "drovik_core/cursor_overlay/motion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace drovik_core {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kMix = 0xff51afd7ed558ccdULL;
// Each of these three is XORed into the move's seed to draw a separate number: bow direction, bow
// size and duration jitter. Changing one changes the path or timing of seeded moves.
constexpr std::uint64_t kBowSign = 0x6bafab3e14bb7c15ULL;
constexpr std::uint64_t kBowScale = 0x09e724f79405f82aULL;
constexpr std::uint64_t kJitter = 0xa81e9eb11350743fULL;

// A number in [0, 1) from a 64-bit value.
double unit(std::uint64_t v) {
  const std::uint64_t m = (v ^ (v >> 33)) * kMix;
  // Shifting by 11 leaves 53 bits, as many as a double holds exactly, and the factor of 2 to the
  // power -53 keeps the result below 1.
  return static_cast<double>((m >> 44) ^ (m >> 11)) * 0x1p-53;
}

// Runs from 0 to 1 with zero speed and acceleration at both ends, and gives 0.5 at 0.5. Callers
// clamp x to that range first.
double smootherstep(double x) {
  return x * x * x * (x * (6 * x - 15) + 10);
}

}  // namespace

CursorMotion CursorMotion::make(double from_x, double from_y, double to_x, double to_y) {
  return shaped(CursorMotionProfile{}, 0, from_x, from_y, to_x, to_y);
}

CursorMotion CursorMotion::shaped(const CursorMotionProfile& given, std::uint64_t salt,
                                  double from_x, double from_y, double to_x, double to_y) {
  // An invalid profile is replaced whole by the defaults, not reported. The duration arithmetic
  // below relies on the minimum not exceeding the maximum.
  const CursorMotionProfile profile = given.validate() ? given : CursorMotionProfile{};
  CursorMotion m;
  m.from = {from_x, from_y};
  m.to = {to_x, to_y};
  const double d = std::hypot(to_x - from_x, to_y - from_y);
  double bow_scale = profile.bow;
  double jitter = 1;
  if (profile.seed) {
    // The salt gives moves that share a profile seed different shapes, while the same seed and
    // salt repeat the same draws.
    std::uint64_t s = *profile.seed ^ (salt * kGolden);
    s ^= s >> 33;
    s *= kMix;
    s ^= s >> 33;
    m.seed = s;
    const double u1 = unit(s ^ kBowSign);
    const double u2 = unit(s ^ kBowScale);
    const double u3 = unit(s ^ kJitter);
    bow_scale = profile.bow * (0.7 + 0.6 * u2);
    if (u1 < 0.5) bow_scale = -bow_scale;
    jitter = 0.9 + 0.2 * u3;
  } else {
    // Without a seed the value comes from the end points, so a repeated move looks the same. The
    // rotation keeps equal x values from cancelling out.
    m.seed =
        std::bit_cast<std::uint64_t>(to_x) ^
        std::rotl(std::bit_cast<std::uint64_t>(from_x) ^ std::bit_cast<std::uint64_t>(to_y), 17);
  }
  if (d < 1.5) {
    m.duration_ms = 0;
  } else {
    // The time grows with the logarithm of the distance: 120 units give log2(4) * 70 + 40 = 180
    // ms. A profile of 50 to 280 ms maps that to 90 / 230 * 230 + 50 = 140 ms.
    double base = std::clamp(std::log2(d / 40 + 1) * 70 + 40, 90.0, 320.0);
    if (profile.travel_min_ms != 90 || profile.travel_max_ms != 320)
      base =
          (base - 90) / 230 * static_cast<double>(profile.travel_max_ms - profile.travel_min_ms) +
          static_cast<double>(profile.travel_min_ms);
    const double ms = std::clamp(jitter * base, static_cast<double>(profile.travel_min_ms),
                                 static_cast<double>(profile.travel_max_ms));
    m.duration_ms = static_cast<std::uint64_t>(std::trunc(ms));
  }
  m.bow = std::min(d * 0.055, 38.0) * bow_scale;
  m.overshoot = 1 + profile.overshoot;
  m.tremor = profile.tremor;
  m.dwell_ms = profile.dwell_ms;
  m.click = false;
  m.ripple = true;
  return m;
}

Point CursorMotion::sample(double t) const {
  // This also handles a zero duration, which would otherwise divide by zero below.
  if (t >= static_cast<double>(duration_ms)) return to;
  const double p = t / static_cast<double>(duration_ms);
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double d = std::hypot(dx, dy);
  // The first term reaches the overshoot at 74% of the time and the second takes the excess back
  // from 62% on. With 1.05 they sum to 1.05 - 0.05 = 1 at the end.
  const double along = smootherstep(std::min(p / 0.74, 1.0)) * overshoot +
                       smootherstep(std::clamp((p - 0.62) / 0.38, 0.0, 1.0)) * (1 - overshoot);
  const double q = 7 * p;
  const double fl = std::floor(q);
  const auto k = static_cast<std::uint64_t>(fl);
  const double f = q - fl;
  const double lo = unit(seed ^ (k * kGolden));
  const double hi = unit(seed ^ ((k + 1) * kGolden));
  const double n = lo + (hi - lo) * f * f * (3 - 2 * f);
  // Both sines vanish at the start and the end, so bow and tremor never shift the end points.
  const double lateral = bow * std::sin(std::numbers::pi * std::pow(p, 0.8)) +
                         tremor * std::sin(std::numbers::pi * p) * (2 * n - 1);
  double sx = 0;
  double sy = 0;
  if (d > 0x1p-52) {
    sx = -dy / d;
    sy = dx / d;
  }
  return {from.x + dx * along + sx * lateral, from.y + dy * along + sy * lateral};
}

CursorPose CursorMotion::pose(double t) const {
  const Point at = sample(std::min(t, static_cast<double>(duration_ms)));
  double progress = 0;
  const double rest = static_cast<double>(duration_ms + dwell_ms);
  // With 180 ms of travel and 60 ms of dwell, t = 390 gives (390 - 240) / 300 = 0.5. The factory
  // leaves click off, so a caller must set it to get a ripple.
  if (click && ripple && t > rest) progress = std::min((t - rest) / 300, 1.0);
  return {at.x, at.y, progress};
}

namespace cursor_overlay::layout {

Rect place_label(Point p, const Rect& screen, double width, double height) {
  const auto axis = [](double at, double origin, double extent, double size) {
    const double far = origin + extent;
    // The label goes 18 units after the point, or before it if it would cross the far edge. On an
    // axis from 0 to 1000 with size 200, 100 gives 118 and 900 gives 682.
    double c = at + 18 + size <= far ? at + 18 : at - size - 18;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. A label larger than the screen starts at the origin and is cut to the extent.
    c = std::clamp(c, origin, std::max(far - size, origin));
    return std::pair{c, std::min(size, std::max(extent, 0.0))};
  };
  const auto [x, w] = axis(p.x, screen.x, screen.width, width);
  const auto [y, h] = axis(p.y, screen.y, screen.height, height);
  return {x, y, w, h};
}

}  // namespace cursor_overlay::layout

}  // namespace drovik_core
