// The computer tool's desktop tests: the native worker and the tool on the engine's Linux
// platform, inside an X server, session bus and window manager of their own (the engine's
// desktop fixture, drovik/macos/tests/desktop/fixture).
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "drovik_macos/system/roles.hpp"

int main(int argc, char** argv) {
  // Like the desktop program's entry, this program serves the engine's roles: a helper or
  // overlay child started from it runs here and ends.
  if (const auto role = drovik_macos::system::roles::enter()) return *role;
  drovik_test::enter_desktop_session(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
