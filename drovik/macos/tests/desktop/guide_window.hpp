// The permission guide's window as a test finds it on an X server (by its class,
// "drovik-permission-guide"), closes it or clicks in it as a person does (WM_DELETE_WINDOW, a
// button press), and a wait for a condition that polls. Include after the headers Xlib's macros
// would break.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <thread>

namespace drovik_test {

// The guide's top-level window on `d`, or 0.
inline Window guide_window(Display* d) {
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

// The window manager's close request, as the person's click on the close button sends it.
inline void close_as_the_person(Display* d, Window w) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  XSendEvent(d, w, False, NoEventMask, &close);
  XFlush(d);
}

// A click of the first button at (x, y) in `w`, as the server sends it to the window under the
// pointer (XTEST may be missing on the test's own server).
inline void click_as_the_person(Display* d, Window w, int x, int y) {
  XEvent press{};
  press.xbutton.type = ButtonPress;
  press.xbutton.window = w;
  press.xbutton.root = DefaultRootWindow(d);
  press.xbutton.x = x;
  press.xbutton.y = y;
  press.xbutton.button = Button1;
  press.xbutton.same_screen = True;
  XSendEvent(d, w, False, ButtonPressMask, &press);
  XFlush(d);
}

// Whether `done` holds within `wait`, checked every 20 ms.
template <class F>
bool holds_within(std::chrono::milliseconds wait, F done) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace drovik_test
