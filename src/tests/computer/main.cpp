// The served program's computer road: these cases run inside an X server, session bus and
// window manager of their own (the engine's desktop fixture), with the GTK test application.
#include <gtest/gtest.h>

#include "desktop.hpp"

int main(int argc, char** argv) {
  drovik_test::enter_desktop_session(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
