// The window program launched again on the same store: the first one's window comes forward
// and the second ends at once (status 0, nothing said), so one store never has two windows
// and two hosts; on another store the second runs a window of its own.
//
// Runs itself under `xvfb-run -a dbus-run-session` (window_display.hpp), skipped with the
// reason where no display can be made.
#ifdef VOK_WINDOW

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "serve_process.hpp"
#include "vok_test/temp_dir.hpp"
#include "window_display.hpp"

namespace {

using namespace std::chrono_literals;
using vok_desktop_e2e::Program;

// What the window program needs of the test's display and session bus.
std::vector<std::string> display_env() {
  std::vector<std::string> out{"WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}

TEST(SecondLaunch, BringsTheFirstWindowForwardAndEnds) {
  if (auto missing = vok_desktop_test::ensure_display()) GTEST_SKIP() << *missing;
  if (!gtk_init_check(nullptr, nullptr))
    GTEST_SKIP() << "no display could be made: GTK cannot open the display";
  vok_desktop_test::say_display_works();
  vok_test::TempDir dir;
  const std::string store = (dir / "store").string();
  // Started together, either may be the first: the other ends.
  Program one(dir, {"--store", store}, display_env());
  Program two(dir, {"--store", store}, display_env());
  const auto either = [&](std::chrono::milliseconds limit) -> Program* {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (one.ends_within(100ms)) return &one;
      if (two.ends_within(0ms)) return &two;
    }
    return nullptr;
  };
  Program* later = either(60s);
  ASSERT_TRUE(later) << "a second window runs on the same store";
  Program& first = later == &one ? two : one;
  EXPECT_EQ(later->wait(), 0);
  EXPECT_EQ(later->err_line(), "");
  EXPECT_EQ(later->out_line(), "");
  // The first goes on; a window on another store is a first of its own.
  EXPECT_FALSE(first.ends_within(0ms));
  Program elsewhere(dir, {"--store", (dir / "other").string()}, display_env());
  EXPECT_FALSE(elsewhere.ends_within(3s));
  for (Program* p : {&first, &elsewhere}) {
    p->signal(SIGTERM);
    EXPECT_TRUE(p->ends_within(60s));
  }
}

}  // namespace

#endif  // VOK_WINDOW
