// The computer tool's desktop tests: the native worker and the tool on the engine's Linux
// platform, inside an X server, session bus and window manager of their own (the engine's
// desktop fixture, drovik/macos/tests/desktop/fixture).
#include <gtest/gtest.h>

#include "desktop.hpp"

int main(int argc, char** argv) {
  drovik_test::enter_desktop_session(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
