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
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_macos/system/permissions.hpp"
#include "own_x_server.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "guide_window.hpp"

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

TEST(ProgramRoles, TheProgramShowsThePermissionGuideUntilThePersonClosesIt) {
  drovik_test::Desktop::get();
  auto server = drovik_test::OwnXServer::start({"-extension", "XTEST"});
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display.c_str(), 1);
  const auto report = permissions::reachable();
  EXPECT_EQ(report.input_monitoring, "unavailable");
  const vok_test::TempDir home;
  EXPECT_EQ(permissions::permission_guide::start_program(program(), report, false,
                                                         drovik_core::LeaseLocation{home.path()}),
            "started");
  Display* d = XOpenDisplay(server.display.c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(drovik_test::holds_within(10s, [&] { return drovik_test::guide_window(d) != 0; }))
      << "the program showed no guide";
  const Window w = drovik_test::guide_window(d);
  char* title = nullptr;
  ASSERT_TRUE(XFetchName(d, w, &title));
  EXPECT_STREQ(title, "Drovik permission guide");
  XFree(title);

  drovik_test::close_as_the_person(d, w);
  EXPECT_TRUE(drovik_test::holds_within(10s, [&] { return drovik_test::guide_window(d) == 0; }));
  XCloseDisplay(d);
  ::setenv("DISPLAY", previous.c_str(), 1);
  server.end(SIGTERM);
}

}  // namespace
