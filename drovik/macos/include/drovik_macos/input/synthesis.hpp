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
// 5 (up, down) and 6 and 7 (left, right), one press per line, 5 ms apart, the request's
// modifiers held around them; a positive vertical delta scrolls up, a positive horizontal one
// left. Standalone presses and releases are refused: a button is never left down.
//
// Keys: a named key (the engine's names: a-z, 0-9, return, tab, space, delete, esc, the
// modifiers, f1-f12, home, pageup, forwarddelete, end, pagedown, the arrows, and the eleven
// punctuation names or characters) resolves to its X key symbol and the layout's key code;
// a key off the layout (a punctuation character the layout has on no key) is refused with
// "No key types '{}' in the active keyboard layout", nothing sent. A press holds the
// modifiers (cmd is Super), presses the key 4 ms, and releases everything in reverse order,
// on every path; a deadline that ends around it says {"delivered_chunks", "total_chunks": 1}. Text
// is typed character by character in chunks of at most 32 UTF-16 units, the caller's check
// (`verify`) before each chunk; a character the layout lacks goes over a spare key code
// (x_input.hpp); the time left must cover 400 ms per chunk before the first key, else nothing is
// typed.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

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
// Wheel lines at a point, one at a time, the modifiers held around them; `lines_posted`,
// when given, counts the lines sent, also when a later one fails.
Result<void> scroll_at(XInput& in, std::int32_t dy, std::int32_t dx, drovik_core::Point point,
                       const drovik_core::Deadline& deadline, std::uint32_t* lines_posted = nullptr,
                       std::span<const drovik_core::Modifier> modifiers = {});

// A drag: the left button pressed at the start, held 200 ms, moved along the agent cursor's
// path to the end in ceil(duration / 16) steps (1 at least, 4096 at most) spread over the
// duration, re-posted at the end every 16 ms for the drop delay, released there. Once down,
// the button is always released: a failure drags back to the start and releases there (the
// emergency release), its error telling what was delivered.
inline constexpr std::uint64_t kMaxDragDurationMs = 60'000;
inline constexpr std::uint64_t kMaxDropDelayMs = 30'000;
inline constexpr std::uint64_t kDragHoldMs = 200;
inline constexpr std::uint64_t kMaxDragSteps = 4096;

// Checked before anything is posted: the points, INVALID_ARGS "Drag duration must not exceed
// 60000ms", "Drag drop delay must not exceed 30000ms", "Drag timing is too large"; TIMEOUT
// "Drag cannot complete within the remaining deadline" ({"physical_delivery_started",
// "required_ms", "remaining_ms"}, not_delivered) when the deadline grants less than
// duration + 200 + drop delay (defaults 300 and 500).
struct DragPlan {
  std::uint64_t duration_ms = 0;
  std::uint64_t drop_delay_ms = 0;
  std::uint64_t required_ms = 0;
  std::uint32_t steps = 1;
  double step_pause_ms = 0;
  std::vector<std::uint64_t> hover_ms;  // the pause after each hover re-post
};
Result<DragPlan> plan_drag(const drovik_core::DragRequest& drag,
                           const drovik_core::Deadline& deadline);

// What a drag has delivered: its error after the press carries "delivered_events" (and,
// with the button still down, "emergency_release_posted": true and
// "emergency_release_acknowledged": false), delivered_unverified, and a hint naming the
// release that follows.
struct DragDeliveryState {
  std::uint64_t delivered_events = 0;
  bool button_down = false;
  drovik_core::AdapterError enrich_error(drovik_core::AdapterError error) const;
};

Result<void> synthesize_drag(XInput& in, const drovik_core::DragRequest& drag,
                             const drovik_core::Deadline& deadline);

// The key symbol of an engine key name; INVALID_ARGS "Unknown key: '{}'" otherwise.
Result<unsigned long> keysym_for_name(std::string_view name);
Result<void> synthesize_key(XInput& in, const drovik_core::KeyCombo& combo,
                            const drovik_core::Deadline& deadline);
// Size and time before anything is typed: INVALID_ARGS "Text input must not exceed 1000000
// UTF-16 code units", TIMEOUT "Text cannot be delivered safely within the remaining deadline"
// ({"delivered_chunks": 0, "total_chunks", "required_ms", "remaining_ms"}, not_delivered).
Result<std::size_t> preflight_text(std::string_view text, const drovik_core::Deadline& deadline);
Result<void> synthesize_text(XInput& in, std::string_view text,
                             const drovik_core::Deadline& deadline, const Check& verify);
// ACTION_NOT_SUPPORTED "Standalone key-down/key-up is unavailable in stateless mode".
drovik_core::AdapterError reject_standalone_key_state();

// The delivery rule.
drovik_core::AdapterError with_delivery_rule(drovik_core::AdapterError error, std::uint64_t posted);

}  // namespace drovik_macos::input
