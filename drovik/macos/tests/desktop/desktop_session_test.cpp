// The session the desktop tests run in: its X server outlives the clients that come and go
// before this program connects, and its runtime folder (where the interaction lease lives) is
// its own, so test programs side by side never wait for each other's lease.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "desktop.hpp"
#include "vok_test/child_process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace desktop_session_test {

// The accessibility bus's launcher is the server's first client: it writes the bus's address
// on the root window and leaves before this program's first connection. A server that reset
// then (deleting the root window's properties) closed the connections it had accepted
// meanwhile: on a busy machine, this program's first one.
TEST(Session, TheServerKeepsWhatItsFirstClientLeftBehind) {
  drovik_test::Desktop::get();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom bus = XInternAtom(d, "AT_SPI_BUS", True);
  std::string address;
  if (bus != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), bus, 0, 4096, False, XA_STRING, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
      address.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
  }
  XCloseDisplay(d);
  EXPECT_TRUE(address.starts_with("unix:"))
      << "the root window lost the accessibility bus's address: the server reset when its "
         "first client left ("
      << address << ")";
}

// Run by the test below in a session of its own (DROVIK_TEST_HOLD_LEASE set): takes the
// lease of its desktop and holds it until its input closes.
TEST(Session, HoldsItsLeaseUntilItsInputCloses) {
  if (!std::getenv("DROVIK_TEST_HOLD_LEASE"))
    GTEST_SKIP() << "run by Session.ALeaseHeldInAnotherSessionLeavesThisOnesFree";
  auto held = drovik_test::Desktop::get().platform().acquire_interaction_lease(
      drovik_test::deadline_ms(5000));
  ASSERT_TRUE(held) << held.error().message();
  std::cout << "held" << std::endl;
  std::string rest;
  std::getline(std::cin, rest);
}

// Another test program on a desktop of its own holds its lease: this session's lease is taken
// at once all the same. With one runtime folder for every session they shared one lease file,
// and a case that held its lease for a few seconds failed another program's cases that took
// theirs ("Operation exceeded its deadline").
TEST(Session, ALeaseHeldInAnotherSessionLeavesThisOnesFree) {
  if (std::getenv("DROVIK_TEST_HOLD_LEASE")) GTEST_SKIP() << "the session of its own";
  vok_test::ChildProcess child = drovik_test::start_in_session_of_its_own(
      "DROVIK_TEST_HOLD_LEASE", "Session.HoldsItsLeaseUntilItsInputCloses");
  std::string output;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = child.line();
    output += line + "\n";
    if (line == "held" || line.starts_with("[  PASSED  ]") || line.starts_with("[  FAILED  ]") ||
        line.empty())
      break;
  }
  ASSERT_NE(output.find("held\n"), std::string::npos) << output;
  auto mine = drovik_test::Desktop::get().platform().acquire_interaction_lease(
      drovik_test::deadline_ms(1000));
  EXPECT_TRUE(mine) << mine.error().message();
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace desktop_session_test
