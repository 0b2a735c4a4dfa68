// The session the desktop tests run in: its X server outlives the clients that come and go
// before this program connects.
#include <gtest/gtest.h>

#include <string>

#include "desktop.hpp"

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

}  // namespace desktop_session_test
