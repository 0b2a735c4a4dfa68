// The computer overlay without a window: where the control bar goes beside a point on its
// monitor, and what the follower asks of the two windows for each computer activity of the
// feed (which events count, the ring's glide or jump, the bar's place, hiding on a finished
// activity), and the follow task over a real feed subscription.
#include "vok_desktop/shell/overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/sync/broadcast.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_server/broadcast_feed.hpp"
#include "vok_server/feed_subscription.hpp"

namespace {

using namespace vok_desktop::shell;
namespace json = vok_core::json;

TEST(OverlayControlPosition, TheBarSitsAboveThePointInsideItsMonitor) {
  // The expected places follow from a bar of 300 by 44 points and a margin of 8. For the point
  // (1000, 500), x is 1000 - 150 = 850 and y is 500 - 12 - 44 = 444. At y 30 the place above would
  // be -26, so the bar goes to 30 + 64 = 94. The right bound is 1440 - 300 - 8 = 1132. On the
  // monitor that is too small the right and bottom bounds fall below the left and top ones, and
  // the left and top ones win.
  const MonitorFrame laptop{0, 0, 1440, 900};
  struct Case {
    const char* name;
    OverlayPoint at;
    std::optional<MonitorFrame> monitor;
    OverlayPoint expected;
  };
  const Case cases[] = {
      {"centred 12 points above", {1000, 500}, laptop, {850, 444}},
      {"no room above: 64 below the point", {1000, 30}, laptop, {850, 94}},
      {"near the right edge", {1430, 500}, laptop, {1132, 444}},
      {"near the left edge", {20, 500}, laptop, {8, 444}},
      {"near the bottom edge", {700, 899}, laptop, {550, 843}},
      // A second monitor of 2880 by 1800 pixels at scale 2 to the right: 1440 by 900 points.
      {"second monitor, left bound", {1450, 500}, MonitorFrame{1440, 0, 1440, 900}, {1448, 444}},
      {"second monitor, right bound", {2870, 500}, MonitorFrame{1440, 0, 1440, 900}, {2572, 444}},
      {"no monitor: unclamped", {10, 10}, std::nullopt, {-140, -46}},
      // Narrower and lower than the bar with its margins: 8 from the left and top edges.
      {"too small a monitor", {100, 20}, MonitorFrame{0, 0, 200, 40}, {8, 8}},
  };
  for (const auto& c : cases) {
    const auto at = overlay_control_position(c.at, kControlWidth, kControlHeight, c.monitor);
    EXPECT_EQ(at, c.expected) << c.name << ": (" << at.x << ", " << at.y << ")";
  }
}

TEST(OverlayAddress, EachWindowLoadsItsFaceOfThePage) {
  EXPECT_EQ(overlay_address("0.55.0", kOverlayTarget),
            "vok://app/_vok/0.55.0/computer-overlay.html?kind=target");
  EXPECT_EQ(overlay_address("0.55.0", kOverlayControl),
            "vok://app/_vok/0.55.0/computer-overlay.html?kind=control");
}

// Writes down every request, one line each.
class RecordingWindows final : public OverlayWindows {
 public:
  void emit(std::string payload) override { log.push_back("emit " + payload); }
  void show_target(bool shown) override { log.push_back(shown ? "ring shown" : "ring hidden"); }
  // A move is kept twice: as text in `log`, for its order among the other requests, and as a point
  // in `moves`, so that a glide can be measured.
  void move_target(OverlayPoint p) override {
    moves.push_back(p);
    log.push_back("ring at " + point(p));
  }
  // This is the point the bar belongs to, not the corner where it ends up; the table of places
  // above tests that step.
  void place_control(OverlayPoint at) override { log.push_back("bar for " + point(at)); }
  void show_control(bool shown) override { log.push_back(shown ? "bar shown" : "bar hidden"); }

  static std::string point(OverlayPoint p) { return fmt::format("({}, {})", p.x, p.y); }
  std::vector<std::string> log;
  std::vector<OverlayPoint> moves;
};

// Without a target the activity has no "target" member at all, rather than a null one. `line` goes
// beside the activity, not inside it.
json::Value action(std::uint64_t sequence, std::string_view phase,
                   std::optional<json::Value> target = std::nullopt, std::string_view line = "") {
  json::Value activity = {
      {"sequence", sequence}, {"app", "TextEdit"}, {"action", "computer.click"}, {"phase", phase}};
  if (target) activity["target"] = *target;
  return json::Value{{"kind", "computer_action"}, {"activity", activity}, {"line", line}};
}

json::Value frame(double x, double y, double w, double h) {
  return json::Value{{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

// The follower is declared last because members are built in order and it is given `windows` and
// `reduce`, while its wait function reaches `waits` and `keep_going`. That function counts frames
// instead of sleeping, so a glide takes no real time, and its return value tells the glide whether
// to go on.
class FollowerTest : public ::testing::Test {
 protected:
  RecordingWindows windows;
  std::atomic<bool> reduce{false};
  int waits = 0;
  bool keep_going = true;
  OverlayFollower follower{windows, "#ff8800", reduce, [this](std::chrono::milliseconds frame) {
                             EXPECT_EQ(frame.count(), 16);
                             ++waits;
                             return keep_going;
                           }};
};

TEST_F(FollowerTest, TheFirstActionShowsTheRingOnItsTargetAndTheBarAboveIt) {
  // The target's centre is (120, 210) and the ring's corner lies 26 points left of and above it,
  // at (94, 184). The bar is given the middle of the target's top edge, (120, 200). No earlier
  // point exists to glide from, hence no waits.
  follower.handle(action(1, "acting", frame(100, 200, 40, 20), "Clicking Save in TextEdit"));
  EXPECT_EQ(
      windows.log,
      (std::vector<std::string>{
          R"(emit {"sequence":1,"phase":"acting","line":"Clicking Save in TextEdit","accent":"#ff8800"})",
          "ring shown", "ring at (94, 184)", "bar for (120, 200)", "bar shown"}));
  EXPECT_EQ(waits, 0);
}

TEST_F(FollowerTest, TheNextTargetIsReachedInSevenEasedFrames) {
  follower.handle(action(1, "acting", frame(100, 200, 40, 20)));
  windows.moves.clear();
  follower.handle(action(2, "acting", frame(200, 200, 40, 20)));
  // Seven frames make eight moves: each frame moves the ring and then waits, and after the last
  // one the ring is set on its point once more.
  ASSERT_EQ(windows.moves.size(), 8u);
  EXPECT_EQ(waits, 7);
  // The first frame is 1 - (6/7)^3 of the way, about 37 points; the last is on the point.
  EXPECT_NEAR(windows.moves[0].x, 94 + 100 * (1 - std::pow(6.0 / 7.0, 3)), 1e-9);
  EXPECT_NEAR(windows.moves[0].x - 94, 37.03, 0.01);
  for (std::size_t k = 1; k < 7; ++k) EXPECT_GT(windows.moves[k].x, windows.moves[k - 1].x);
  EXPECT_EQ(windows.moves[6], (OverlayPoint{194, 184}));
  EXPECT_EQ(windows.moves[7], (OverlayPoint{194, 184}));
  for (const auto& m : windows.moves) EXPECT_EQ(m.y, 184);
}

TEST_F(FollowerTest, UnderReducedMotionTheRingJumps) {
  follower.handle(action(1, "acting", frame(100, 200, 40, 20)));
  // The setting is changed after the follower was built and must take effect at the next action.
  reduce.store(true);
  windows.moves.clear();
  follower.handle(action(2, "acting", frame(200, 200, 40, 20)));
  EXPECT_EQ(windows.moves, (std::vector<OverlayPoint>{{194, 184}}));
  EXPECT_EQ(waits, 0);
}

TEST_F(FollowerTest, AGlideToldToStopEndsOnTheNewPoint) {
  follower.handle(action(1, "acting", frame(0, 0, 0, 0)));
  keep_going = false;
  windows.moves.clear();
  follower.handle(action(2, "acting", frame(700, 0, 0, 0)));
  // One eased frame is drawn, its wait says stop, and the ring is then set straight on the new
  // point, 700 - 26 = 674, so that it is not left halfway.
  ASSERT_EQ(windows.moves.size(), 2u);
  EXPECT_EQ(windows.moves.back(), (OverlayPoint{674, -26}));
}

TEST_F(FollowerTest, OnlyNewerComputerActionsCount) {
  // Each ignored event fails for its own reason. Sequence 4 is older and 5 is a repeat; the event
  // of kind "computer" carries 9, so only its kind keeps it out. "8" and 8.5 would be newer than 5
  // if read loosely, but a sequence must be a whole number that is not negative.
  follower.handle(action(5, "acting", frame(100, 200, 40, 20)));
  const auto before = windows.log;
  const json::Value ignored[] = {
      action(4, "acting", frame(0, 0, 10, 10)),
      action(5, "failed"),
      json::Value{{"kind", "computer"}, {"activity", action(9, "acting")["activity"]}},
      json::Value{{"kind", "computer_action"}, {"line", "no activity"}},
      json::Value{{"kind", "computer_action"}, {"activity", nullptr}},
      json::Value{{"kind", "computer_action"},
                  {"activity", {{"sequence", -7}, {"phase", "acting"}}}},
      json::Value{{"kind", "computer_action"},
                  {"activity", {{"sequence", "8"}, {"phase", "acting"}}}},
      json::Value{{"kind", "computer_action"},
                  {"activity", {{"sequence", 8.5}, {"phase", "acting"}}}},
      json::Value("computer_action"),
  };
  for (const auto& event : ignored) follower.handle(event);
  EXPECT_EQ(windows.log, before);
  // An ignored event must not raise the last sequence either: had the 9 been taken, real actions 6
  // to 9 would be dropped.
  EXPECT_EQ(follower.last_sequence_for_testing(), 5u);
}

TEST_F(FollowerTest, AFinishedActivityHidesBothAndTheNextRingArrivesWithoutAGlide) {
  follower.handle(action(1, "acting", frame(100, 200, 40, 20)));
  windows.log.clear();
  // This event has a target, and the finished phase still hides both windows.
  follower.handle(action(2, "confirmed", frame(100, 200, 40, 20)));
  EXPECT_EQ(windows.log.back(), "bar hidden");
  EXPECT_EQ(windows.log[windows.log.size() - 2], "ring hidden");
  windows.moves.clear();
  waits = 0;
  // Hiding the ring also forgets its point; otherwise this move would glide from (94, 184) in
  // seven waits.
  follower.handle(action(3, "acting", frame(400, 200, 40, 20)));
  EXPECT_EQ(windows.moves, (std::vector<OverlayPoint>{{394, 184}}));
  EXPECT_EQ(waits, 0);
}

TEST_F(FollowerTest, WithoutATargetTheRingHidesAndTheBarKeepsItsPlace) {
  follower.handle(action(1, "acting", frame(100, 200, 40, 20)));
  windows.log.clear();
  // No "bar for" line is expected: without a target the bar is shown where it last was, and only
  // the ring goes.
  follower.handle(action(2, "waiting_person"));
  EXPECT_EQ(windows.log,
            (std::vector<std::string>{
                R"(emit {"sequence":2,"phase":"waiting_person","line":"","accent":"#ff8800"})",
                "ring hidden", "bar shown"}));
  windows.log.clear();
  follower.handle(action(3, "stopped"));
  EXPECT_EQ(windows.log.back(), "bar hidden");
  // After a target-less event the ring has no point to glide from.
  windows.moves.clear();
  follower.handle(action(4, "acting", frame(0, 0, 52, 52)));
  EXPECT_EQ(windows.moves, (std::vector<OverlayPoint>{{0, 0}}));
}

TEST_F(FollowerTest, PhasesAndFramesAsTheActivityGivesThem) {
  // Each phase: whether the bar stays shown.
  const std::pair<json::Value, bool> phases[] = {
      {"acting", true},    {"verifying", true},  {"hazardous", true}, {"waiting_permission", true},
      {"new_phase", true}, {"idle", false},      {"failed", false},   {"stopped", false},
      {"refused", false},  {"confirmed", false}, {7, false},  // not a text: "idle"
  };
  std::uint64_t sequence = 0;
  for (const auto& [phase, shown] : phases) {
    // The phase is put in afterwards because action() takes text only, and one row holds the
    // number 7. The sequence rises with each row, since an event that is not newer would be
    // ignored and leave the log empty.
    json::Value event = action(++sequence, "");
    event["activity"]["phase"] = phase;
    windows.log.clear();
    follower.handle(event);
    EXPECT_EQ(windows.log.back(), shown ? "bar shown" : "bar hidden") << json::dump(phase);
  }
  // The log still holds the table's last row, so the row with the phase 7 has to stay last for
  // this check.
  EXPECT_NE(windows.log.front().find(R"("phase":"idle")"), std::string::npos);
  // Members that are not numbers count as 0.
  windows.moves.clear();
  // With "200" and null read as 0, the ring's x is 100 + 40.5 / 2 - 26 = 94.25 and its y is 0 + 0
  // - 26 = -26. The event before had no target, so a single move is expected.
  follower.handle(action(++sequence, "acting",
                         json::Value{{"x", 100}, {"y", "200"}, {"w", 40.5}, {"h", nullptr}}));
  EXPECT_EQ(windows.moves, (std::vector<OverlayPoint>{{94.25, -26}}));
  EXPECT_EQ(windows.log.back(), "bar shown");
}

TEST(FollowOverlay, FollowsTheFeedPastALagUntilItCloses) {
  auto tx = vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(2);
  vok_server::BroadcastFeedSubscription feed(tx.subscribe());
  RecordingWindows windows;
  // Reduced motion gives one move for each event, which lets `moves` show exactly which events
  // arrived.
  std::atomic<bool> reduce{true};
  OverlayFollower follower(windows, "#335eb7", reduce, [](auto) { return true; });
  // Five events into a feed that keeps two: the follower sees the last two after the lag.
  for (std::uint64_t n = 1; n <= 5; ++n)
    tx.send(std::make_shared<const json::Value>(action(n, "acting", frame(n * 10.0, 0, 0, 0))));
  // All five events are sent before the task starts, so the lag does not depend on how the threads
  // are scheduled. The token never cancels, which leaves the closing of the feed as the only way
  // for the task to end.
  std::thread task([&] { follow_overlay(feed, follower, vok_os::sync::CancelToken::never()); });
  // Assigning a new channel drops the old sender. The two events still kept are delivered before
  // the task ends: 40 - 26 = 14 and 50 - 26 = 24.
  tx = vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(1);  // the feed closes
  task.join();
  EXPECT_EQ(follower.last_sequence_for_testing(), 5u);
  EXPECT_EQ(windows.moves, (std::vector<OverlayPoint>{{14, -26}, {24, -26}}));
}

TEST(FollowOverlay, EndsWhenStopped) {
  auto tx = vok_os::sync::Broadcast<vok_server::FeedEvent>::channel(2);
  vok_server::BroadcastFeedSubscription feed(tx.subscribe());
  RecordingWindows windows;
  std::atomic<bool> reduce{false};
  OverlayFollower follower(windows, "#335eb7", reduce, [](auto) { return true; });
  vok_os::sync::CancelToken stop;
  // Here the sender stays alive and sends nothing, so only the cancel can end the task, whether it
  // comes before or during the wait for an event. The log is read after the join, when no other
  // thread uses it.
  std::thread task([&] { follow_overlay(feed, follower, stop); });
  stop.cancel();
  task.join();
  EXPECT_TRUE(windows.log.empty());
}

}  // namespace
