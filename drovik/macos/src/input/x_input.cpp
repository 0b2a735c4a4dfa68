// XTEST input and the XKB key map.
#include "drovik_macos/input/x_input.hpp"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "drovik_macos/x11/x_lost.hpp"
#include "vok_core/json/value.hpp"

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace drovik_macos::input {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;

struct XInput::State {
  Display* display = nullptr;
  std::atomic<bool> lost{false};  // the server went away (see x_lost.hpp)
  int min_keycode = 8;
  int max_keycode = 255;
};

SpareKey::~SpareKey() {
  if (!input_) return;
  // A toolkit translates a key code with the map it holds when the key event is processed,
  // and it fetches the map again on each MappingNotify: mapping the code back at once could
  // reach it before the stroke does.
  input_->sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  input_->give_back(keycode_);
}

Result<std::unique_ptr<XInput>> XInput::open(std::filesystem::path journal_folder) {
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    return std::unexpected(
        AdapterError(ErrorCode::perm_denied, "X display is unavailable")
            .with_details(vok_core::json::Value{{"kind", "x_display_unavailable"}})
            .with_delivery(drovik_core::DeliveryDisposition::not_delivered));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return std::unexpected(drovik_core::errors::not_supported("synthetic input (XTEST)"));
  }
  std::unique_ptr<XInput> in(new XInput());
  in->state_ = std::make_unique<State>();
  in->state_->display = display;
  x11::watch_lost(display, &in->state_->lost);
  XDisplayKeycodes(display, &in->state_->min_keycode, &in->state_->max_keycode);
  in->journal_ = std::move(journal_folder) / "spare-keycode";
  std::ifstream left(in->journal_);
  unsigned code = 0;
  if (left >> code) in->give_back(code);
  return in;
}

XInput::~XInput() {
  if (!state_ || !state_->display) return;
  XCloseDisplay(state_->display);
  x11::forget_lost(state_->display);
}

bool XInput::lost() const {
  return state_->lost.load();
}

void XInput::move(double x, double y) {
  XTestFakeMotionEvent(state_->display, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
  XFlush(state_->display);
}

std::optional<drovik_core::Point> XInput::pointer() {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False: the pointer is on another screen than the default one, where these coordinates do
  // not place it.
  if (!XQueryPointer(state_->display, DefaultRootWindow(state_->display), &root, &child, &rx, &ry,
                     &wx, &wy, &mask))
    return std::nullopt;
  return drovik_core::Point{static_cast<double>(rx), static_cast<double>(ry)};
}

void XInput::button(unsigned button, bool down) {
  XTestFakeButtonEvent(state_->display, button, down ? True : False, CurrentTime);
  XFlush(state_->display);
}

void XInput::key(unsigned keycode, bool down) {
  XTestFakeKeyEvent(state_->display, keycode, down ? True : False, CurrentTime);
  XFlush(state_->display);
}

void XInput::sync() {
  XSync(state_->display, False);
}

std::optional<Stroke> XInput::stroke_for_keysym(unsigned long keysym) {
  for (int code = state_->min_keycode; code <= state_->max_keycode; ++code)
    for (unsigned level = 0; level < 4; ++level)
      if (XkbKeycodeToKeysym(state_->display, static_cast<KeyCode>(code), 0,
                             static_cast<int>(level)) == keysym)
        return Stroke{static_cast<unsigned>(code), level};
  return std::nullopt;
}

std::optional<unsigned> XInput::modifier_keycode(drovik_core::Modifier modifier) {
  KeySym sym = XK_Control_L;
  switch (modifier) {
    case drovik_core::Modifier::cmd:
      sym = XK_Super_L;
      break;
    case drovik_core::Modifier::ctrl:
      sym = XK_Control_L;
      break;
    case drovik_core::Modifier::alt:
      sym = XK_Alt_L;
      break;
    case drovik_core::Modifier::shift:
      sym = XK_Shift_L;
      break;
  }
  const KeyCode code = XKeysymToKeycode(state_->display, sym);
  if (code == 0) return std::nullopt;
  return code;
}

std::optional<unsigned> XInput::level_keycode(unsigned level_bit) {
  const KeyCode code =
      XKeysymToKeycode(state_->display, level_bit == 1 ? XK_Shift_L : XK_ISO_Level3_Shift);
  if (code == 0) return std::nullopt;
  return code;
}

Result<SpareKey> XInput::borrow_spare(unsigned long keysym) {
  int per = 0;
  const int count = state_->max_keycode - state_->min_keycode + 1;
  KeySym* map =
      XGetKeyboardMapping(state_->display, static_cast<KeyCode>(state_->min_keycode), count, &per);
  std::optional<unsigned> spare;
  for (int i = count - 1; map && i >= 0 && !spare; --i) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && map[i * per + j] == NoSymbol;
    if (empty) spare = static_cast<unsigned>(state_->min_keycode + i);
  }
  if (map) XFree(map);
  if (!spare)
    return std::unexpected(AdapterError(ErrorCode::internal,
                                        "No spare key code is free to type a symbol off the layout")
                               .with_delivery(drovik_core::DeliveryDisposition::not_delivered));
  {
    std::ofstream journal(journal_, std::ios::trunc);
    journal << *spare << '\n';
  }
  KeySym syms[2] = {static_cast<KeySym>(keysym), static_cast<KeySym>(keysym)};
  XChangeKeyboardMapping(state_->display, static_cast<int>(*spare), 2, syms, 1);
  XSync(state_->display, False);
  ++spare_strokes_;
  // Toolkits read the new map when its MappingNotify reaches them; give them that moment
  // before the stroke, as a toolkit that still holds the old map would type nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return SpareKey(*this, *spare);
}

void XInput::give_back(unsigned keycode) {
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(state_->display, static_cast<int>(keycode), 2, none, 1);
  XSync(state_->display, False);
  std::error_code ec;
  std::filesystem::remove(journal_, ec);
}

}  // namespace drovik_macos::input
