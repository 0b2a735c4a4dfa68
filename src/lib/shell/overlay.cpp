// The computer overlay's placement and its follow task (overlay.hpp).
#include "vok_desktop/shell/overlay.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/shell/own_page.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/feed_subscription.hpp"

namespace vok_desktop::shell {

namespace json = vok_core::json;

namespace {

// The bar's distances from its point and from the monitor's edges, logical points.
constexpr double kAbove = 12;
// Measured from the point to the bar's top edge, while the distance above runs from the point to
// the bar's bottom edge.
constexpr double kBelow = 64;
constexpr double kMargin = 8;
// A glide: this many frames, this far apart.
constexpr int kGlideFrames = 7;
// Seven waits of 16 ms make a full glide last about 112 ms.
constexpr std::chrono::milliseconds kGlideFrame{16};

// A phase in this list hides both windows. "idle" is also what an event without a phase is read
// as.
constexpr std::array<std::string_view, 5> kFinalPhases{"idle", "failed", "stopped", "refused",
                                                       "confirmed"};

// `value` within [low, high]; where the bounds cross, `low` (the monitor's left or top edge
// side) wins.
double clamp_low_first(double value, double low, double high) {
  // std::clamp is undefined when low exceeds high, which happens when the bar is wider than the
  // monitor. Here value 50 with low 8 and high -20 gives 8.
  return std::max(low, std::min(value, high));
}

double number_or_zero(const json::Value& frame, const char* key) {
  const auto it = frame.find(key);
  return it != frame.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::string overlay_address(std::string_view current_namespace, std::string_view label) {
  // Any label other than the target's gets the control page.
  return fmt::format("{}/_vok/{}/computer-overlay.html?kind={}", kOrigin, current_namespace,
                     label == kOverlayTarget ? "target" : "control");
}

// Centres the bar above the point, or puts it below when the top margin would be crossed. On a
// 1920x1080 monitor at (0, 0), a 300x40 bar for the point (500, 30) prefers (350, -22); as -22 is
// under the margin of 8, it goes to (350, 94). Without a monitor the preferred place is returned
// unclamped.
OverlayPoint overlay_control_position(OverlayPoint at, double width, double height,
                                      const std::optional<MonitorFrame>& monitor) {
  const OverlayPoint preferred{at.x - width / 2, at.y - height - kAbove};
  if (!monitor) return preferred;
  const double min_x = monitor->x + kMargin;
  const double max_x = monitor->x + monitor->width - width - kMargin;
  const double min_y = monitor->y + kMargin;
  const double max_y = monitor->y + monitor->height - height - kMargin;
  const double top = preferred.y >= min_y ? preferred.y : at.y + kBelow;
  return {clamp_low_first(preferred.x, min_x, max_x), clamp_low_first(top, min_y, max_y)};
}

bool final_phase(std::string_view phase) {
  return std::ranges::find(kFinalPhases, phase) != kFinalPhases.end();
}

// `windows` and `reduce` are kept by reference, so both must outlive the follower.
OverlayFollower::OverlayFollower(OverlayWindows& windows, std::string accent,
                                 const std::atomic<bool>& reduce, Wait wait)
    : windows_(windows), accent_(std::move(accent)), reduce_(reduce), wait_(std::move(wait)) {}

void OverlayFollower::handle(const json::Value& event) {
  if (!event.is_object()) return;
  const auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string() || *kind != "computer_action") return;
  const auto activity_it = event.find("activity");
  if (activity_it == event.end()) return;
  const json::Value& activity = *activity_it;
  // A repeated, older or missing sequence never moves the windows.
  std::uint64_t sequence = 0;
  if (activity.is_object()) {
    // A negative number is left as 0, because converting it to unsigned would give a huge sequence
    // that blocks the real ones after it.
    const auto it = activity.find("sequence");
    if (it != activity.end() && it->is_number_integer() &&
        (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      sequence = it->get<std::uint64_t>();
  }
  if (sequence <= last_sequence_) return;
  // Recorded before any window is touched, so an event counts as handled even if its glide is cut
  // short.
  last_sequence_ = sequence;

  const auto phase_it = activity.find("phase");
  const std::string phase =
      phase_it != activity.end() && phase_it->is_string() ? phase_it->get<std::string>() : "idle";
  const auto line_it = event.find("line");
  const std::string line =
      line_it != event.end() && line_it->is_string() ? line_it->get<std::string>() : "";
  // The page gets the new phase and line before the windows move, so its text doesn't wait for the
  // glide.
  windows_.emit(json::dump(
      json::Value{{"sequence", sequence}, {"phase", phase}, {"line", line}, {"accent", accent_}}));

  const auto target = activity.find("target");
  if (target == activity.end() || !target->is_object()) {
    windows_.show_target(false);
    // With the flag cleared, the next target appears directly at its place instead of gliding from
    // an old point.
    target_shown_ = false;
  } else {
    const double x = number_or_zero(*target, "x");
    const double y = number_or_zero(*target, "y");
    const double w = number_or_zero(*target, "w");
    const double h = number_or_zero(*target, "h");
    // The centre of the target's box: x 100, y 200, w 40, h 20 give (120, 210). The window is
    // placed by its top left corner, hence the subtraction of half its side in each move.
    const OverlayPoint q{x + w / 2, y + h / 2};
    const double half = kTargetSide / 2.0;
    windows_.show_target(true);
    // Gliding needs a previous point on screen. The reduce flag is atomic and read anew for each
    // event, so a change applies from the next one.
    if (target_shown_ && !reduce_.load()) {
      const OverlayPoint p = last_point_;
      for (int k = 1; k <= kGlideFrames; ++k) {
        const double t = static_cast<double>(k) / kGlideFrames;
        // A cubic ease-out: frame 1 of 7 already covers about 37% of the way, frame 4 about 92%,
        // and frame 7 all of it.
        const double e = 1 - (1 - t) * (1 - t) * (1 - t);
        windows_.move_target({p.x + (q.x - p.x) * e - half, p.y + (q.y - p.y) * e - half});
        // A false answer from the wait ends the glide early; the move after the loop still puts
        // the target at its final place.
        if (!wait_(kGlideFrame)) break;
      }
    }
    windows_.move_target({q.x - half, q.y - half});
    target_shown_ = true;
    last_point_ = q;
    // The bar is anchored to the middle of the box's top edge, not to its centre, so it sits clear
    // above the target.
    windows_.place_control({x + w / 2, y});
  }

  // Runs last, so a final phase hides the windows even when the same event carried a target that
  // was just shown.
  if (final_phase(phase)) {
    windows_.show_target(false);
    windows_.show_control(false);
    target_shown_ = false;
  } else {
    windows_.show_control(true);
  }
}

void follow_overlay(vok_server::FeedSubscription& feed, OverlayFollower& follower,
                    const vok_os::sync::CancelToken& stop) {
  using Kind = vok_server::FeedNext::Kind;
  // The hour is only a limit on one wait; running into it starts another. A lag is also passed
  // over, since handle() accepts gaps in the sequence and needs only a higher number. Any other
  // kind that isn't an event ends the task.
  while (!stop.cancelled()) {
    auto next = feed.next(stop, vok_os::sync::Clock::now() + std::chrono::hours(1));
    if (next.kind == Kind::timed_out || next.kind == Kind::lagged) continue;
    if (next.kind != Kind::event) return;
    if (next.event) follower.handle(*next.event);
  }
}

}  // namespace vok_desktop::shell
