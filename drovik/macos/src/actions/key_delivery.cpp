// One key combination for one exact application instance: a menu item whose shortcut it is
// (with the physical interaction permission and a modifier), the focused element's confirm
// or cancel for a bare Return or Escape, else the key itself once a focused element of the
// application is seen. The instance is checked again around every step and after the key:
// a key that went out to an instance that has since gone is never a success.
#include <deque>

#include "act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/key_dispatch.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos::actions {

namespace json = vok_core::json;
using atspi::ObjectRef;
using drovik_core::ActionResult;
using drovik_core::ActionStep;
using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::StepMechanism;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kKeyLog = "drovik_macos::system::key_dispatch";

// The element that has the keyboard focus in the process's windows (the active ones first:
// a window whose open menu holds the pointer is no longer active), found by a walk of at
// most 4096 elements; none when no element has it.
Result<std::optional<ObjectRef>> focused_element(atspi::Bus& bus, pid_t pid,
                                                 const Deadline& deadline) {
  auto frames = VOK_TRY(atspi::frames_of(bus, pid, deadline));
  std::deque<ObjectRef> queue;
  for (const auto& f : frames)
    if (f.states.has(atspi::State::active)) queue.push_back(f.ref);
  for (const auto& f : frames)
    if (!f.states.has(atspi::State::active)) queue.push_back(f.ref);
  std::size_t seen = 0;
  while (!queue.empty() && seen < 4096) {
    VOK_TRY(deadline.ensure_remaining());
    ++seen;
    ObjectRef o = std::move(queue.front());
    queue.pop_front();
    auto states = bus.states(o, deadline);
    if (states.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!states.ok()) continue;
    if (!states.value.has(atspi::State::showing)) continue;
    if (states.value.has(atspi::State::focused)) return std::optional<ObjectRef>(std::move(o));
    auto kids = bus.tree().children(o, deadline);
    if (kids.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!kids.ok()) continue;
    for (auto& k : kids.value) queue.push_back(std::move(k));
  }
  return std::optional<ObjectRef>();
}

// A focused element of the application within 500 ms (5 ms polls). An open menu holds the
// keyboard while it shows (its items are selected, never focused): it counts as one.
Result<void> wait_for_focus(ActContext& ctx, pid_t pid, bool headed, const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  const Deadline wait = deadline.capped(500ms);
  for (;;) {
    if (VOK_TRY(focused_element(*ctx.desktop.bus, pid, deadline))) return {};
    if (detail::menu_open_now(ctx, pid, deadline)) return {};
    VOK_TRY(deadline.ensure_remaining());
    if (wait.is_expired())
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "Application has no verified focused element for keyboard delivery")
              .with_suggestion(
                  headed ? "Ensure the target field has keyboard focus before retrying, or run "
                           "the menu command without keys: find the item with 'snapshot --app "
                           "<app> --surface menubar' and click its ref."
                         : "Retry with --headed so the app can take focus, or run the menu "
                           "command without keys: find the item with 'snapshot --app <app> "
                           "--surface menubar' and click its ref.")
              .with_details(json::Value{{"physical_delivery_started", false}}));
    detail::pause(wait, 5ms);
  }
}

// The bare Return or Escape performed as the focused element's confirm or cancel: the
// step, or none when that path does not apply.
Result<std::optional<ActionStep>> confirm_or_cancel(ActContext& ctx, pid_t pid,
                                                    const drovik_core::KeyCombo& combo,
                                                    const Deadline& deadline) {
  if (!combo.modifiers.empty()) return std::optional<ActionStep>();
  const std::string_view action = combo.key == "enter" || combo.key == "return" ? "AXConfirm"
                                  : combo.key == "esc" || combo.key == "escape" ? "AXCancel"
                                                                                : "";
  if (action.empty()) return std::optional<ActionStep>();
  const auto element = VOK_TRY(focused_element(*ctx.desktop.bus, pid, deadline));
  if (!element) return std::optional<ActionStep>();
  if (detail::advertises_action(ctx, *element, action, deadline) != true)
    return std::optional<ActionStep>();
  if (!VOK_TRY(detail::try_action(ctx, *element, action, deadline)))
    return std::optional<ActionStep>();
  return std::optional<ActionStep>(ActionStep::succeeded(std::string(action))
                                       .by(StepMechanism::semantic_api)
                                       .verified_as(false));
}

Result<ActionResult> deliver(ActContext& ctx, const drovik_core::ProcessIdentity& app,
                             const drovik_core::KeyCombo& combo, bool headed,
                             const Deadline& deadline) {
  vok_os::log::debug(kKeyLog, "system: press key for app", {{"pid", std::to_string(app.pid)}});
  VOK_TRY(process::require_core(app));
  const auto pid = static_cast<pid_t>(app.pid);
  if (headed && !combo.modifiers.empty()) {
    auto frames = VOK_TRY(atspi::frames_of(*ctx.desktop.bus, pid, deadline));
    std::vector<ObjectRef> roots;
    for (const auto& f : frames) roots.push_back(f.ref);
    auto pressed = key_dispatch::try_menu_bar_shortcut(*ctx.desktop.bus, roots, combo, deadline);
    if (pressed && *pressed)
      return post_delivery_result(
          app, ActionStep::succeeded("AXPress menu item").by(StepMechanism::semantic_api));
    if (!pressed) {
      if (!key_dispatch::is_bounded_menu_incomplete(pressed.error()))
        return std::unexpected(pressed.error());
      vok_os::log::debug(kKeyLog,
                         "bounded menu lookup fell back to exact PID-targeted key delivery");
    }
  }
  if (auto step = VOK_TRY(confirm_or_cancel(ctx, pid, combo, deadline)))
    return post_delivery_result(app, std::move(*step));
  VOK_TRY(input::keysym_for_name(combo.key));
  input::XInput* in = VOK_TRY(detail::require_input(ctx));
  if (headed) {
    VOK_TRY(process::require_core(app));
    VOK_TRY(detail::verify_app_focused(ctx, pid, deadline));
  }
  VOK_TRY(process::require_core(app));
  VOK_TRY(wait_for_focus(ctx, pid, headed, deadline));
  VOK_TRY(process::require_core(app));
  // X11 sends a synthetic key to the window that holds the focus: that must be this
  // instance's.
  const auto focused = VOK_TRY(windows::focused_window(ctx.desktop, deadline));
  if (!focused || focused->pid != app.pid ||
      focused->process_instance != std::optional<std::string>(app.instance))
    return std::unexpected(
        drovik_core::errors::not_supported("keyboard input to a window without focus")
            .with_details(json::Value{{"physical_delivery_started", false}}));
  VOK_TRY(input::synthesize_key(*in, combo, deadline));
  return post_delivery_result(
      app, ActionStep::succeeded("XTestKey").by(StepMechanism::physical_synthetic));
}

}  // namespace

Result<ActionResult> post_delivery_result(const drovik_core::ProcessIdentity& app,
                                          ActionStep step) {
  if (auto after = process::require_core(app); !after)
    return std::unexpected(
        AdapterError(after.error()).with_delivery(DeliveryDisposition::delivered_unverified));
  step.verified = false;
  ActionResult result = ActionResult::named("press_key");
  result.steps.push_back(std::move(step));
  result.disposition = drovik_core::DeliverySemantics::delivered_unverified;
  return result;
}

Result<ActionResult> press_for_app(ActContext& ctx, const drovik_core::ProcessIdentity& app,
                                   const drovik_core::KeyCombo& combo,
                                   const drovik_core::KeyPressOptions& options,
                                   const Deadline& deadline) {
  auto delivered = deliver(ctx, app, combo, options.allow_focus_change, deadline);
  if (!delivered) {
    AdapterError e = delivered.error();
    e.raise_delivery_to_not_delivered();
    return std::unexpected(std::move(e));
  }
  return delivered;
}

}  // namespace drovik_macos::actions
