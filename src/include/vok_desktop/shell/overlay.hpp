// The computer overlay without GTK: while an agent uses the computer, two small windows of the
// program float over the screen, a ring over what the agent acts on ("vok-computer-target",
// 52 by 52 points, clicks pass through it) and a control bar with the activity line and Stop
// ("vok-computer-control", 300 by 44 points). Both load the page "computer-overlay.html" with
// their kind.
//
// `OverlayFollower` turns the feed's computer activity into what the windows do: each new
// activity (by its sequence) goes to both pages, the ring is centred on the activity's target
// and glides there from its last point in 7 frames 16 ms apart (eased out, cubic), or jumps
// there while the person asked for reduced motion; the bar goes 12 points above the target,
// kept inside its monitor (`overlay_control_position`); a finished activity hides both.
// `follow_overlay` is the task that feeds it from a subscription of its own.
//
// Threads: a follower is used by one thread (the follow task); the windows' requests it makes
// are the window's to carry to its main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vok_server {
class FeedSubscription;
}  // namespace vok_server
namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_desktop::shell {

inline constexpr std::string_view kOverlayTarget = "vok-computer-target";
inline constexpr std::string_view kOverlayControl = "vok-computer-control";
inline constexpr int kTargetSide = 52;
inline constexpr int kControlWidth = 300;
inline constexpr int kControlHeight = 44;
inline constexpr std::string_view kDefaultAccent = "#335eb7";
// The warning of a window that starts without its overlay.
inline constexpr std::string_view kOverlayUnavailable =
    "Computer overlay is unavailable; the main window controls remain available";

// The overlay page of a window in the page's namespace:
// "vok://app/_vok/<namespace>/computer-overlay.html?kind=target" (or "kind=control").
std::string overlay_address(std::string_view current_namespace, std::string_view label);

struct OverlayPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const OverlayPoint&, const OverlayPoint&) = default;
};

// A monitor's whole frame (not its work area), in logical points.
struct MonitorFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The top-left corner of a control bar of `width` by `height` that belongs to the point `at`:
// centred on it, 12 points above it, or 64 below it where there is no room above, and kept 8
// points inside `monitor` (the one that contains the point). Without a monitor the preferred
// place unchanged. On a monitor too small for the bar and its margins, the bar keeps 8 points
// from the monitor's left and top edges.
OverlayPoint overlay_control_position(OverlayPoint at, double width, double height,
                                      const std::optional<MonitorFrame>& monitor);

// What the follower asks of the two windows. Each is a request whose failure is ignored; a
// window that does not exist ignores its requests.
class OverlayWindows {
 public:
  virtual ~OverlayWindows() = default;
  // The overlay event's JSON text {"sequence", "phase", "line", "accent"}, to both pages.
  virtual void emit(std::string payload) = 0;
  virtual void show_target(bool shown) = 0;
  // The ring window's top-left corner, logical points.
  virtual void move_target(OverlayPoint top_left) = 0;
  // The control bar placed for the point `at` (overlay_control_position with the monitor
  // that contains it).
  virtual void place_control(OverlayPoint at) = 0;
  virtual void show_control(bool shown) = 0;
};

// Whether an activity phase is finished ("idle", "failed", "stopped", "refused",
// "confirmed"); every other text is in progress.
bool final_phase(std::string_view phase);

class OverlayFollower {
 public:
  // `reduce` is the person's reduced-motion preference as the pages report it; `wait` waits
  // between two frames of a glide and answers false when the follower is to stop (the glide
  // then ends where it is).
  using Wait = std::function<bool(std::chrono::milliseconds)>;
  OverlayFollower(OverlayWindows& windows, std::string accent, const std::atomic<bool>& reduce,
                  Wait wait);

  // One feed event; anything but a newer "computer_action" with an "activity" changes nothing.
  void handle(const nlohmann::ordered_json& event);

  std::uint64_t last_sequence_for_testing() const { return last_sequence_; }

 private:
  OverlayWindows& windows_;
  std::string accent_;
  const std::atomic<bool>& reduce_;
  Wait wait_;
  std::uint64_t last_sequence_ = 0;
  bool target_shown_ = false;
  OverlayPoint last_point_;
};

// The follow task: hands every event of `feed` to `follower` until the feed closes or `stop`
// fires; a lag (events skipped) is no event.
void follow_overlay(vok_server::FeedSubscription& feed, OverlayFollower& follower,
                    const vok_os::sync::CancelToken& stop);

}  // namespace vok_desktop::shell
