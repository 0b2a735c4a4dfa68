// The program's entry takes the engine's roles: started with the permission helper's
// variables it answers as the helper, started as the permission guide it shows the guide's
// window (here on an X server of the test's own without XTEST) until the person closes it.
// The overlay role is checked where the served program draws its cursor
// (served_computer_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop.hpp"
#include "drovik_macos/system/permissions.hpp"
#include "own_x_server.hpp"
#include "vok_test/child_process.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace permissions = drovik_macos::system::permissions;
using namespace std::chrono_literals;

std::filesystem::path program() {
  return vok_test::beside_test("vok-desktop");
}

TEST(ProgramRoles, TheProgramAnswersAsThePermissionHelper) {
  drovik_test::Desktop::get();
  for (const auto op : {permissions::permission_helper::Operation::accessibility,
                        permissions::permission_helper::Operation::screen_recording,
                        permissions::permission_helper::Operation::automation}) {
    const auto granted = permissions::permission_helper::request_from(
        program(), op, drovik_test::deadline_ms(10'000));
    ASSERT_TRUE(granted) << granted.error().message() << ": "
                         << granted.error().platform_detail().value_or("");
    EXPECT_TRUE(*granted);
  }
}

// The top-level window of the guide's class on `d`, or 0.
Window program_guide_window(Display* d) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (std::string(hint.res_name) == "drovik-permission-guide") found = children[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

template <class F>
bool comes_within(std::chrono::milliseconds wait, F done) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ProgramRoles, TheProgramShowsThePermissionGuideUntilThePersonClosesIt) {
  drovik_test::Desktop::get();
  auto server = drovik_test::OwnXServer::start({"-extension", "XTEST"});
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display.c_str(), 1);
  const auto report = permissions::reachable();
  EXPECT_EQ(report.input_monitoring, "unavailable");
  EXPECT_EQ(permissions::permission_guide::start_program(program(), report, false), "started");
  Display* d = XOpenDisplay(server.display.c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(comes_within(10s, [&] { return program_guide_window(d) != 0; }))
      << "the program showed no guide";
  const Window w = program_guide_window(d);
  char* title = nullptr;
  ASSERT_TRUE(XFetchName(d, w, &title));
  EXPECT_STREQ(title, "Drovik permission guide");
  XFree(title);

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, w, False, NoEventMask, &close);
  XFlush(d);
  EXPECT_TRUE(comes_within(10s, [&] { return program_guide_window(d) == 0; }));
  XCloseDisplay(d);
  ::setenv("DISPLAY", previous.c_str(), 1);
  server.end(SIGTERM);
}

}  // namespace
