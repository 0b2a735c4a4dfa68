// The agent cursor's drawing driven directly in this process on the X server: what its windows
// show after each call, read from a connection of the test's own. The engine's clock stands
// still meanwhile: the delays that fall due later (the pointer picture's release, the drag's
// deadlines, the trail's end) fall due only when the test moves it on.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/x11/overlay_drawing.hpp"
#include "vok_test/temp_dir.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace desktop_overlay_drawing_test {

using namespace drovik_core;
using drovik_macos::system::cursor_overlay::OverlayDrawing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine's clock held at one instant until moved on; sleeps are real.
class HeldClock : public drovik_core::clock::Source {
 public:
  HeldClock() { drovik_core::clock::set_source_for_testing(this); }
  ~HeldClock() override { drovik_core::clock::set_source_for_testing(nullptr); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
  drovik_core::clock::Instant now() override { return start_ + shift_; }
  void sleep_for(drovik_core::clock::Duration d) override { std::this_thread::sleep_for(d); }
  void jump(drovik_core::clock::Duration d) { shift_ += d; }

 private:
  drovik_core::clock::Instant start_ = std::chrono::steady_clock::now();
  drovik_core::clock::Duration shift_{0};
};

// A 16 x 16 opaque red PNG.
void write_red_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 16;
  image.height = 16;
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels;
  for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), {255, 0, 0, 255});
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

class Drawing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = drovik_macos::x11::open_overlay_drawing();
    ASSERT_TRUE(opened) << opened.error().message();
    drawing_ = std::move(*opened);
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (drawing_) drawing_->stop();
    drawing_.reset();
    if (d_) XCloseDisplay(d_);
  }

  // A round trip on the drawing's own connection: whatever it asked of the server before is
  // done once this returns, so the test's connection reads it as drawn.
  void settle() { (void)drawing_->screen_at({1, 1}); }

  void run(std::vector<CursorPose> poses, CursorPhase phase, bool pointer,
           std::optional<Rect> target = std::nullopt,
           std::optional<std::string> label = std::nullopt, Rect bubble = Rect{}) {
    CursorOverlayInstruction instruction;
    instruction.destination = {poses.back().x, poses.back().y};
    instruction.phase = phase;
    instruction.pointer = pointer;
    instruction.target = target;
    instruction.label = std::move(label);
    ASSERT_TRUE(drawing_->run(poses, 60, instruction, false, bubble));
    settle();
  }

  // The window's place among the root's children, bottom to top; -1 when it is not one.
  int stacked_at(Window w) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int at = -1;
    XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i)
      if (children[i] == w) at = static_cast<int>(i);
    if (children) XFree(children);
    return at;
  }

  // This process's window of that name.
  Window window(const std::string& name) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    const Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
    XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      char* title = nullptr;
      if (!XFetchName(d_, children[i], &title) || !title) continue;
      const bool named = name == title;
      XFree(title);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (named &&
          XGetWindowProperty(d_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data) {
        if (items == 1 && *reinterpret_cast<long*>(data) == ::getpid()) found = children[i];
        XFree(data);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The window's place on the root and its size.
  Rect frame(Window w) {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(d_, w, &a)) return {};
    return {static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.width),
            static_cast<double>(a.height)};
  }

  // Whether the window's drawn shape holds the pixel (x, y) of the window.
  bool covers(Window w, int x, int y) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d_, w, ShapeBounding, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i)
      in = in || (x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width &&
                  y < rects[i].y + rects[i].height);
    if (rects) XFree(rects);
    return in;
  }

  unsigned long screen_pixel(int x, int y) {
    XImage* shot = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!shot) return 0;
    const unsigned long pixel = XGetPixel(shot, 0, 0) & 0xffffff;
    XDestroyImage(shot);
    return pixel;
  }

  HeldClock clock_;
  std::unique_ptr<OverlayDrawing> drawing_;
  Display* d_ = nullptr;
};

constexpr const char* kCursor = "Vok Reduzuv agent cursor";
constexpr unsigned long kRed = 0xff0000;    // the pointer picture
constexpr unsigned long kWhite = 0xffffff;  // the drawn dart's fill

// The arrow comes back 0.35 s after an effect on the pointer picture; a travel that arrived on
// the pointer picture after that effect is a newer choice, which the release leaves alone.
TEST_F(Drawing, AReleaseAfterAnEffectLeavesANewerPointerChoice) {
  vok_test::TempDir pictures;
  const fs::path hand = pictures.path() / "hand.png";
  write_red_png(hand);
  ASSERT_TRUE(drawing_->apply_image(1, CursorImage{hand.string(), {0, 0}}));
  // The picture's top-left corner (its hotspot) is on the tip; the dart's fill is there too.
  // Read once the drawing has looked at its events again (the control loop idles it between
  // controls): a window whose shape grew is drawn again where the server cleared it.
  const auto shown = [&] {
    drawing_->idle();
    settle();
    return screen_pixel(300 + 8, 300 + 12);
  };

  run({{300, 300, 0}}, CursorPhase::travel, true);
  EXPECT_EQ(shown(), kRed);
  run({{300, 300, 1}}, CursorPhase::effect, false);
  EXPECT_EQ(shown(), kRed) << "not yet due";
  clock_.jump(400ms);
  drawing_->idle();
  settle();
  EXPECT_EQ(shown(), kWhite) << "released to the arrow";

  run({{300, 300, 0}}, CursorPhase::travel, true);
  run({{300, 300, 1}}, CursorPhase::effect, false);
  run({{300, 300, 0}}, CursorPhase::travel, true);
  clock_.jump(400ms);
  drawing_->idle();
  settle();
  EXPECT_EQ(shown(), kRed) << "the travel's choice stands";
}

// A run whose first pose already clicks leaves the cursor where it was and ripples at the
// last pose.
TEST_F(Drawing, ARunThatClicksAtOnceMovesNothing) {
  run({{300, 300, 0}}, CursorPhase::travel, false);
  const Window cursor = window(kCursor);
  ASSERT_NE(cursor, 0u);
  EXPECT_EQ(frame(cursor), (Rect{300 - 88, 300 - 68, 240, 240}));
  run({{600, 500, 0.5}, {600, 500, 1}}, CursorPhase::effect, false);
  EXPECT_EQ(frame(cursor), (Rect{300 - 88, 300 - 68, 240, 240}));
  EXPECT_EQ(frame(window("Vok Reduzuv agent cursor ripple")), (Rect{600 - 54, 500 - 54, 108, 108}));
}

// The trail starts where the button is first seen down, not at the point the drag was begun
// with, and ends with a dot at its last point as it began with one.
TEST_F(Drawing, ADragTrailStartsAtTheFirstPressAndEndsWithADot) {
  run({{300, 300, 0}}, CursorPhase::travel, false);
  drawing_->drag_begin(true, {100, 100});
  XTestFakeMotionEvent(d_, -1, 400, 350, CurrentTime);
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XSync(d_, False);
  drawing_->idle();
  settle();
  const Window trail = window("Vok Reduzuv agent cursor trail");
  ASSERT_NE(trail, 0u);
  // One point, the window over its dot grown by 10.
  EXPECT_EQ(frame(trail), (Rect{390, 340, 20, 20}));
  XTestFakeMotionEvent(d_, -1, 460, 350, CurrentTime);
  XSync(d_, False);
  drawing_->idle();
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  drawing_->idle();
  settle();
  EXPECT_FALSE(drawing_->drag_active());
  EXPECT_EQ(frame(trail), (Rect{390, 340, 80, 20}));
  // 3 points below each end: inside a dot of radius 4, outside the 4-point line.
  EXPECT_TRUE(covers(trail, 10, 13)) << "the first dot";
  EXPECT_TRUE(covers(trail, 70, 13)) << "the closing dot";
  EXPECT_FALSE(covers(trail, 40, 13)) << "the line between";
}

// The target's highlight is a border with rounded corners (radius 8) around the target grown
// by 5 points.
TEST_F(Drawing, TheHighlightHasRoundedCorners) {
  run({{300, 300, 0}}, CursorPhase::travel, false, Rect{500, 200, 100, 40});
  const Window highlight = window("Vok Reduzuv agent cursor highlight");
  ASSERT_NE(highlight, 0u);
  EXPECT_EQ(frame(highlight), (Rect{495, 195, 110, 50}));
  EXPECT_TRUE(covers(highlight, 55, 1)) << "the top edge";
  EXPECT_TRUE(covers(highlight, 1, 25)) << "the left edge";
  EXPECT_FALSE(covers(highlight, 1, 1)) << "the corner, outside its curve";
  EXPECT_FALSE(covers(highlight, 55, 25)) << "the target shows through";
}

// The ripple, the highlight and the trail are drawn under the cursor and its bubble, whichever
// was shown last.
TEST_F(Drawing, WhatIsDrawnUnderTheCursorStaysUnderItAndItsBubble) {
  const auto below_cursor_and_bubble = [&](const char* name) {
    const int under = stacked_at(window(name));
    EXPECT_GE(under, 0) << name;
    EXPECT_LT(under, stacked_at(window(kCursor))) << name << " above the cursor";
    EXPECT_LT(under, stacked_at(window("Vok Reduzuv agent cursor label")))
        << name << " above the bubble";
  };
  const Rect bubble{320, 320, 232, 38};
  run({{300, 300, 0}, {300, 300, 1}}, CursorPhase::effect, false, std::nullopt, "Saving", bubble);
  below_cursor_and_bubble("Vok Reduzuv agent cursor ripple");
  run({{300, 300, 0}}, CursorPhase::travel, false, Rect{500, 200, 100, 40}, "Saving", bubble);
  below_cursor_and_bubble("Vok Reduzuv agent cursor highlight");
  drawing_->drag_begin(true, {300, 300});
  XTestFakeMotionEvent(d_, -1, 400, 350, CurrentTime);
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XSync(d_, False);
  drawing_->idle();
  settle();
  below_cursor_and_bubble("Vok Reduzuv agent cursor trail");
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  drawing_->idle();
}

// A drag committed at a point off every display draws its trail only within the desktop (the
// displays' frames) grown by 10 points.
TEST_F(Drawing, ADragTrailIsClippedToTheDesktop) {
  run({{300, 300, 0}}, CursorPhase::travel, false);
  drawing_->drag_begin(true, {300, 300});
  XTestFakeMotionEvent(d_, -1, 400, 350, CurrentTime);
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XSync(d_, False);
  drawing_->idle();
  drawing_->drag_end(true, {5000, 4000});
  settle();
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  const double width = DisplayWidth(d_, DefaultScreen(d_));
  const double height = DisplayHeight(d_, DefaultScreen(d_));
  EXPECT_EQ(frame(window("Vok Reduzuv agent cursor trail")),
            (Rect{390, 340, width + 10 - 390, height + 10 - 340}));
}

// The bubble of an unchanged label follows the cursor along its path, a label holding a NUL
// (shown with a space) as any other.
TEST_F(Drawing, TheBubbleOfAnUnchangedLabelFollowsTheCursor) {
  for (const std::string& label : {std::string("a b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(label.size() == 3 && label[1] == '\0' ? "with a NUL" : "plain");
    const Rect bubble{320, 320, 232, 38};
    run({{300, 300, 0}}, CursorPhase::travel, false, std::nullopt, label, bubble);
    const Window shown = window("Vok Reduzuv agent cursor label");
    ASSERT_NE(shown, 0u);
    EXPECT_EQ(frame(shown), (Rect{320, 320, 232, 38}));
    XSelectInput(d_, shown, StructureNotifyMask);
    XSync(d_, True);  // what came before is not this run's
    run({{200, 300, 0}, {250, 300, 0}, {300, 300, 0}}, CursorPhase::travel, false, std::nullopt,
        label, bubble);
    XSync(d_, False);
    std::vector<int> moved_to;
    XEvent event;
    while (XCheckTypedWindowEvent(d_, shown, ConfigureNotify, &event))
      moved_to.push_back(event.xconfigure.x);
    XSelectInput(d_, shown, NoEventMask);
    EXPECT_NE(std::find(moved_to.begin(), moved_to.end(), 220), moved_to.end())
        << "the bubble did not follow from the first pose";
    EXPECT_EQ(frame(shown), (Rect{320, 320, 232, 38}));
  }
}

}  // namespace desktop_overlay_drawing_test
