// The desktop tests' entry: the cases run inside their own X server and session bus (see
// fixture/desktop.hpp).
#include <gtest/gtest.h>

#include "desktop.hpp"

int main(int argc, char** argv) {
  drovik_test::enter_desktop_session(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
