// The session's key combinations that are never sent, as the engine matches them.
#include <gtest/gtest.h>

#include "drovik_core/safety/key_combos.hpp"
#include "drovik_macos/system/session_safety.hpp"

namespace {

using drovik_core::Modifier;

TEST(SessionSafety, TheSessionKeysAreBlockedAndOrdinaryOnesAreNot) {
  struct Case {
    drovik_core::KeyCombo combo;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {{"q", {Modifier::ctrl}}, true},                                    // quit
      {{"Q", {Modifier::ctrl, Modifier::shift}}, true},                   // extra modifiers
      {{"delete", {Modifier::ctrl, Modifier::alt}}, true},                // log out
      {{"backspace", {Modifier::ctrl, Modifier::alt}}, true},             // ends the X server
      {{"escape", {Modifier::ctrl, Modifier::alt}}, true},                // kill a window
      {{"esc", {Modifier::alt, Modifier::ctrl, Modifier::shift}}, true},  // the same
      {{"l", {Modifier::cmd}}, true},                                     // lock the screen
      {{"l", {Modifier::ctrl, Modifier::alt}}, true},                     // the same
      {{"q", {}}, false},
      {{"q", {Modifier::alt}}, false},
      {{"escape", {Modifier::ctrl}}, false},
      {{"escape", {Modifier::alt}}, false},
      {{"e", {Modifier::ctrl, Modifier::alt}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drovik_core::safety::blocked_entry(c.combo, drovik_macos::session::blocked_combos())
                  .has_value(),
              c.blocked)
        << drovik_core::safety::combo_text(c.combo);
}

}  // namespace
