// Key combinations the engine never sends: a platform names its session's dangerous
// combinations (quit the application, log out, force quit, lock the screen, ...) as entries
// of a table, `KeyOps::is_blocked_combo` answers from that table, and the engine refuses
// a blocked combination before any key is posted, on every road that sends keys
// (`KeyOps::press_key_for_app` and the element action "press").
//
// An entry is a combination written as text ("cmd+shift+q"). Both sides are compared in
// their canonical form: lower-cased (full Unicode), split at "+", the modifier names sorted
// and de-duplicated ("command" is "cmd", "control" "ctrl", "option" "alt"), the last other
// piece the key ("escape" is "esc", "enter" "return", "backspace" "delete"). An entry
// matches when the keys are equal and every modifier of the entry is present: extra
// modifiers never unblock a combination, and an empty key matches nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/input/input.hpp"
#include "drovik_core/response/adapter_error.hpp"

namespace drovik_core::safety {

struct CanonicalCombo {
  std::vector<std::string> modifiers;  // sorted by byte order, no repeats
  std::string key;                     // empty when the text had no key
  friend bool operator==(const CanonicalCombo&, const CanonicalCombo&) = default;
};

CanonicalCombo canonical_parts(std::string_view text);
// The combination as text: the modifiers in their given order ("cmd", "ctrl", "alt",
// "shift"), then the key, joined with "+".
std::string combo_text(const KeyCombo& combo);
// The first entry of `blocked` the combination matches, or none.
std::optional<std::string_view> blocked_entry(const KeyCombo& combo,
                                              std::span<const std::string_view> blocked);

// POLICY_DENIED "Key combination '{text}' is blocked", hint "Session key combinations (quit,
// log out, force quit, lock the screen) are never sent", details {"kind":
// "blocked_key_combination", "combination": text, "physical_delivery_started": false},
// delivery "not_delivered", not retryable.
AdapterError blocked_combo_error(const KeyCombo& combo);

}  // namespace drovik_core::safety
