// Menu-bar shortcuts: a key combination for an application as a whole is first looked up
// among the menu items of its windows' menu bars and, when one item's shortcut is exactly
// that combination, pressed as that item (its toolkit action) instead of sent as keys.
//
// An item's shortcut is the accelerator of its first action's key binding (GTK:
// "<mnemonic>;<path>;<accelerator>", the accelerator as "<Control><Shift>s"). Both sides are
// compared as a character (one character, upper-cased; the eleven punctuation names as their
// characters) and a modifier mask: shift 1, alt 2, ctrl 4, and 8 when cmd (Super) is not part
// of it. The walk is breadth first from each menu bar, bounded at 2048 elements, 128
// children per element and depth 8; reaching a bound is APP_UNRESPONSIVE "Menu shortcut lookup
// exceeded its bounded accessibility search" ({"kind": "node_limit"|"child_limit"|
// "depth_limit", "complete": false}), after which the caller sends the key instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovik_core/input/input.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/bus.hpp"

namespace drovik_macos::key_dispatch {

struct Shortcut {
  std::string character;
  std::uint32_t mask = 8;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The shortcut a combination asks for; none when its key is not one character or a
// punctuation name (such keys are never looked up).
std::optional<Shortcut> wanted(const drovik_core::KeyCombo& combo);
// The shortcut of one GTK key binding; none when it has no accelerator of one character.
std::optional<Shortcut> accelerator_of(std::string_view binding);

drovik_core::AdapterError incomplete_menu_error(std::string_view kind, std::int64_t total = -1,
                                                std::int64_t loaded = -1);
bool is_bounded_menu_incomplete(const drovik_core::AdapterError& error);

// The menu bars below `frames`, in breadth-first order (a bounded walk that never looks into
// lists, tables, trees, text or a menu bar itself).
drovik_core::Result<std::vector<atspi::ObjectRef>> menu_bars(
    atspi::Bus& bus, const std::vector<atspi::ObjectRef>& frames,
    const drovik_core::Deadline& deadline);

// Presses the menu item below `frames`' menu bars whose shortcut is `combo`'s: true when one
// was pressed, false when none matches, the key is not looked up or the item does not
// implement its press; the press is classified as every element action's (its error, no
// verifiable effect, the deadline's timeout once it has passed).
drovik_core::Result<bool> try_menu_bar_shortcut(atspi::Bus& bus,
                                                const std::vector<atspi::ObjectRef>& frames,
                                                const drovik_core::KeyCombo& combo,
                                                const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::key_dispatch
