// The physical routes of element actions: the pointer target proven before any input (the
// owning process instance, its window the active one) and again at the final point before
// each press; the click through the element's live bounds; the keyboard target focused,
// proven and re-proven before each key combination and each chunk of text; and "type".
#include "act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "drovik_macos/system/live.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::StepMechanism;
using namespace std::chrono_literals;

namespace {

// Attached as details to refusals raised before a press, so that a caller can read from the error
// itself that no physical input had begun.
json::Value not_started() {
  return json::Value{{"physical_delivery_started", false}};
}

// The status goes into the details by name, under the key that status_of reads back. These errors
// come from reads alone, hence not_delivered.
AdapterError keyboard_read_error(std::string_view attribute, CallStatus status) {
  return AdapterError(read_error_code(status),
                      "Could not read " + std::string(attribute) + " for keyboard targeting")
      .with_details(json::Value{{"attribute", attribute},
                                {"atspi_status", std::string(atspi::call_status_name(status))}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

// The status a read failure made by read_failure carries.
CallStatus status_of(const AdapterError& e) {
  // Missing details, details that are not an object and a missing key all fall back to "failure",
  // so a caller gets a status whatever error it passes in.
  const json::Value* details = e.details();
  const std::string s = details && details->is_object()
                            ? details->value("atspi_status", std::string("failure"))
                            : std::string("failure");
  // Reverse lookup: each candidate is turned into its name and compared with the stored one. A
  // status left out of this list comes back as failure, so a new CallStatus value has to be added
  // here to survive the round trip.
  for (const CallStatus c :
       {CallStatus::ok, CallStatus::no_value, CallStatus::unsupported, CallStatus::cannot_complete,
        CallStatus::invalid_element, CallStatus::disabled, CallStatus::invalid_argument})
    if (atspi::call_status_name(c) == s) return c;
  return CallStatus::failure;
}

// Whether the application's focused element is the element (its FOCUSED state).
Result<bool> focused_element_matches(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  // The deadline is tested before the status, so a read that failed because time ran out is
  // reported as a timeout and not as an unreadable attribute.
  auto s = ctx.desktop.bus->states(o, d);
  VOK_TRY(d.ensure_remaining());
  if (!s.ok()) return std::unexpected(keyboard_read_error("AXFocusedUIElement", s.status));
  // An element that is already defunct may still carry the focused state, so both are checked
  // before it counts as a place for keys to go.
  return s.value.has(atspi::State::focused) && !s.value.has(atspi::State::defunct);
}

// Polls until the focus arrives, since the application may take it some time after the write has
// returned. An element that is already focused returns without a pause, and a failed read ends the
// wait at once instead of being retried.
Result<void> wait_for_focused_element(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  const auto until = drovik_core::clock::now() + 500ms;
  for (;;) {
    if (VOK_TRY(focused_element_matches(ctx, o, d))) return {};
    VOK_TRY(d.ensure_remaining());
    // This limit of 500 ms is separate from the caller's deadline, and whichever runs out first
    // ends the wait. With 2 s left on the deadline, an element that never takes the focus fails
    // here after about half a second.
    if (drovik_core::clock::now() >= until)
      return std::unexpected(
          AdapterError(ErrorCode::timeout,
                       "Target element did not become focused before keyboard delivery")
              .with_suggestion("The target application may be busy or unresponsive")
              .with_delivery(DeliveryDisposition::not_delivered));
    pause(d, 5ms);
  }
}

// Run right before keys go out, because the process, the active window or the focus may have
// changed since the last look. It changes nothing, so it can be repeated as often as needed.
Result<void> verify_delivery_target(ActContext& ctx, const ObjectRef& o,
                                    const process::LiveIdentity& identity, const Deadline& d) {
  // The whole identity is compared, not just the pid, because the system can give a finished
  // process's pid to a new one. An empty capture means that the process is gone and counts as
  // changed too.
  const auto now = VOK_TRY(process::capture(identity.pid));
  if (!now || *now != identity)
    return std::unexpected(
        AdapterError(ErrorCode::stale_ref,
                     "Keyboard target process instance changed before physical input delivery")
            .with_delivery(DeliveryDisposition::not_delivered));
  VOK_TRY(verify_app_focused(ctx, identity.pid, d));
  if (!VOK_TRY(focused_element_matches(ctx, o, d)))
    return std::unexpected(
        AdapterError(ErrorCode::action_failed,
                     "Target element lost focus before PID-targeted keyboard delivery")
            .with_delivery(DeliveryDisposition::not_delivered));
  return {};
}

// The keyboard target: permission, owner, window, the focus written and taken. The focus
// write counts on `posted`.
Result<process::LiveIdentity> prepare_keyboard(ActContext& ctx, const ObjectRef& o, bool focus_ok,
                                               bool cursor_ok, const Deadline& d,
                                               std::uint64_t& posted) {
  // Focus permission is enough here; cursor_ok is passed along just to describe the policy in the
  // error.
  if (!focus_ok)
    return std::unexpected(drovik_core::errors::policy_denied_for_policy(
        "Physical keyboard fallback requires focus permission", focus_ok, cursor_ok));
  VOK_TRY(require_input(ctx));
  const auto pid = owner_pid(ctx, o, d);
  if (!pid)
    return std::unexpected(
        AdapterError(ErrorCode::stale_ref, "Keyboard target no longer has a valid owning process"));
  // Captured before the focus is written, so that every later check compares against the process
  // that owned the element at the start.
  const auto identity = VOK_TRY(process::capture(*pid));
  if (!identity)
    return std::unexpected(AdapterError(
        ErrorCode::stale_ref, "Keyboard target process exited before physical input preparation"));
  auto window = window_of(ctx, o, d);
  VOK_TRY(d.ensure_remaining());
  if (!window) return std::unexpected(keyboard_read_error("AXWindow", status_of(window.error())));
  // An element without a window is let through, unlike in prepare_physical: the active-window
  // check and the element's own focus still have to hold.
  if (*window) VOK_TRY(verify_window_main(ctx, *pid, **window, d));
  VOK_TRY(verify_app_focused(ctx, *pid, d));
  if (!VOK_TRY(set_bool(ctx, o, Attribute::focused, true, d)))
    return std::unexpected(AdapterError(ErrorCode::action_not_supported,
                                        "Target element could not be focused for keyboard input")
                               .with_delivery(DeliveryDisposition::not_delivered));
  // Counted straight after the write succeeds, so that a failure in the waits and checks below is
  // reported with this change to the application included.
  ++posted;
  VOK_TRY(wait_for_focused_element(ctx, o, d));
  VOK_TRY(verify_app_focused(ctx, *pid, d));
  // The wait proves the focus alone. This last pass adds the process instance and looks at the
  // active window and the focus once more before the caller sends anything.
  VOK_TRY(verify_delivery_target(ctx, o, *identity, d));
  return *identity;
}

// Gate for execute_type: an element with another role is refused before its focus or its text is
// touched.
bool is_text_role(std::optional<std::uint32_t> role) {
  using atspi::Role;
  return role_is(role, {Role::entry, Role::password_text, Role::text, Role::combo_box,
                        Role::terminal, Role::paragraph, Role::document_text});
}

// "AXSelectedText": the text replaces the selection, or goes in at the caret.
Result<ActionStep> write_selected_text(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                       const Deadline& d) {
  atspi::TextCalls calls = ctx.desktop.bus->text();
  std::int32_t at = 0;
  // Looks at the first selection alone, and takes it if it is not empty: a range of 4 to 4 is a
  // bare caret and is ignored. A failed read is no error here; the text then goes in at the caret.
  auto selections = calls.selection_count(o, d);
  std::optional<std::pair<std::int32_t, std::int32_t>> selected;
  if (selections.ok() && selections.value > 0) {
    auto range = calls.selection(o, 0, d);
    if (range.ok() && range.value.second > range.value.first) selected = range.value;
  }
  const auto unsupported = [] {
    return AdapterError(ErrorCode::action_failed,
                        "AXSetAttributeValue(AXSelectedText) is unsupported")
        .with_suggestion("Attribute may be read-only. Try 'click' or 'type' instead.")
        .with_delivery(DeliveryDisposition::not_delivered);
  };
  // The deletion comes first and the text goes in where the selection began. With 3 to 7 selected,
  // four characters are removed and the new text starts at offset 3.
  if (selected) {
    auto deleted = calls.delete_text(o, selected->first, selected->second, d);
    if (VOK_TRY(signal_or_error("AXSelectedText", "DeleteText", deleted, d)) != Signal::applied)
      return std::unexpected(unsupported());
    at = selected->first;
  } else {
    // If the caret cannot be read or is negative, the offset stays 0 and the text goes in at the
    // beginning.
    auto caret = calls.caret_offset(o, d);
    if (caret.ok() && caret.value >= 0) at = caret.value;
  }
  auto inserted = calls.insert_text(o, at, text, d);
  if (VOK_TRY(signal_or_error("AXSelectedText", "InsertText", inserted, d)) != Signal::applied)
    return std::unexpected(unsupported());
  // The insertion has been applied by now, so running out of time is reported as delivered but
  // unverified; a caller that took it for undelivered could insert the text twice.
  if (d.is_expired())
    return std::unexpected(d.timeout_error()
                               .with_details(json::Value{{"operation", "AXSelectedText"}})
                               .with_delivery(DeliveryDisposition::delivered_unverified));
  // Not verified, because the text is not read back after the insertion.
  return ActionStep::succeeded("AXSelectedText").by(StepMechanism::semantic_api).verified_as(false);
}

}  // namespace

// On success the pointer is never null, which is why the functions that have passed this check
// dereference ctx.input directly.
Result<input::XInput*> require_input(ActContext& ctx) {
  if (!ctx.input)
    return std::unexpected(drovik_core::errors::not_supported("synthetic input (XTEST)"));
  return ctx.input;
}

Result<void> verify_app_focused(ActContext& ctx, pid_t pid, const Deadline& d) {
  // The window operations' own check: the X server's active window belongs to the process.
  return desktop_ops::verify_app_focused(ctx.desktop, pid, d);
}

Result<void> verify_window_main(ActContext& ctx, pid_t pid, const ObjectRef& window,
                                const Deadline& d) {
  // A popup (a menu's or a tooltip's window) belongs to the window that opened it.
  if (role_is(role_of(*ctx.desktop.bus, window, d), {atspi::Role::window})) return {};
  // Having no focused frame counts the same as having another one: the window must be positively
  // identified.
  const auto frame = VOK_TRY(surfaces::focused_frame(ctx.desktop, pid, d));
  if (frame && *frame == window) return {};
  return std::unexpected(
      AdapterError(ErrorCode::action_failed,
                   "Target window lost main-window status before physical input delivery")
          .with_suggestion("Retry after bringing the target window to the front")
          .with_details(not_started()));
}

// Gathers what verify_pointer compares against later. The identity is captured before the window
// checks, so a process replaced during them no longer matches at the press.
Result<PhysicalTarget> prepare_physical(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  const auto pid = owner_pid(ctx, o, d);
  if (!pid)
    return std::unexpected(AdapterError(
        ErrorCode::stale_ref, "Physical input target no longer has an owning application"));
  const auto identity = VOK_TRY(process::capture(*pid));
  if (!identity)
    return std::unexpected(AdapterError(
        ErrorCode::stale_ref, "Physical input target process exited before input preparation"));
  auto window = window_of(ctx, o, d);
  VOK_TRY(d.ensure_remaining());
  if (!window)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Could not verify the physical input target window")
            .with_details(json::Value{
                {"atspi_status", std::string(atspi::call_status_name(status_of(window.error())))},
                {"physical_delivery_started", false}}));
  // A click needs a known window, since the window is proven again at the final point.
  if (!*window)
    return std::unexpected(AdapterError(ErrorCode::action_failed,
                                        "Physical input target has no verified owning window")
                               .with_details(not_started()));
  VOK_TRY(verify_app_focused(ctx, *pid, d));
  VOK_TRY(verify_window_main(ctx, *pid, **window, d));
  return PhysicalTarget{*pid, process::token(*identity), **window};
}

// Repeats the checks of prepare_physical and adds the hit test, because a window can be raised or
// moved between the preparation and the press.
Result<void> verify_pointer(ActContext& ctx, const PhysicalTarget& target, const ObjectRef& o,
                            drovik_core::Point point, const Deadline& d) {
  VOK_TRY(verify_app_focused(ctx, target.pid, d));
  if (target.window) VOK_TRY(verify_window_main(ctx, target.pid, *target.window, d));
  const auto hit = VOK_TRY(live::hit_test(ctx.desktop, o, point, d));
  switch (hit.kind) {
    case drovik_core::HitTestResult::Kind::target:
      // The process instance is compared last, after the slower queries, to keep the gap between
      // this proof and the press short.
      if (!VOK_TRY(process::matches_instance(target.pid, target.instance)))
        return std::unexpected(
            AdapterError(ErrorCode::stale_ref,
                         "Physical input target process instance changed at input delivery")
                .with_details(not_started()));
      return {};
    case drovik_core::HitTestResult::Kind::occluded:
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "Physical input point is intercepted by another accessibility element")
              .with_details(json::Value{
                  {"physical_delivery_started", false},
                  {"occluder_role", hit.role ? json::Value(*hit.role) : json::Value()},
                  {"occluder_name", hit.name ? json::Value(*hit.name) : json::Value()}}));
    // An undecided hit test is treated as a refusal: the press needs proof that the point belongs
    // to the target.
    case drovik_core::HitTestResult::Kind::unknown:
      break;
  }
  return std::unexpected(
      AdapterError(ErrorCode::action_failed,
                   "Physical input target could not be proven at the final input point")
          .with_details(not_started()));
}

Result<void> click_via_bounds(ActContext& ctx, const ObjectRef& o,
                              std::optional<drovik_core::Point> requested, std::uint32_t count,
                              drovik_core::MouseButton button, bool focus_ok, bool cursor_ok,
                              const Deadline& d) {
  // Both permissions are required, since a click moves the pointer and can also move the focus.
  if (!focus_ok || !cursor_ok)
    return std::unexpected(drovik_core::errors::policy_denied_for_policy(
        "Physical click fallback is disabled by the current interaction policy", focus_ok,
        cursor_ok));
  input::XInput* in = VOK_TRY(require_input(ctx));
  const PhysicalTarget target = VOK_TRY(prepare_physical(ctx, o, d));
  // Read after the target has been prepared, so that the point is worked out from the element's
  // current place.
  const auto bounds = VOK_TRY(element_bounds(ctx, o, d));
  if (!bounds)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Element has no readable bounds")
            .with_suggestion("AX action failed and CGEvent fallback unavailable"));
  const drovik_core::Rect b = *bounds;
  if (b.width <= 0 || b.height <= 0)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Element has zero-size bounds")
            .with_suggestion("Element may be hidden or off-screen. Try 'scroll-to' first."));
  // A requested point wins over the centre. Bounds at 100, 40 with a size of 80 by 20 give the
  // centre 140, 50.
  const drovik_core::Point p =
      requested.value_or(drovik_core::Point{b.x + b.width * 0.5, b.y + b.height * 0.5});
  // Catches a requested point chosen before the element moved. The edges count as inside: with x
  // from 100 to 180, 180 passes and 181 is refused.
  if (p.x < b.x || p.x > b.x + b.width || p.y < b.y || p.y > b.y + b.height)
    return std::unexpected(drovik_core::errors::stale_ref_because(
        "Actionability-verified input point is outside the target's live bounds"));
  VOK_TRY(input::validate_point(p));
  vok_os::log::debug("drovik_macos::actions", "AX action failed, falling back to CGEvent click",
                     {{"button", std::to_string(static_cast<int>(button))},
                      {"count", std::to_string(count)},
                      {"x", std::to_string(p.x)},
                      {"y", std::to_string(p.y)}});
  drovik_core::MouseEvent event;
  event.kind.type = drovik_core::MouseEventKind::Type::click;
  event.kind.click_count = count;
  event.point = p;
  event.button = button;
  // The callback receives its own deadline from the synthesis and proves the same point p that the
  // event carries, so the place checked and the place pressed cannot differ.
  return input::synthesize_mouse(
      *in, event, d, [&](const Deadline& at) { return verify_pointer(ctx, target, o, p, at); });
}

Result<void> press_sequence(ActContext& ctx, const ObjectRef& o,
                            std::span<const drovik_core::KeyCombo> combos, bool focus_ok,
                            bool cursor_ok, const Deadline& d) {
  // Counts the focus write and each combination sent. with_delivery_rule receives it with every
  // error, so a failure at the second combination is reported with a count of 2: the focus and the
  // first combination.
  std::uint64_t posted = 0;
  auto target = prepare_keyboard(ctx, o, focus_ok, cursor_ok, d, posted);
  if (!target) return std::unexpected(with_delivery_rule(target.error(), posted));
  for (const auto& combo : combos) {
    // Proven anew each time because a combination can itself move the focus. If Tab leaves the
    // element, the next combination is refused instead of reaching its neighbour.
    if (auto ok = verify_delivery_target(ctx, o, *target, d); !ok)
      return std::unexpected(with_delivery_rule(ok.error(), posted));
    if (auto ok = input::synthesize_key(*ctx.input, combo, d); !ok)
      return std::unexpected(with_delivery_rule(ok.error(), posted));
    // Raised after success alone, so a combination that failed is not in the count given with its
    // own error.
    ++posted;
  }
  return {};
}

Result<ActionStep> execute_type(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                bool focus_ok, bool cursor_ok, const Deadline& d) {
  auto role = ctx.desktop.bus->known_role(o, d);
  if (d.is_expired() || role.deadline_exhausted) return std::unexpected(d.timeout_error());
  // A missing value is not a read failure: it passes this test and is refused below as an element
  // that does not take text.
  if (!role.ok() && role.status != CallStatus::no_value)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Could not read keyboard target role")
            .with_details(
                json::Value{{"atspi_status", std::string(atspi::call_status_name(role.status))}}));
  if (!role.ok() || !is_text_role(role.value))
    return std::unexpected(
        AdapterError(ErrorCode::action_not_supported,
                     "Type requires a text field, secure text field, or combo box"));
  // Without both permissions the text goes in through the accessibility interface, which needs
  // neither the focus nor synthetic keys. The branch stands before the preflight because that
  // applies to typed text.
  if (!(focus_ok && cursor_ok)) return write_selected_text(ctx, o, text, d);
  // Done before the focus is taken, so that text which cannot be typed is refused with the
  // application left as it was.
  VOK_TRY(input::preflight_text(text, d));
  std::uint64_t posted = 0;
  auto target = prepare_keyboard(ctx, o, focus_ok, cursor_ok, d, posted);
  if (!target) return std::unexpected(with_delivery_rule(target.error(), posted));
  // The target is held by reference and outlives the call. A failed proof stops the typing, and
  // posted then still holds the 1 from the focus write, as chunks are not added to it.
  auto typed = input::synthesize_text(*ctx.input, text, d, [&](const Deadline& at) {
    return verify_delivery_target(ctx, o, *target, at);
  });
  if (!typed) return std::unexpected(with_delivery_rule(typed.error(), posted));
  return ActionStep::succeeded("XTestText")
      .by(StepMechanism::physical_synthetic)
      .verified_as(false);
}

}  // namespace drovik_macos::actions::detail
