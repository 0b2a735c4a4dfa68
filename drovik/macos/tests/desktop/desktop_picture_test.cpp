// A picture holds the server's pixels: the whole-screen picture, decoded, equals the X
// server's own image of the root window read here with XGetImage (the picture itself is read
// through a shared memory segment where the server offers one).
#include <gtest/gtest.h>

#include <png.h>

#include <vector>

#include "desktop.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desktop_picture_test {

TEST(Picture, TheScreenPictureHoldsTheServersPixels) {
  auto app = drovik_test::TestApp::launch({"--rows", "20"}, 3);
  drovik_core::ScreenshotTarget screen;
  auto shot =
      drovik_test::Desktop::get().platform().screenshot(screen, drovik_test::deadline_ms(5000));
  ASSERT_TRUE(shot) << shot.error().message();

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, shot->png.data(), shot->png.size()));
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 1024u);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XImage* root = XGetImage(d, DefaultRootWindow(d), 0, 0, 1280, 1024, AllPlanes, ZPixmap);
  ASSERT_NE(root, nullptr);
  std::size_t differ = 0;
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1280; ++x) {
      const unsigned long p = XGetPixel(root, x, y);
      const unsigned char* o = &rgb[(static_cast<std::size_t>(y) * 1280 + x) * 3];
      const unsigned char want[3] = {static_cast<unsigned char>((p >> 16) & 0xff),
                                     static_cast<unsigned char>((p >> 8) & 0xff),
                                     static_cast<unsigned char>(p & 0xff)};
      if (o[0] != want[0] || o[1] != want[1] || o[2] != want[2]) ++differ;
    }
  XDestroyImage(root);
  XCloseDisplay(d);
  // A caret may blink between the two reads; nothing else moves.
  EXPECT_LT(differ, 1280u * 1024u / 1000u) << differ << " pixels differ";
}

// A window picture names one exact instance; a display picture one listed display.
TEST(Picture, AWindowWithoutItsInstanceOrADisplayNoLongerListedGivesNoPicture) {
  auto app = drovik_test::TestApp::launch({"--rows", "20"}, 3);
  auto& platform = drovik_test::Desktop::get().platform();
  drovik_core::ScreenshotTarget target;
  target.kind = drovik_core::ScreenshotTarget::Kind::window;
  target.window = app->window("Drovik Form");
  auto shot = platform.screenshot(target, drovik_test::deadline_ms(5000));
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_GT(shot->width, 0u);
  target.window->process_instance.reset();
  auto anonymous = platform.screenshot(target, drovik_test::deadline_ms(5000));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().code(), drovik_core::ErrorCode::invalid_args);
  EXPECT_EQ(anonymous.error().message(),
            "Exact window screenshot requires a process instance token");
  EXPECT_EQ(anonymous.error().suggestion(), "Refresh the target with 'list-windows', then retry");

  drovik_core::ScreenshotTarget display;
  display.kind = drovik_core::ScreenshotTarget::Kind::display;
  display.display_id = "4242";
  auto gone = platform.screenshot(display, drovik_test::deadline_ms(5000));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Display '4242' is no longer active");
  EXPECT_EQ(gone.error().suggestion(),
            "Run 'list-displays' to refresh display indexes, then retry.");
  auto listed = platform.list_displays(drovik_test::deadline_ms(5000));
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  display.display_id = listed->front().id;
  auto first = platform.screenshot(display, drovik_test::deadline_ms(5000));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->width, static_cast<std::uint32_t>(listed->front().bounds.width));
}

}  // namespace desktop_picture_test
