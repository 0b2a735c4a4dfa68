// A pointer request with a modifier the keyboard map has no key for: a click and a wheel are
// both refused before any button or wheel event, never sent without the modifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/input/x_input.hpp"
#include "own_x_server.hpp"
#include "vok_test/temp_dir.hpp"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace desktop_modifier_map_test {

using drovik_core::MouseEventKind;

// Takes every key that types `sym` off the server's keyboard map.
void unmap(Display* d, KeySym sym) {
  int low = 0, high = 0;
  XDisplayKeycodes(d, &low, &high);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  ASSERT_NE(map, nullptr);
  for (int code = low; code <= high; ++code) {
    KeySym* row = map + static_cast<std::ptrdiff_t>(code - low) * per;
    bool types = false;
    for (int i = 0; i < per; ++i) types = types || row[i] == sym;
    if (!types) continue;
    std::vector<KeySym> none(static_cast<std::size_t>(per), NoSymbol);
    XChangeKeyboardMapping(d, code, per, none.data(), 1);
  }
  XFree(map);
  XSync(d, False);
}

TEST(ModifierMap, AModifierWithNoKeyRefusesTheClickAndTheWheel) {
  auto server = drovik_test::OwnXServer::start();
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display.c_str(), 1);
  Display* d = XOpenDisplay(server.display.c_str());
  ASSERT_NE(d, nullptr);
  unmap(d, XK_Super_L);
  const vok_test::TempDir journal;
  auto in = drovik_macos::input::XInput::open(journal.path());
  ASSERT_TRUE(in) << in.error().message();

  struct Case {
    const char* name;
    MouseEventKind kind;
    std::vector<drovik_core::Modifier> modifiers;
    bool refused;
    // The wheel moves the pointer to its point before it holds the modifiers.
    drovik_core::DeliveryDisposition delivery = drovik_core::DeliveryDisposition::not_delivered;
  };
  const std::vector<Case> cases = {
      {"click with cmd", {.type = MouseEventKind::Type::click}, {drovik_core::Modifier::cmd}, true},
      {"wheel with cmd",
       {.type = MouseEventKind::Type::wheel, .delta_y = 1},
       {drovik_core::Modifier::cmd},
       true,
       drovik_core::DeliveryDisposition::delivered_unverified},
      {"click with ctrl",
       {.type = MouseEventKind::Type::click},
       {drovik_core::Modifier::ctrl},
       false},
  };
  for (const auto& c : cases) {
    drovik_core::MouseEvent event;
    event.kind = c.kind;
    event.modifiers = c.modifiers;
    event.point = {50, 60};
    const auto done =
        drovik_macos::input::synthesize_mouse(**in, event, *drovik_core::Deadline::after(5000));
    if (!c.refused) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message();
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().code(), drovik_core::ErrorCode::invalid_args) << c.name;
    EXPECT_EQ(done.error().message(), "No key types 'modifier' in the active keyboard layout")
        << c.name;
    EXPECT_EQ(done.error().delivery(), c.delivery) << c.name;
  }
  in->reset();
  XCloseDisplay(d);
  ::setenv("DISPLAY", previous.c_str(), 1);
  server.end(SIGTERM);
}

// Where "/" is Shift+7, ctrl+slash is pressed as ctrl+shift+7 (the level that types the
// symbol), while ctrl+7 stays ctrl with the 7 key; a symbol the layout lacks is refused by
// its character, not by its key's name.
TEST(ModifierMap, ASymbolKeepsTheLevelThatTypesItUnderModifiers) {
  auto server = drovik_test::OwnXServer::start();
  ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
  const std::string previous = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display.c_str(), 1);
  Display* d = XOpenDisplay(server.display.c_str());
  ASSERT_NE(d, nullptr);
  unmap(d, XK_slash);
  unmap(d, XK_semicolon);
  const KeyCode seven = XKeysymToKeycode(d, XK_7);
  ASSERT_NE(seven, 0);
  int per = 0;
  KeySym* row = XGetKeyboardMapping(d, seven, 1, &per);
  ASSERT_NE(row, nullptr);
  XFree(row);
  std::vector<KeySym> syms(static_cast<std::size_t>(per), NoSymbol);
  syms[0] = XK_7;
  syms[1] = XK_slash;
  XChangeKeyboardMapping(d, seven, per, syms.data(), 1);
  // A window of the test's own holds the focus and hears the keys.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  const vok_test::TempDir journal;
  auto in = drovik_macos::input::XInput::open(journal.path());
  ASSERT_TRUE(in) << in.error().message();

  struct Case {
    const char* key;
    unsigned state;  // of the 7 key's press
  };
  const Case cases[] = {
      {"slash", ControlMask | ShiftMask}, {"/", ControlMask | ShiftMask}, {"7", ControlMask}};
  for (const auto& c : cases) {
    const auto done = drovik_macos::input::synthesize_key(
        **in, {c.key, {drovik_core::Modifier::ctrl}}, *drovik_core::Deadline::after(5000));
    ASSERT_TRUE(done) << c.key << ": " << done.error().message();
    XSync(d, False);
    std::optional<unsigned> state;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress && e.xkey.keycode == seven) state = e.xkey.state;
    }
    ASSERT_TRUE(state) << c.key;
    EXPECT_EQ(*state & (ControlMask | ShiftMask), c.state) << c.key;
  }
  for (const char* key : {"semicolon", ";"}) {
    const auto missing =
        drovik_macos::input::synthesize_key(**in, {key, {}}, *drovik_core::Deadline::after(5000));
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error().message(), "No key types ';' in the active keyboard layout") << key;
  }
  in->reset();
  XCloseDisplay(d);
  ::setenv("DISPLAY", previous.c_str(), 1);
  server.end(SIGTERM);
}

}  // namespace desktop_modifier_map_test
