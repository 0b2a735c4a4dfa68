// The computer overlay's windows under Xvfb, read back from the X server itself: with a
// computer service the window makes the ring and the control bar hidden, clicks pass through
// the ring, and the feed's computer activity shows, moves and hides them with their pages told
// what happens; Stop in the bar takes the computer back; the person's reduced-motion setting
// reaches the window, which then moves the ring without passing through points on the way, and
// the ring's page leaves out its animation; where the windows cannot be made the window logs
// the warning and goes on without them.
//
// Each test runs the program again under `xvfb-run -a dbus-run-session` (window_display.hpp;
// the run knows itself by its environment and never starts another), and is skipped, with the
// reason, where no display can be made.
#ifdef VOK_WINDOW

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>

#include "../fake_host.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_desktop/assets/assets.hpp"
#include "vok_desktop/shell/overlay.hpp"
#include "vok_desktop/window/shell.hpp"
#include "vok_os/log.hpp"
#include "window_display.hpp"

// Last: Xlib's macros (None, Status, Bool ...) stay out of everything above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace {

using namespace std::chrono_literals;
using vok_desktop::assets::Assets;
using vok_desktop::window::Shell;
using vok_desktop::window::WindowOptions;
using vok_desktop_test::FakeHost;
namespace codec = vok_core::json;
namespace shell = vok_desktop::shell;

// A top-level window as the X server has it.
struct XView {
  std::string name;
  bool viewable = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int input_rectangles = 0;  // 0: clicks pass through it
};

// The test's own connection to the X server: the shell's windows found by their role.
class XServer {
 public:
  XServer() : display_(XOpenDisplay(nullptr)) {}
  ~XServer() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  ::Window find(std::string_view role) const {
    XSync(display_, False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ::Window found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return 0;
    const Atom role_atom = XInternAtom(display_, "WM_WINDOW_ROLE", False);
    for (unsigned int i = 0; i < count && !found; ++i) {
      XTextProperty text{};
      if (XGetTextProperty(display_, children[i], &text, role_atom) && text.value) {
        if (std::string_view(reinterpret_cast<const char*>(text.value), text.nitems) == role)
          found = children[i];
        XFree(text.value);
      }
    }
    if (children) XFree(children);
    return found;
  }

  std::optional<XView> view(std::string_view role) const {
    const ::Window w = find(role);
    if (!w) return std::nullopt;
    XView v;
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      v.name = name;
      XFree(name);
    }
    XWindowAttributes at{};
    XGetWindowAttributes(display_, w, &at);
    v.viewable = at.map_state == IsViewable;
    ::Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &v.x, &v.y, &child);
    v.width = at.width;
    v.height = at.height;
    int ordering = 0;
    XRectangle* rects =
        XShapeGetRectangles(display_, w, ShapeInput, &v.input_rectangles, &ordering);
    if (rects) XFree(rects);
    return v;
  }

  // The configure notices of `w` from here on; `moves` gives the place each one put it at
  // since the last call.
  void watch(::Window w) {
    XSelectInput(display_, w, StructureNotifyMask);
    XSync(display_, False);
  }
  std::vector<std::pair<int, int>> moves(::Window w) {
    XSync(display_, False);
    std::vector<std::pair<int, int>> out;
    XEvent event;
    while (XCheckTypedWindowEvent(display_, w, ConfigureNotify, &event))
      out.emplace_back(event.xconfigure.x, event.xconfigure.y);
    return out;
  }

 private:
  Display* display_;
};

constexpr std::string_view kTarget = shell::kOverlayTarget;
constexpr std::string_view kControl = shell::kOverlayControl;

codec::Value action(std::uint64_t sequence, std::string_view phase,
                    std::optional<codec::Value> target, std::string_view line) {
  codec::Value activity = {
      {"sequence", sequence}, {"app", "TextEdit"}, {"action", "computer.click"}, {"phase", phase}};
  if (target) activity["target"] = *target;
  return codec::Value{
      {"seq", sequence}, {"kind", "computer_action"}, {"activity", activity}, {"line", line}};
}

codec::Value frame(int x, int y, int w, int h) {
  return codec::Value{{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

class OverlayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = vok_desktop_test::ensure_display()) GTEST_SKIP() << *missing;
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "no display could be made: GTK cannot open the display";
    vok_desktop_test::say_display_works();
    ASSERT_TRUE(x_.open());
  }
  void TearDown() override {
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
  }

  void open(WindowOptions options = {}) {
    Assets::Options assets;
    assets.title = "VOK";
    options.first_address = "about:blank";
    auto shell = Shell::create(host_->served(), std::make_shared<const Assets>(std::move(assets)),
                               std::move(options));
    ASSERT_TRUE(shell.has_value()) << shell.error().chain();
    shell_ = std::move(*shell);
  }
  // Opens the window with the overlay, and waits until both of its pages have loaded.
  void open_overlay(WindowOptions options = {}) {
    options.computer = true;
    open(std::move(options));
    ASSERT_TRUE(
        wait_for("document.readyState === 'complete' && "
                 "document.body.classList.contains('target')",
                 kTarget));
    ASSERT_TRUE(
        wait_for("document.readyState === 'complete' && "
                 "document.body.classList.contains('control')",
                 kControl));
  }

  std::string eval(const std::string& script, std::string_view label = "main") {
    auto value = shell_->pages().evaluate(script, 10s, label);
    return value ? *value : "<error: " + value.error().chain() + ">";
  }
  bool wait_for(const std::string& condition, std::string_view label = "main") {
    return shell_->run_until_for_testing([&] { return eval(condition, label) == "true"; }, 15s);
  }
  // Runs the loop until the X server shows the window of `role` as `expected` says.
  bool wait_x(std::string_view role, const std::function<bool(const XView&)>& expected) {
    return shell_->run_until_for_testing(
        [&] {
          auto v = x_.view(role);
          return v && expected(*v);
        },
        15s);
  }
  static std::function<bool(const XView&)> shown_at(int x, int y) {
    return [x, y](const XView& v) { return v.viewable && v.x == x && v.y == y; };
  }
  static bool hidden(const XView& v) { return !v.viewable; }
  // A command posted from the page of `label`, as its outcome text.
  std::string post(std::string_view label, const std::string& cmd, const std::string& args) {
    eval("window.outcome = undefined; window.webkit.messageHandlers.vok.postMessage(" +
             codec::dump(
                 codec::dump(codec::Value{{"cmd", cmd}, {"args", codec::parse(args).value()}})) +
             ").then(r => { window.outcome = 'ok ' + r; }, e => { window.outcome = 'error ' + "
             "e.message; }); true",
         label);
    EXPECT_TRUE(wait_for("window.outcome !== undefined", label));
    auto text = codec::parse(eval("window.outcome", label));
    return text && text->is_string() ? text->get<std::string>() : "<no outcome>";
  }

  XServer x_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>(64);
  std::unique_ptr<Shell> shell_;
};

TEST_F(OverlayWindowTest, TheRingAndTheBarAreMadeHiddenAndClicksPassThroughTheRing) {
  open_overlay();
  const auto ring = x_.view(kTarget);
  const auto bar = x_.view(kControl);
  ASSERT_TRUE(ring && bar);
  EXPECT_EQ(ring->name, "VOK Computer target");
  EXPECT_EQ(bar->name, "VOK Computer controls");
  EXPECT_FALSE(ring->viewable);
  EXPECT_FALSE(bar->viewable);
  EXPECT_EQ(std::pair(ring->width, ring->height), std::pair(52, 52));
  EXPECT_EQ(std::pair(bar->width, bar->height), std::pair(300, 44));
  EXPECT_EQ(ring->input_rectangles, 0);
  EXPECT_GT(bar->input_rectangles, 0);
  // The pages show one face each.
  EXPECT_EQ(eval("[document.querySelector('.ring').hidden, document.querySelector('.bar').hidden]",
                 kTarget),
            "[false,true]");
  EXPECT_EQ(eval("[document.querySelector('.ring').hidden, document.querySelector('.bar').hidden]",
                 kControl),
            "[true,false]");
}

TEST_F(OverlayWindowTest, TheWindowsFollowEachComputerActionOfTheFeed) {
  WindowOptions options;
  options.accent = "#aa2200";
  open_overlay(std::move(options));
  // The first action: the ring on its target's centre, the bar 12 points above, kept 8 points
  // inside the 1400 by 900 screen.
  host_->send(action(1, "acting", frame(100, 200, 40, 20), "Clicking Save in TextEdit"));
  ASSERT_TRUE(wait_x(kTarget, shown_at(94, 184)));
  ASSERT_TRUE(wait_x(kControl, shown_at(8, 144)));
  ASSERT_TRUE(
      wait_for("document.querySelector('.bar-line').textContent === "
               "'Clicking Save in TextEdit'",
               kControl));
  EXPECT_EQ(
      eval("getComputedStyle(document.documentElement).getPropertyValue('--accent')", kControl),
      R"("#aa2200")");
  EXPECT_EQ(eval("document.querySelector('.bar-check').hidden", kControl), "true");
  EXPECT_TRUE(wait_for("document.querySelector('.ring').classList.contains('arriving')", kTarget));

  // The next one glides the ring there; the bar goes below a target at the top of the screen.
  host_->send(action(2, "verifying", frame(600, 10, 40, 20), "Checking"));
  ASSERT_TRUE(wait_x(kTarget, shown_at(594, -6)));
  ASSERT_TRUE(wait_x(kControl, shown_at(470, 74)));

  // An older sequence changes nothing.
  host_->send(action(1, "acting", frame(1000, 500, 10, 10), "Old"));
  // A held-back draft without a target: the ring goes, the bar stays with Check again.
  host_->send(action(3, "hazardous", std::nullopt, "A draft may still be there"));
  ASSERT_TRUE(wait_x(kTarget, hidden));
  ASSERT_TRUE(wait_for("document.querySelector('.bar-check').hidden === false", kControl));
  EXPECT_EQ(eval("document.querySelector('.bar-line').textContent", kControl),
            R"("A draft may still be there")");
  auto bar = x_.view(kControl);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->viewable);
  EXPECT_EQ(std::pair(bar->x, bar->y), std::pair(470, 74));

  // A finished activity hides both.
  host_->send(action(4, "confirmed", std::nullopt, "Sent"));
  ASSERT_TRUE(wait_x(kControl, hidden));
  EXPECT_FALSE(x_.view(kTarget)->viewable);
  EXPECT_EQ(eval("document.querySelector('.bar-check').hidden", kControl), "true");
}

TEST_F(OverlayWindowTest, StopAndCheckAgainInTheBarReachTheHostsComputer) {
  open_overlay();
  host_->send(action(1, "acting", frame(300, 300, 40, 20), "Typing"));
  ASSERT_TRUE(wait_x(kControl, [](const XView& v) { return v.viewable; }));
  eval("document.querySelector('.bar-stop').click(); true", kControl);
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] {
        for (const auto& call : host_->calls())
          if (call.method == "computer_stop") return true;
        return false;
      },
      15s));
  const auto calls = host_->calls();
  const auto stop = std::ranges::find(calls, "computer_stop", &vok_desktop_test::Call::method);
  EXPECT_EQ(stop->caller.owner, "window:main");
  // A held-back draft: Check again is offered, and checks the app again.
  host_->send(action(2, "hazardous", std::nullopt, "A draft may still be there"));
  ASSERT_TRUE(wait_for("document.querySelector('.bar-check').hidden === false", kControl));
  eval("document.querySelector('.bar-check').click(); true", kControl);
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] {
        for (const auto& call : host_->calls())
          if (call.method == "computer_check") return true;
        return false;
      },
      15s));
  // The bar may stop it, and nobody held it here; the ring's page may not.
  EXPECT_EQ(post(kControl, "vok_computer_stop", "{}"), R"(ok {"stopped":null})");
  EXPECT_EQ(post(kTarget, "vok_computer_stop", "{}"),
            "error only VOK's Computer controls can stop it");
  EXPECT_EQ(post("main", "vok_computer_motion", R"({"reduce":true})"),
            "error only VOK's Computer overlay can set its motion preference");
  EXPECT_FALSE(shell_->values().reduce_computer_motion.load());
}

TEST_F(OverlayWindowTest, ReducedMotionReachesTheWindowAndTheRingJumps) {
  open_overlay();
  EXPECT_FALSE(shell_->values().reduce_computer_motion.load());
  host_->send(action(1, "acting", frame(100, 100, 40, 40), "One"));
  ASSERT_TRUE(wait_x(kTarget, shown_at(94, 94)));
  EXPECT_TRUE(
      wait_for("getComputedStyle(document.querySelector('.ring')).animationName === "
               "'ring-arrive'",
               kTarget));

  // The person turns animations off: the pages hear it and tell the window.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  ASSERT_TRUE(shell_->run_until_for_testing(
      [&] { return shell_->values().reduce_computer_motion.load(); }, 15s));
  const ::Window ring = x_.find(kTarget);
  x_.watch(ring);
  host_->send(action(2, "acting", frame(700, 500, 40, 40), "Two"));
  ASSERT_TRUE(wait_x(kTarget, shown_at(694, 494)));
  // Straight there: no position between the old place and the new one.
  for (const auto& [x, y] : x_.moves(ring))
    EXPECT_TRUE((x == 94 && y == 94) || (x == 694 && y == 494)) << x << ", " << y;
  EXPECT_TRUE(
      wait_for("getComputedStyle(document.querySelector('.ring')).animationName === "
               "'none'",
               kTarget));
}

TEST_F(OverlayWindowTest, WithoutItsWindowsTheOverlayIsAWarningAndTheWindowGoesOn) {
  for (const std::string_view failing : {kTarget, kControl}) {
    SCOPED_TRACE(failing);
    vok_os::log::Capture log;
    WindowOptions options;
    options.computer = true;
    options.overlay_fault = [failing](std::string_view label) -> std::optional<std::string> {
      if (label == failing) return "the screen has no compositor";
      return std::nullopt;
    };
    open(std::move(options));
    // The window itself works: its main page is there.
    EXPECT_TRUE(wait_for("document.readyState === 'complete'"));
    std::vector<vok_os::log::Event> warnings;
    for (const auto& e : log.events())
      if (e.message == shell::kOverlayUnavailable) warnings.push_back(e);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, vok_os::log::Level::warn);
    EXPECT_EQ(warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                      {"error", "the screen has no compositor"}}));
    // Neither window is left, and the follow task does not run.
    EXPECT_TRUE(shell_->run_until_for_testing(
        [&] { return !x_.find(kTarget) && !x_.find(kControl); }, 15s));
    EXPECT_NE(eval("1", kTarget).find("there is no window"), std::string::npos);
    host_->send(action(1, "acting", frame(100, 100, 40, 40), "One"));
    (void)shell_->run_until_for_testing([] { return false; }, 300ms);
    EXPECT_FALSE(x_.find(kTarget));
    shell_.reset();
  }
  // Without a computer service there is no overlay and nothing to warn of.
  vok_os::log::Capture log;
  open();
  EXPECT_TRUE(wait_for("document.readyState === 'complete'"));
  EXPECT_FALSE(x_.find(kTarget));
  for (const auto& e : log.events()) EXPECT_NE(e.message, shell::kOverlayUnavailable);
}

}  // namespace

#endif  // VOK_WINDOW
