// Pointer, wheel, key and text synthesis over XTEST.
#include "drovik_macos/input/synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "drovik_core/cursor_overlay/motion.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/clock.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"

// Key symbols only (no Xlib declarations, whose macros clash with the JSON headers).
#include <X11/keysym.h>

namespace drovik_macos::input {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMouseLog = "drovik_macos::input::mouse";
constexpr std::string_view kKeyboardLog = "drovik_macos::input::keyboard";

void debug(std::string_view target, std::string_view message,
           std::initializer_list<vok_os::log::Field> fields = {}) {
  if (vok_os::log::enabled(target, vok_os::log::Level::debug))
    vok_os::log::debug(target, message, fields);
}

// Unknown and not_delivered are the two outcomes left out here, and with_delivery_rule replaces
// exactly those. An outcome that already admits a possible delivery is never lowered.
bool at_least_uncertain(DeliveryDisposition d) {
  return d == DeliveryDisposition::delivery_uncertain ||
         d == DeliveryDisposition::delivered_unverified ||
         d == DeliveryDisposition::delivered_verified;
}

// `posted` is the number of events sent so far. It goes into the timeout's details and, through
// with_delivery_rule, decides whether the caller hears not_delivered (0) or delivered_unverified
// (1 or more), so pass the current count rather than a constant once input has gone out.
Result<void> ensure_budget(const Deadline& deadline, std::uint64_t posted) {
  if (!deadline.is_expired()) return {};
  AdapterError e = deadline.timeout_error();
  e = std::move(e).with_details(json::Value{{"delivered_events", posted}});
  return std::unexpected(with_delivery_rule(std::move(e), posted));
}

// The deadline is consulted twice: remaining_slice can refuse the sleep before it starts, and
// ensure_budget catches a deadline that ran out during it. Success therefore means there was still
// time left after the pause.
Result<void> sleep_bounded(const Deadline& deadline, drovik_core::clock::Duration d,
                           std::uint64_t posted) {
  auto slice = deadline.remaining_slice(d);
  if (!slice) return std::unexpected(with_delivery_rule(slice.error(), posted));
  drovik_core::clock::sleep_for(*slice);
  return ensure_budget(deadline, posted);
}

// X11 numbers the buttons left 1, middle 2, right 3. Numbers 4 to 7 belong to the wheel and are
// used directly by scroll_at.
unsigned button_number(drovik_core::MouseButton b) {
  switch (b) {
    case drovik_core::MouseButton::left:
      return 1;
    case drovik_core::MouseButton::middle:
      return 2;
    case drovik_core::MouseButton::right:
      return 3;
  }
  return 1;
}

// Holds pressed keys and a pressed button; releases them in reverse order when dropped.
class Held {
 public:
  explicit Held(XInput& in) : in_(in) {}
  ~Held() { release(); }
  void key(unsigned code) {
    in_.key(code, true);
    keys_.push_back(code);
  }
  void button(unsigned b) {
    in_.button(b, true);
    button_ = b;
  }
  // The button goes up before the keys, so a click ends while its modifiers are still held, and
  // the keys go up last pressed first. Clearing both records makes a second call harmless: after
  // an explicit release() the destructor sends no key or button again and only syncs.
  void release() {
    if (button_) in_.button(*button_, false);
    button_.reset();
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) in_.key(*it, false);
    keys_.clear();
    in_.sync();
  }

 private:
  XInput& in_;
  std::vector<unsigned> keys_;
  std::optional<unsigned> button_;
};

// The eleven punctuation names and characters.
std::optional<char> punctuation(std::string_view name) {
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"comma", ','},  {"period", '.'},      {"slash", '/'},        {"semicolon", ';'},
      {"quote", '\''}, {"leftbracket", '['}, {"rightbracket", ']'}, {"backslash", '\\'},
      {"minus", '-'},  {"equal", '='},       {"grave", '`'}};
  for (const auto& [n, c] : kNames)
    if (name == n || (name.size() == 1 && name[0] == c)) return c;
  return std::nullopt;
}

AdapterError unknown_key(std::string_view name) {
  return AdapterError(ErrorCode::invalid_args, "Unknown key: '" + std::string(name) + "'")
      .with_suggestion(
          "Valid keys: a-z, 0-9, return, escape, tab, space, delete, left, right, up, down, "
          "f1-f12, and , . / ; ' [ ] \\ - = ` (or comma, period, slash, semicolon, quote, "
          "leftbracket, rightbracket, backslash, minus, equal, grave)");
}

// Marked not_delivered because it is raised before the key in question is pressed. If earlier
// strokes of the same request went out, the caller's with_delivery_rule raises this to
// delivered_unverified.
AdapterError off_layout(std::string_view what) {
  return AdapterError(ErrorCode::invalid_args,
                      "No key types '" + std::string(what) + "' in the active keyboard layout")
      .with_suggestion("This symbol is missing in the active layout; nothing was sent")
      .with_delivery(DeliveryDisposition::not_delivered);
}

// One stroke of a resolved key with its level keys, inside the modifiers already held.
Result<void> stroke(XInput& in, const Stroke& s, const Deadline& deadline, std::uint64_t& posted) {
  Held held(in);
  if (s.level & 1) {
    if (auto shift = in.level_keycode(1)) held.key(*shift);
  }
  if (s.level & 2) {
    const auto level3 = in.level_keycode(2);
    if (!level3) return std::unexpected(off_layout("level 3"));
    held.key(*level3);
  }
  held.key(s.keycode);
  // Counted as soon as the key is down, so a timeout in the 4 ms hold that follows is reported as
  // delivered_unverified and not as a request that sent nothing.
  posted = vok_core::saturating_add(posted, 1);
  auto slice = deadline.remaining_slice(4ms);
  if (slice) drovik_core::clock::sleep_for(*slice);
  // The key goes up before the failed slice is looked at. An expired deadline shortens the hold
  // but does not skip the release.
  held.release();
  if (!slice) return std::unexpected(with_delivery_rule(slice.error(), posted));
  return {};
}

// Characters beyond U+FFFF need a surrogate pair: U+1F600 counts as 2, "a" as 1. preflight_text
// and synthesize_text both measure their chunks with this.
std::size_t utf16_units(char32_t c) {
  return c >= 0x10000 ? 2 : 1;
}

}  // namespace

// Settles an error's delivery from the number of events sent. With posted 0 an unknown outcome
// becomes not_delivered; with posted 3 even a not_delivered becomes delivered_unverified, since a
// blind retry could repeat the input. Errors that already state a possible or verified delivery
// pass unchanged.
AdapterError with_delivery_rule(AdapterError error, std::uint64_t posted) {
  if (!at_least_uncertain(error.delivery()))
    error = std::move(error).with_delivery(posted > 0 ? DeliveryDisposition::delivered_unverified
                                                      : DeliveryDisposition::not_delivered);
  return error;
}

// Presses each modifier key into `held`; a modifier the keyboard map has no key for refuses
// the whole request, so no click or scroll is sent without the modifiers it was asked with.
static Result<void> hold_modifiers(XInput& in, Held& held,
                                   std::span<const drovik_core::Modifier> modifiers,
                                   std::uint64_t posted) {
  for (const auto m : modifiers) {
    const auto code = in.modifier_keycode(m);
    if (!code) return std::unexpected(with_delivery_rule(off_layout("modifier"), posted));
    held.key(*code);
  }
  return {};
}

// The finiteness test rejects NaN and infinities, and both limits are inclusive. move_pointer
// relies on this range when it picks the side of its one-pixel detour.
Result<void> validate_point(drovik_core::Point p) {
  const auto ok = [](double v) { return std::isfinite(v) && std::abs(v) <= 1'000'000; };
  if (ok(p.x) && ok(p.y)) return {};
  return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                      "Mouse coordinates must be finite and within "
                                      "-1000000..=1000000"));
}

// Sends two positions, first one pixel beside the target and then the target, so the coordinates
// change even if the pointer already rests there. It then polls until the pointer is seen at the
// target. `posted` grows by 2, so a later failure in the same request counts as
// delivered_unverified.
Result<void> move_pointer(XInput& in, drovik_core::Point p, const Deadline& deadline,
                          std::uint64_t& posted) {
  VOK_TRY(ensure_budget(deadline, posted));
  // The detour goes left, except near the lower limit, where it goes right: for x = -1000000 it
  // visits -999999, because x - 1 would leave the range validate_point allows.
  in.move(p.x <= -999'999 ? p.x + 1 : p.x - 1, p.y);
  posted = vok_core::saturating_add(posted, 1);
  VOK_TRY(sleep_bounded(deadline, 10ms, posted));
  in.move(p.x, p.y);
  posted = vok_core::saturating_add(posted, 1);
  VOK_TRY(sleep_bounded(deadline, 10ms, posted));
  // The arrival is awaited for at most 100 ms, read about every 5 ms, and the request's own
  // deadline can end the wait sooner. The position is compared before the time is checked, so at
  // least one reading is judged even after a slow start.
  const auto until = drovik_core::clock::now() + 100ms;
  for (;;) {
    const auto pointer = in.pointer();
    if (!pointer)
      return std::unexpected(
          AdapterError(ErrorCode::internal, "Failed to read the current pointer position")
              .with_delivery(DeliveryDisposition::delivered_unverified));
    // With a request of x = 10.7 the comparison is against 10, so a pointer at 10 has arrived and
    // one at 11 has not.
    const drovik_core::Point at = *pointer;
    // The server places the pointer on whole pixels (the request's coordinates truncated).
    if (std::abs(at.x - std::trunc(p.x)) <= 0.5 && std::abs(at.y - std::trunc(p.y)) <= 0.5)
      return {};
    if (drovik_core::clock::now() >= until)
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "Physical pointer did not reach the requested position")
              .with_details(json::Value{{"requested", {{"x", p.x}, {"y", p.y}}},
                                        {"observed", {{"x", at.x}, {"y", at.y}}}})
              .with_delivery(DeliveryDisposition::delivered_unverified));
    VOK_TRY(sleep_bounded(deadline, 5ms, posted));
  }
}

// Turns a fractional delta into whole lines without losing a small one: 2.5 becomes 3, 0.3 becomes
// 1 and -0.2 becomes -1, while an exact 0 stays 0. The range is checked before rounding, so the
// cast at the end fits 32 bits.
Result<std::int32_t> wheel_lines(double delta) {
  if (!std::isfinite(delta) || delta < -2147483648.0 || delta > 2147483647.0)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Wheel line delta must be a finite 32-bit value"));
  double r = std::round(delta);
  if (r == 0 && delta != 0) r = delta > 0 ? 1 : -1;
  return static_cast<std::int32_t>(r);
}

// X11 has no wheel event of its own here: each line is a press and release of a button from 4 to
// 7. The vertical lines go out before the horizontal ones. `lines_posted` may be null; otherwise
// it is raised line by line, so after an error it still tells how many lines were sent.
Result<void> scroll_at(XInput& in, std::int32_t dy, std::int32_t dx, drovik_core::Point p,
                       const Deadline& deadline, std::uint32_t* lines_posted,
                       std::span<const drovik_core::Modifier> modifiers) {
  VOK_TRY(validate_point(p));
  if (dy == 0 && dx == 0)
    return std::unexpected(AdapterError(ErrorCode::invalid_args, "Wheel delta must be non-zero"));
  if (std::abs(dy) > 1000 || std::abs(dx) > 1000)
    return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                        "Wheel delta must be within -1000..=1000 lines per axis"));
  std::uint64_t posted = 0;
  VOK_TRY(ensure_budget(deadline, posted));
  // The pointer travels before the modifiers go down, so they are not held during the move. From
  // here `posted` is at least 2, and every later timeout is reported as delivered_unverified.
  VOK_TRY(move_pointer(in, p, deadline, posted));
  // The modifiers are held around the wheel's lines (shift with the wheel scrolls sideways in
  // many toolkits, ctrl zooms), and released on every path.
  Held held(in);
  VOK_TRY(hold_modifiers(in, held, modifiers, posted));
  // The sign picks the button and the magnitude the number of clicks: dy = 3 gives three clicks of
  // button 4, dx = -2 gives two of button 7, and 0 sends nothing for that axis.
  const auto lines = [&](std::int32_t n, unsigned positive, unsigned negative) -> Result<void> {
    const unsigned b = n > 0 ? positive : negative;
    for (std::int32_t i = 0; i < std::abs(n); ++i) {
      VOK_TRY(ensure_budget(deadline, posted));
      debug(kMouseLog, "mouse: scroll chunk",
            {{"dy", std::to_string(b == 4   ? 1
                                   : b == 5 ? -1
                                            : 0)},
             {"dx", std::to_string(b == 6   ? 1
                                   : b == 7 ? -1
                                            : 0)}});
      in.button(b, true);
      in.button(b, false);
      posted = vok_core::saturating_add(posted, 1);
      if (lines_posted) ++*lines_posted;
      // The pause separates lines and is left out after the last one. An axis of 1000 lines waits
      // 999 times 5 ms, about 5 seconds, so a long scroll needs a deadline to match.
      if (i + 1 < std::abs(n)) VOK_TRY(sleep_bounded(deadline, 5ms, posted));
    }
    return {};
  };
  VOK_TRY(lines(dy, 4, 5));
  VOK_TRY(lines(dx, 6, 7));
  in.sync();
  return ensure_budget(deadline, posted);
}

// Moves and wheel turns are handed on from the switch; only a click continues below it. A click
// presses its modifiers, moves the pointer, then clicks the requested number of times. Both the
// point and the deadline are checked before any input is sent.
Result<void> synthesize_mouse(XInput& in, const drovik_core::MouseEvent& event,
                              const Deadline& deadline, const Check& after) {
  using T = drovik_core::MouseEventKind::Type;
  debug(kMouseLog, "mouse: synthesize event",
        {{"kind", std::to_string(static_cast<int>(event.kind.type))}});
  VOK_TRY(validate_point(event.point));
  VOK_TRY(ensure_budget(deadline, 0));
  std::uint64_t posted = 0;
  switch (event.kind.type) {
    case T::move:
      return move_pointer(in, event.point, deadline, posted);
    // A lone press would have to stay down after this call returns, with nobody here to release
    // it, so both halves are refused before anything is sent.
    case T::down:
    case T::up:
      return std::unexpected(
          AdapterError(ErrorCode::action_not_supported,
                       "Standalone mouse-down/mouse-up is unavailable in stateless mode")
              .with_suggestion("Use atomic 'mouse-click' or 'drag'; spanning holds require a "
                               "daemon-owned session that can release buttons after disconnect")
              .with_details(json::Value{{"raw_input_emitted", false},
                                        {"requires_daemon_owned_transaction", true}}));
    case T::wheel: {
      const std::int32_t dy = VOK_TRY(wheel_lines(event.kind.delta_y));
      const std::int32_t dx = VOK_TRY(wheel_lines(event.kind.delta_x));
      return scroll_at(in, dy, dx, event.point, deadline, nullptr, event.modifiers);
    }
    case T::click:
      break;
  }
  VOK_TRY(drovik_core::validate_mouse_click_count(event.kind.click_count));
  // Declared outside the loop so that the modifiers stay down across all clicks of a double or
  // triple click. Each click's own Held lives inside the loop and is released first.
  Held modifiers(in);
  VOK_TRY(hold_modifiers(in, modifiers, event.modifiers, posted));
  if (auto moved = move_pointer(in, event.point, deadline, posted); !moved)
    return std::unexpected(with_delivery_rule(moved.error(), posted));
  const unsigned b = button_number(event.button);
  for (std::uint32_t i = 1; i <= event.kind.click_count; ++i) {
    VOK_TRY(ensure_budget(deadline, posted));
    // The caller's check runs again before each press, with the pointer already in place. A
    // refusal stops the remaining clicks, and since the move was already sent it is reported as
    // delivered_unverified.
    if (after) {
      if (auto ok = after(deadline); !ok)
        return std::unexpected(with_delivery_rule(ok.error(), posted));
    }
    Held held(in);
    held.button(b);
    posted = vok_core::saturating_add(posted, 1);
    auto slept = sleep_bounded(deadline, 10ms, posted);
    // The button must go up here and not at the end of the loop body, or it would stay down
    // through the 30 ms gap. A double click thus runs 10 ms down, 30 ms up, 10 ms down. The
    // sleep's error is returned only after the release.
    held.release();
    VOK_TRY(slept);
    VOK_TRY(ensure_budget(deadline, posted));
    if (i < event.kind.click_count) VOK_TRY(sleep_bounded(deadline, 30ms, posted));
  }
  return {};
}

// Works out the whole timing of a drag without sending anything, so a drag that cannot finish in
// time is refused before the button goes down. The needed time is the initial hold, the travel
// (300 ms by default) and the hover before the drop (500 ms by default).
Result<DragPlan> plan_drag(const drovik_core::DragRequest& drag, const Deadline& deadline) {
  VOK_TRY(validate_point(drag.from));
  VOK_TRY(validate_point(drag.to));
  if (drag.duration_ms && *drag.duration_ms > kMaxDragDurationMs)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Drag duration must not exceed 60000ms"));
  if (drag.drop_delay_ms && *drag.drop_delay_ms > kMaxDropDelayMs)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Drag drop delay must not exceed 30000ms"));
  DragPlan plan;
  plan.duration_ms = drag.duration_ms.value_or(300);
  plan.drop_delay_ms = drag.drop_delay_ms.value_or(500);
  std::uint64_t required = 0;
  if (__builtin_add_overflow(plan.duration_ms, kDragHoldMs, &required) ||
      __builtin_add_overflow(required, plan.drop_delay_ms, &required))
    return std::unexpected(AdapterError(ErrorCode::invalid_args, "Drag timing is too large"));
  plan.required_ms = required;
  if (deadline.remaining() < std::chrono::milliseconds(required))
    return std::unexpected(
        AdapterError(ErrorCode::timeout, "Drag cannot complete within the remaining deadline")
            .with_suggestion("The target application may be busy or unresponsive")
            .with_details(json::Value{
                {"physical_delivery_started", false},
                {"required_ms", required},
                {"remaining_ms",
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining())
                         .count())}})
            .with_delivery(DeliveryDisposition::not_delivered));
  // About one step for every 16 ms, rounded up and capped at kMaxDragSteps. The default 300 ms
  // gives 315 / 16 = 19 steps unless the cap is lower. A duration of 0 still gives one step, which
  // also keeps the division below from dividing by zero.
  plan.steps = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>((plan.duration_ms + 15) / 16, 1, kMaxDragSteps));
  // The pause is derived from the final step count, so a capped drag takes longer pauses instead
  // of finishing early. 300 ms over 19 steps is about 15.8 ms each.
  plan.step_pause_ms = static_cast<double>(plan.duration_ms) / plan.steps;
  // Splits the hover into slices of at most 16 ms: 500 ms becomes 31 slices of 16 and one of 4. A
  // delay of 0 leaves the list empty and the drop follows the last step directly.
  for (std::uint64_t left = plan.drop_delay_ms; left > 0;) {
    const std::uint64_t interval = std::min<std::uint64_t>(left, 16);
    plan.hover_ms.push_back(interval);
    left -= interval;
  }
  return plan;
}

// Must run while the state still shows how the drag failed. A button that is still down means the
// guard's destructor will post the emergency release as synthesize_drag returns; a button already
// up means only the final deadline check failed, after the normal release. Details that are not a
// JSON object are left as they are.
AdapterError DragDeliveryState::enrich_error(AdapterError error) const {
  const auto d = error.delivery();
  if (d == DeliveryDisposition::unknown || d == DeliveryDisposition::not_delivered)
    error = std::move(error).with_delivery(delivered_events == 0
                                               ? DeliveryDisposition::not_delivered
                                               : DeliveryDisposition::delivered_unverified);
  if (delivered_events == 0) return error;
  json::Value details = error.details() ? *error.details() : json::Value::object();
  if (details.is_object()) {
    details["delivered_events"] = delivered_events;
    if (button_down) {
      details["emergency_release_posted"] = true;
      details["emergency_release_acknowledged"] = false;
    }
    error.set_details_keeping_retry(std::move(details));
  }
  return std::move(error).with_suggestion(
      button_down ? "Inspect the source and destination before retrying; the emergency release "
                    "was posted without an OS acknowledgement"
                  : "Inspect the source and destination before retrying; the normal release was "
                    "posted without an OS acknowledgement");
}

namespace {

// Owns the button of one drag: dropped while it is down, it drags back to the start and
// releases there (the emergency release).
class DragReleaseGuard {
 public:
  DragReleaseGuard(XInput& in, drovik_core::Point from) : in_(in), from_(from) {}
  ~DragReleaseGuard() {
    if (!state.button_down) return;
    // Going back to the start before the release keeps an interrupted drag from dropping its item
    // wherever the pointer happened to stop.
    in_.move(from_.x, from_.y);
    in_.button(1, false);
    in_.sync();
  }
  DragReleaseGuard(const DragReleaseGuard&) = delete;
  DragReleaseGuard& operator=(const DragReleaseGuard&) = delete;

  DragDeliveryState state;

 private:
  XInput& in_;
  drovik_core::Point from_;
};

// Expects the button to be down at `drag.from` already. It holds, travels, hovers and releases,
// and any early return leaves `button_down` set, which hands the release to the guard.
Result<void> drag_sequence(XInput& in, const DragPlan& plan, const drovik_core::DragRequest& drag,
                           const Deadline& deadline, DragReleaseGuard& guard) {
  // A reference into the guard, so the count is current for enrich_error whichever step fails.
  std::uint64_t& posted = guard.state.delivered_events;
  const auto post_motion = [&](drovik_core::Point p) -> Result<void> {
    VOK_TRY(ensure_budget(deadline, posted));
    in.move(p.x, p.y);
    posted = vok_core::saturating_add(posted, 1);
    return ensure_budget(deadline, posted);
  };
  VOK_TRY(ensure_budget(deadline, posted));
  VOK_TRY(sleep_bounded(deadline, std::chrono::milliseconds(kDragHoldMs), posted));
  const drovik_core::CursorMotion motion =
      drovik_core::CursorMotion::make(drag.from.x, drag.from.y, drag.to.x, drag.to.y);
  const auto pause = std::chrono::duration_cast<drovik_core::clock::Duration>(
      std::chrono::duration<double, std::milli>(plan.step_pause_ms));
  for (std::uint32_t i = 1; i <= plan.steps; ++i) {
    // Maps the step onto the motion's own time scale: step 10 of 19 with a motion duration of 380
    // samples at 200. The motion gives only the path here; the real pace comes from `pause`.
    const std::uint64_t t = i * motion.duration_ms / plan.steps;
    // The last step uses the requested end point itself, so the drop does not depend on where the
    // sampled curve ends.
    VOK_TRY(post_motion(i == plan.steps ? drag.to : motion.sample(static_cast<double>(t))));
    if (pause > drovik_core::clock::Duration::zero())
      VOK_TRY(sleep_bounded(deadline, pause, posted));
  }
  for (const std::uint64_t interval : plan.hover_ms) {
    // The same point is posted again for every slice of the hover, so motion requests keep going
    // out while the button is held over the destination.
    VOK_TRY(post_motion(drag.to));
    VOK_TRY(sleep_bounded(deadline, std::chrono::milliseconds(interval), posted));
  }
  VOK_TRY(ensure_budget(deadline, posted));
  in.button(1, false);
  in.sync();
  // Cleared before the last deadline check. If that check fails, the guard must not drag back and
  // release a second time, and enrich_error must describe the normal release.
  guard.state.button_down = false;
  return ensure_budget(deadline, posted);
}

}  // namespace

// The plan and the deadline are settled before the first event. After the press, every failure
// passes through enrich_error while the guard is still alive; the guard then acts on leaving the
// function.
Result<void> synthesize_drag(XInput& in, const drovik_core::DragRequest& drag,
                             const Deadline& deadline) {
  const DragPlan plan = VOK_TRY(plan_drag(drag, deadline));
  debug(kMouseLog, "mouse: drag", {{"duration_ms", std::to_string(plan.duration_ms)}});
  VOK_TRY(ensure_budget(deadline, 0));
  // X11 presses where the pointer is: it goes to the start first.
  in.move(drag.from.x, drag.from.y);
  DragReleaseGuard guard(in, drag.from);
  // Set before the press is sent, so there is no moment in which the button is down and the guard
  // does not know it.
  guard.state.button_down = true;
  in.button(1, true);
  in.sync();
  guard.state.delivered_events = 1;
  if (auto done = drag_sequence(in, plan, drag, deadline, guard); !done)
    return std::unexpected(guard.state.enrich_error(done.error()));
  return {};
}

// Names are matched exactly and in lower case, so "A" is refused. "delete" means the key that
// erases backwards, as "backspace" does, and "forwarddelete" is the one that maps to XK_Delete.
// Letters, digits and punctuation return their ASCII code, which is also their X11 key symbol.
Result<unsigned long> keysym_for_name(std::string_view name) {
  struct Named {
    std::string_view name;
    unsigned long sym;
  };
  static constexpr Named kNamed[] = {
      {"return", XK_Return},   {"enter", XK_Return},       {"tab", XK_Tab},
      {"space", XK_space},     {"delete", XK_BackSpace},   {"backspace", XK_BackSpace},
      {"esc", XK_Escape},      {"escape", XK_Escape},      {"cmd", XK_Super_L},
      {"command", XK_Super_L}, {"shift", XK_Shift_L},      {"alt", XK_Alt_L},
      {"option", XK_Alt_L},    {"ctrl", XK_Control_L},     {"control", XK_Control_L},
      {"home", XK_Home},       {"pageup", XK_Page_Up},     {"forwarddelete", XK_Delete},
      {"end", XK_End},         {"pagedown", XK_Page_Down}, {"left", XK_Left},
      {"right", XK_Right},     {"down", XK_Down},          {"up", XK_Up},
  };
  for (const Named& n : kNamed)
    if (n.name == name) return n.sym;
  if (name.size() == 1 &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
    return static_cast<unsigned long>(name[0]);
  // A lone "f" has already been returned as a letter. "f12" gives XK_F1 + 11, as the function key
  // symbols are consecutive, while "f0", "f05" and "f13" are refused.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (const char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::unexpected(unknown_key(name));
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 12 && name[1] != '0') return XK_F1 + static_cast<unsigned long>(n - 1);
    return std::unexpected(unknown_key(name));
  }
  if (const auto p = punctuation(name)) return static_cast<unsigned long>(*p);
  return std::unexpected(unknown_key(name));
}

// The name and its place in the layout are resolved before any key goes down, so an unknown or
// untypable key is refused without input. The modifiers then enclose a single stroke and are
// released before the last deadline check.
Result<void> synthesize_key(XInput& in, const drovik_core::KeyCombo& combo,
                            const Deadline& deadline) {
  debug(kKeyboardLog, "keyboard: synthesize atomic key press",
        {{"target_pid", "the focused window's"}});
  const unsigned long sym = VOK_TRY(keysym_for_name(combo.key));
  // The character a punctuation key's name stands for: what the refusal names.
  const auto symbol = punctuation(combo.key);
  const auto s = in.stroke_for_keysym(sym);
  if (!s) return std::unexpected(off_layout(symbol ? std::string(1, *symbol) : combo.key));
  // One press of one planned: the budget's errors say how far it got.
  std::uint64_t posted = 0;
  const auto key_error = [&](AdapterError e) {
    e.set_details_keeping_retry(json::Value{{"delivered_chunks", posted}, {"total_chunks", 1}});
    return with_delivery_rule(std::move(e), posted);
  };
  if (deadline.is_expired()) return std::unexpected(key_error(deadline.timeout_error()));
  Held modifiers(in);
  VOK_TRY(hold_modifiers(in, modifiers, combo.modifiers, posted));
  // With modifiers held a letter's or a digit's key is pressed at its plain level: ctrl+A is
  // ctrl with the A key. A symbol keeps the level that types it: ctrl+slash where "/" is
  // Shift+7 is ctrl+shift+7, never ctrl+7.
  Stroke plain = *s;
  // Only the shift bit is dropped; a level 3 bit stays. Where "1" is typed with shift, ctrl+1
  // presses that key without shift, but a plain "1" with no modifiers keeps it and still types the
  // digit.
  if (!combo.modifiers.empty() && !symbol) plain.level &= ~1u;
  if (auto ok = stroke(in, plain, deadline, posted); !ok)
    return std::unexpected(key_error(ok.error()));
  modifiers.release();
  if (deadline.is_expired()) return std::unexpected(key_error(deadline.timeout_error()));
  return {};
}

// Counts the chunks the text will need and demands 400 ms for each before anything is typed. 100
// plain letters make 4 chunks and need 1600 ms. Empty text gives 0 chunks. next_scalar advances
// `i`, which is why the loop has no step of its own.
Result<std::size_t> preflight_text(std::string_view text, const Deadline& deadline) {
  std::size_t units = 0, chunks = 0, in_chunk = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t u = utf16_units(vok_core::text::next_scalar(text, i));
    units += u;
    if (units > 1'000'000)
      return std::unexpected(AdapterError(ErrorCode::invalid_args,
                                          "Text input must not exceed 1000000 UTF-16 code units"));
    // A character is never split between chunks: after 31 letters a two-unit character would make
    // 33, so it opens a new chunk. synthesize_text repeats this rule, and the two must change
    // together or `total_chunks` no longer matches what is sent.
    if (chunks == 0 || in_chunk + u > 32) {
      ++chunks;
      in_chunk = 0;
    }
    in_chunk += u;
  }
  const auto required = std::chrono::milliseconds(400) * chunks;
  if (deadline.remaining() < required)
    return std::unexpected(
        AdapterError(ErrorCode::timeout,
                     "Text cannot be delivered safely within the remaining deadline")
            .with_suggestion("The target application may be busy or unresponsive")
            .with_details(json::Value{
                {"delivered_chunks", 0},
                {"total_chunks", chunks},
                {"required_ms", static_cast<std::uint64_t>(required.count())},
                {"remaining_ms",
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining())
                         .count())}})
            .with_delivery(DeliveryDisposition::not_delivered));
  return chunks;
}

// Types character by character, and at the start of each chunk checks the deadline and calls
// `verify`, if given. A refusal therefore stops the text at a chunk border, with the earlier
// chunks already typed. Empty text never reaches `verify`.
Result<void> synthesize_text(XInput& in, std::string_view text, const Deadline& deadline,
                             const Check& verify) {
  debug(kKeyboardLog, "keyboard: synthesize Unicode text",
        {{"characters", std::to_string(vok_core::text::scalar_count(text))},
         {"target_pid", "the focused window's"}});
  const std::size_t total = VOK_TRY(preflight_text(text, deadline));
  std::uint64_t posted = 0;
  std::size_t delivered_chunks = 0, in_chunk = 0;
  bool chunk_open = false;
  const auto chunk_error = [&](AdapterError e) {
    e = std::move(e).with_details(
        json::Value{{"delivered_chunks", delivered_chunks}, {"total_chunks", total}});
    return with_delivery_rule(std::move(e), posted);
  };
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = vok_core::text::next_scalar(text, i);
    const std::size_t u = utf16_units(c);
    if (!chunk_open || in_chunk + u > 32) {
      // A chunk counts as delivered only when the next one opens, so a failure in the middle of
      // the third chunk reports 2.
      if (chunk_open) ++delivered_chunks;
      chunk_open = true;
      in_chunk = 0;
      if (deadline.is_expired()) return std::unexpected(chunk_error(deadline.timeout_error()));
      if (verify) {
        if (auto ok = verify(deadline); !ok) return std::unexpected(chunk_error(ok.error()));
      }
    }
    in_chunk += u;
    unsigned long sym = 0;
    if (c == '\n') {
      sym = XK_Return;
    } else if (c == '\t') {
      sym = XK_Tab;
    } else if (c < 0x100) {
      sym = c;  // Latin-1 key symbols equal their code points
    } else {
      // For example "€", U+20AC, becomes 0x010020AC, while "é", U+00E9, takes the branch above and
      // stays 0xE9.
      sym = 0x01000000UL | c;  // X11's key symbols of Unicode characters
    }
    if (const auto s = in.stroke_for_keysym(sym)) {
      if (auto ok = stroke(in, *s, deadline, posted); !ok)
        return std::unexpected(chunk_error(ok.error()));
    } else {
      // Reached when the layout has no stroke for the symbol. The borrowed keycode is pressed at
      // level 0, without shift or level 3, and `spare` stays in scope until that stroke has been
      // released.
      auto spare = in.borrow_spare(sym);
      if (!spare) return std::unexpected(chunk_error(spare.error()));
      if (auto ok = stroke(in, Stroke{spare->keycode(), 0}, deadline, posted); !ok)
        return std::unexpected(chunk_error(ok.error()));
    }
  }
  in.sync();
  return {};
}

// The keyboard's counterpart of the down and up refusal in synthesize_mouse; it only builds the
// error and sends nothing.
AdapterError reject_standalone_key_state() {
  return AdapterError(ErrorCode::action_not_supported,
                      "Standalone key-down/key-up is unavailable in stateless mode")
      .with_suggestion(
          "Use the atomic 'press' command; spanning key holds require a "
          "daemon-owned session that can release keys after disconnect")
      .with_details(
          json::Value{{"raw_input_emitted", false}, {"requires_daemon_owned_transaction", true}});
}

}  // namespace drovik_macos::input
