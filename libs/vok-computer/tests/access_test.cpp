// What the worker tells the person to install or switch on, by what the desktop lacks, in
// the order the needs come: the X display (a Wayland session without one named as such), the
// accessibility bus, XTEST.
#include <gtest/gtest.h>

#include "desktop/access.hpp"
#include "vok_computer/desktop/reduzuv.hpp"

namespace {

TEST(AccessHelp, EachMissingPieceIsNamedWithWhatToDo) {
  struct Case {
    const char* x;
    const char* bus;
    const char* xtest;
    bool wayland_only;
    std::string starts;  // empty: nothing missing
  };
  const std::vector<Case> cases = {
      {"granted", "granted", "granted", false, ""},
      {"unavailable", "granted", "granted", false, "VOK uses apps only in an X11 session"},
      {"unavailable", "unavailable", "unavailable", true,
       "VOK uses apps through X11, and this Wayland session gives it no X display"},
      {"granted", "unavailable", "granted", false,
       "Turn on the accessibility bus: install at-spi2-core (sudo apt-get install at-spi2-core)"},
      {"granted", "granted", "unavailable", false, "The X server offers no XTEST extension"},
  };
  for (const Case& c : cases) {
    drovik_core::PermissionReport r;
    r.screen_recording = c.x;
    r.accessibility = c.bus;
    r.input_monitoring = c.xtest;
    const auto help = vok_computer::desktop::access_help(r, c.wayland_only);
    if (c.starts.empty()) {
      EXPECT_EQ(help, std::nullopt);
    } else {
      ASSERT_TRUE(help);
      EXPECT_TRUE(help->starts_with(c.starts)) << *help;
    }
  }
}

}  // namespace
