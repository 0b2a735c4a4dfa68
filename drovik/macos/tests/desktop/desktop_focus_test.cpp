// Focus on a real X11 session: a window the window manager never makes active fails within
// the half second the verification allows, whatever the deadline; the checks made just before
// physical input name what was lost; the applications on screen listed front to back.
#include <set>

#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "support.hpp"
#include "vok_os/log.hpp"

namespace desktop_focus_test {

using namespace drovik_test;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;

constexpr const char* kFewRows[] = {"--rows", "20"};

drovik_core::PlatformObject& platform() {
  return Desktop::get().platform();
}

TEST(Focus, AWindowThatNeverTakesTheFocusFailsWithinHalfASecond) {
  auto target_app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto other_app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  target_app->command("unfocusable");
  const auto unfocusable = target_app->window("Drovik Unfocusable");
  const auto check = [](const drovik_core::Result<void>& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::timeout);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().suggestion(), "The target application may be busy or unresponsive");
    ASSERT_TRUE(r.error().details());
    EXPECT_EQ(r.error().details()->dump(),
              R"({"kind":"focus_verification","physical_delivery_started":false})");
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::delivered_unverified);
  };

  // Another application in front: the target's cannot be brought forward through it.
  auto other = platform().focus_window(other_app->window("Drovik Form"), deadline_ms(5000));
  ASSERT_TRUE(other) << other.error().message();
  auto started = std::chrono::steady_clock::now();
  check(platform().focus_window(unfocusable, deadline_ms(5000)),
        "application did not become frontmost");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  auto d = Desktop::get().connections();
  const pid_t target_pid = target_app->pid();
  auto lost = drovik_macos::desktop_ops::verify_app_focused(d, target_pid, deadline_ms(1000));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), ErrorCode::action_failed);
  EXPECT_EQ(lost.error().message(), "Target application lost focus before physical input delivery");
  EXPECT_EQ(lost.error().details()->dump(),
            "{\"pid\":" + std::to_string(target_pid) + ",\"physical_delivery_started\":false}");

  // The application in front, the window still refuses to become the active one.
  auto front = platform().focus_window(target_app->window("Drovik Form"), deadline_ms(5000));
  ASSERT_TRUE(front) << front.error().message();
  EXPECT_TRUE(drovik_macos::desktop_ops::verify_app_focused(d, target_pid, deadline_ms(1000)));
  started = std::chrono::steady_clock::now();
  check(platform().focus_window(unfocusable, deadline_ms(5000)), "window did not become main");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  const auto number = drovik_macos::x11::parse_window_number(unfocusable.id);
  auto not_main = drovik_macos::desktop_ops::verify_window_main(
      d, static_cast<std::uint64_t>(*number), deadline_ms(1000));
  ASSERT_FALSE(not_main);
  EXPECT_EQ(not_main.error().message(),
            "Target window lost main-window status before physical input delivery");
  target_app->command("unstray");
}

// Focusing a window tells its two steps at debug level: the window, then its application.
TEST(Focus, FocusingAWindowTellsItsStepsAtDebugLevel) {
  auto app = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  const auto window = app->window("Drovik Form");
  vok_os::log::set_filter(*vok_os::log::Filter::parse("drovik_macos::system::focus=debug"));
  vok_os::log::Capture capture;
  auto focused = platform().focus_window(window, deadline_ms(5000));
  const auto events = capture.events();
  vok_os::log::set_filter(vok_os::log::Filter());
  ASSERT_TRUE(focused) << focused.error().message();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "drovik_macos::system::focus");
  EXPECT_EQ(events[0].message, "system: focus window");
  EXPECT_EQ(events[1].message, "system: ensure app focused pid=" + std::to_string(app->pid()));
}

}  // namespace desktop_focus_test

namespace desktop_focus_test {

// The applications on screen front to back: the one in front first (and only it marked so),
// each once, none whose windows are all minimised.
TEST(OnScreen, TheApplicationsWithAWindowOnScreenFrontToBack) {
  auto back = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto front = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  auto hidden = TestApp::launch({std::begin(kFewRows), std::end(kFewRows)});
  for (const char* title : {"Drovik List", "Drovik Form", "Drovik Swap"}) {
    auto minimised = platform().window_op(hidden->window(title),
                                          {drovik_core::WindowOp::Minimize{}}, deadline_ms(5000));
    ASSERT_TRUE(minimised) << minimised.error().message();
  }
  ASSERT_TRUE(platform().focus_window(back->window("Drovik Form"), deadline_ms(5000)));
  ASSERT_TRUE(platform().focus_window(front->window("Drovik Form"), deadline_ms(5000)));
  auto d = Desktop::get().connections();
  auto listed = drovik_macos::apps::on_screen(d);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ(listed->front().pid, front->pid());
  EXPECT_TRUE(listed->front().front);
  EXPECT_EQ(listed->front().name, "drovik_test_app");
  std::set<pid_t> pids;
  std::size_t fronts = 0;
  std::ptrdiff_t back_at = -1;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& a = (*listed)[i];
    EXPECT_TRUE(pids.insert(a.pid).second) << a.pid << " listed twice";
    if (a.front) ++fronts;
    if (a.pid == back->pid()) back_at = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_EQ(fronts, 1u);
  EXPECT_GT(back_at, 0);
  EXPECT_EQ(pids.count(hidden->pid()), 0u);
}

}  // namespace desktop_focus_test
