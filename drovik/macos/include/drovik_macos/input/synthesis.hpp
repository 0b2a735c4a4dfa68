// Pointer and keyboard input made of XTEST events (x_input.hpp), under the operation's
// deadline, each operation counting what it posted so that an error says whether input may
// already have reached an application (the delivery rule: an error left "unknown" or
// "not_delivered" becomes "delivered_unverified" once anything was posted).
//
// Pointer: a move is two motion events (a nudge one point aside, then the point, so a
// pointer already resting there still moves) and a check, for up to 100 ms every 5 ms, that
// the pointer arrived (within half a point). A click moves there, then per press: the
// caller's check (`after`), the button down, 10 ms, the button up (always posted once the
// button went down), 30 ms between the presses of a multi-click. The wheel: X buttons 4 and
// 5 (up, down) and 6 and 7 (left, right), one press per line, 5 ms apart; a positive
// vertical delta scrolls up, a positive horizontal one left. Standalone presses and releases
// are refused: a button is never left down.
//
// Keys: a named key (the engine's names: a-z, 0-9, return, tab, space, delete, esc, the
// modifiers, f1-f12, home, pageup, forwarddelete, end, pagedown, the arrows, and the eleven
// punctuation names or characters) resolves to its X key symbol and the layout's key code;
// a key off the layout (a punctuation character the layout has on no key) is refused with
// "No key types '{}' in the active keyboard layout", nothing sent. A press holds the
// modifiers (cmd is Super), presses the key 4 ms, and releases everything in reverse order,
// on every path. Text is typed character by character in chunks of at most 32 UTF-16 units,
// the caller's check (`verify`) before each chunk; a character the layout lacks goes over a
// spare key code (x_input.hpp); the time left must cover 400 ms per chunk before the first
// key, else nothing is typed.
#pragma once

#include <functional>
#include <string_view>

#include "drovik_core/input/input.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/input/x_input.hpp"

namespace drovik_macos::input {

using Check = std::function<Result<void>(const drovik_core::Deadline&)>;

// INVALID_ARGS "Mouse coordinates must be finite and within -1000000..=1000000".
Result<void> validate_point(drovik_core::Point point);
// One pointer request; `after` runs before every button press of a click.
Result<void> synthesize_mouse(XInput& in, const drovik_core::MouseEvent& event,
                              const drovik_core::Deadline& deadline, const Check& after = {});
Result<void> move_pointer(XInput& in, drovik_core::Point point,
                          const drovik_core::Deadline& deadline, std::uint64_t& posted);
// Wheel lines, rounded half away from zero (a non-zero delta is at least one line).
Result<std::int32_t> wheel_lines(double delta);
// Wheel lines at a point, one at a time; `lines_posted`, when given, counts the lines sent,
// also when a later one fails.
Result<void> scroll_at(XInput& in, std::int32_t dy, std::int32_t dx, drovik_core::Point point,
                       const drovik_core::Deadline& deadline,
                       std::uint32_t* lines_posted = nullptr);

// A drag with the left button: a move to `from`, the button down, ten moves along the line
// to `to` 10 ms apart, the button up (posted on every path once it went down).
Result<void> synthesize_drag(XInput& in, drovik_core::Point from, drovik_core::Point to,
                             const drovik_core::Deadline& deadline);

// The key symbol of an engine key name; INVALID_ARGS "Unknown key: '{}'" otherwise.
Result<unsigned long> keysym_for_name(std::string_view name);
Result<void> synthesize_key(XInput& in, const drovik_core::KeyCombo& combo,
                            const drovik_core::Deadline& deadline);
// Size and time before anything is typed: INVALID_ARGS "Text input must not exceed 1000000
// UTF-16 code units", TIMEOUT "Text cannot be delivered safely within the remaining deadline".
Result<std::size_t> preflight_text(std::string_view text, const drovik_core::Deadline& deadline);
Result<void> synthesize_text(XInput& in, std::string_view text,
                             const drovik_core::Deadline& deadline, const Check& verify);
// ACTION_NOT_SUPPORTED "Standalone key-down/key-up is unavailable in stateless mode".
drovik_core::AdapterError reject_standalone_key_state();

// The delivery rule.
drovik_core::AdapterError with_delivery_rule(drovik_core::AdapterError error, std::uint64_t posted);

}  // namespace drovik_macos::input
