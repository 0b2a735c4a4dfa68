// The menu-bar shortcut lookup's two sides: what a combination asks for and what a toolkit's
// key binding offers. The walk itself is in tests/desktop (desktop_act_test).
#include <gtest/gtest.h>

#include "drovik_macos/system/key_dispatch.hpp"
#include "vok_core/json/value.hpp"

namespace {

using drovik_core::Modifier;
using drovik_macos::key_dispatch::accelerator_of;
using drovik_macos::key_dispatch::Shortcut;
using drovik_macos::key_dispatch::wanted;

// The masks add up from 1 for shift, 2 for alt, 4 for ctrl and 8 when cmd is not held. So
// cmd+shift is 1, ctrl is 4 + 8 = 12, ctrl+alt is 2 + 4 + 8 = 14 and a bare key is 8.
TEST(KeyDispatch, CombinationsAskForACharacterAndAMask) {
  struct Case {
    drovik_core::KeyCombo combo;
    std::optional<Shortcut> want;
  };
  // Letters are upper-cased beyond ASCII too, and a named key such as comma becomes its character.
  // A function key or an empty key has no character to look for, so it gives no shortcut.
  const std::vector<Case> cases = {
      {{"a", {Modifier::cmd}}, Shortcut{"A", 0}},
      {{"s", {Modifier::cmd, Modifier::shift}}, Shortcut{"S", 1}},
      {{"a", {Modifier::ctrl}}, Shortcut{"A", 12}},
      {{"a", {}}, Shortcut{"A", 8}},
      {{"comma", {Modifier::ctrl, Modifier::alt}}, Shortcut{",", 14}},
      {{"\u00e9", {Modifier::ctrl}}, Shortcut{"\u00c9", 12}},
      {{"f5", {Modifier::ctrl}}, std::nullopt},
      {{"", {Modifier::ctrl}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combo.key);
    EXPECT_EQ(wanted(c.combo), c.want);
  }
}

// A binding of three parts split by semicolons offers its last part; one without semicolons is the
// accelerator itself. Super stands for cmd, hence mask 0, and Primary counts as ctrl: with Shift
// it gives 8 + 4 + 1 = 13. An unknown modifier such as Hyper voids the whole offer instead of
// being left out of the mask.
TEST(KeyDispatch, GtkKeyBindingsOfferTheirAccelerator) {
  struct Case {
    const char* binding;
    std::optional<Shortcut> offer;
  };
  const std::vector<Case> cases = {
      {"s;<Alt>f:s;<Control>s", Shortcut{"S", 12}},
      {";;<Primary><Shift>z", Shortcut{"Z", 13}},
      {";;<Super>l", Shortcut{"L", 0}},
      {";;<Control>comma", Shortcut{",", 12}},
      {";;<Alt>F4", std::nullopt},
      {"x;<Alt>f:x;", std::nullopt},
      {"<Control>q", Shortcut{"Q", 12}},
      {";;<Hyper>q", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    EXPECT_EQ(accelerator_of(c.binding), c.offer);
  }
  // The combination and the binding meet: ctrl+s is the item showing <Control>s.
  EXPECT_EQ(wanted({"s", {Modifier::ctrl}}), accelerator_of("s;<Alt>f:s;<Control>s"));
  // Shift turns the mask 12 into 13, and the masks must be equal: a binding that covers only some
  // of the held modifiers is no match.
  EXPECT_NE(wanted({"s", {Modifier::ctrl, Modifier::shift}}),
            accelerator_of("s;<Alt>f:s;<Control>s"));
}

TEST(KeyDispatch, OnlyTheThreeBoundsAreAGiveUp) {
  using drovik_macos::key_dispatch::incomplete_menu_error;
  using drovik_macos::key_dispatch::is_bounded_menu_incomplete;
  for (const char* kind : {"node_limit", "child_limit", "depth_limit"})
    EXPECT_TRUE(is_bounded_menu_incomplete(incomplete_menu_error(kind, 200, 128))) << kind;
  // The first number is the total and the second the count loaded, as the details below spell out.
  const auto child = incomplete_menu_error("child_limit", 200, 128);
  EXPECT_EQ(child.details()->dump(),
            R"({"kind":"child_limit","complete":false,"total_count":200,"loaded_count":128})");
  EXPECT_EQ(child.retry(), drovik_core::RetryDisposition::unsafe);
  // Details with a kind are not enough: the kind must be one of the three limits, so a malformed
  // menu value is not taken for a menu that was merely too large.
  EXPECT_FALSE(is_bounded_menu_incomplete(
      drovik_core::AdapterError(drovik_core::ErrorCode::app_unresponsive, "x")
          .with_details(vok_core::json::Value{{"kind", "menu_modifier_value_invalid"}})));
}

}  // namespace
