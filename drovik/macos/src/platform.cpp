#include "drovik_macos/platform.hpp"

#include "drovik_macos/system/cursor_overlay.hpp"
#include "drovik_macos/system/permissions.hpp"

#include <algorithm>
#include <typeinfo>

#include "drovik_core/safety/key_combos.hpp"
#include "drovik_core/safety/protected_processes.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/actions/perform.hpp"
#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/input/clipboard.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/notifications/notifications.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/apps.hpp"
#include "drovik_macos/system/desktop_ops.hpp"
#include "drovik_macos/system/live.hpp"
#include "drovik_macos/system/observe.hpp"
#include "drovik_macos/system/resolve.hpp"
#include "drovik_macos/system/session_safety.hpp"
#include "drovik_macos/system/signals.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "drovik_macos/system/tcp_listener.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos {

namespace {

using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::ErrorCode;
using drovik_core::Result;

// A handle that carries no element of this platform: "empty" when it carries none at all.
AdapterError not_an_element(const drovik_core::NativeElement& element) {
  const bool empty = typeid(element) == typeid(drovik_core::NativeElement);
  return AdapterError(ErrorCode::invalid_args,
                      "Native handle does not contain a macOS accessibility element")
      .with_details(vok_core::json::Value{
          {"kind", "invalid_native_handle"}, {"platform", "macos"}, {"empty", empty}});
}

}  // namespace

struct LinuxPlatform::State {
  drovik_core::LeaseLocation lease;
  std::shared_ptr<atspi::Bus> bus;
  // The bus the report last found gone, kept until the next one goes: a Desktop handed out
  // before still points at it (and reads that it is gone).
  std::shared_ptr<atspi::Bus> gone_bus;
  std::unique_ptr<x11::XConnection> x;
  std::optional<AdapterError> bus_error;
  std::optional<AdapterError> x_error;
  std::unique_ptr<input::XInput> input;
  std::optional<AdapterError> input_error;
  desktop_ops::Launched launched;
};

LinuxPlatform::LinuxPlatform(drovik_core::LeaseLocation lease) : state_(std::make_unique<State>()) {
  state_->lease = std::move(lease);
}

Result<input::XInput*> LinuxPlatform::input() {
  State& s = *state_;
  if (s.input && s.input->lost()) s.input.reset();
  if (!s.input) {
    auto in = input::XInput::open(s.lease.folder());
    if (!in) return std::unexpected(in.error());
    s.input = std::move(*in);
  }
  return s.input.get();
}
LinuxPlatform::~LinuxPlatform() = default;

Result<Desktop> LinuxPlatform::desktop(const Deadline& deadline) {
  State& s = *state_;
  if (!s.bus) {
    auto bus = atspi::Bus::connect(deadline);
    if (bus) {
      s.bus = std::move(*bus);
      s.bus_error.reset();
    } else {
      s.bus_error = bus.error();
    }
  }
  if (s.x && s.x->lost()) s.x.reset();
  if (!s.x) {
    auto x = x11::XConnection::open();
    if (x) {
      s.x = std::move(*x);
      s.x_error.reset();
    } else {
      s.x_error = x.error();
    }
  }
  if (!s.bus) return std::unexpected(*s.bus_error);
  if (!s.x) return std::unexpected(*s.x_error);
  return Desktop{s.bus.get(), s.x.get()};
}

template <class Read>
auto LinuxPlatform::with_element(const drovik_core::NativeElement& element,
                                 const Deadline& deadline, Read read)
    -> decltype(read(std::declval<Desktop&>(), std::declval<const atspi::ObjectRef&>())) {
  const atspi::ObjectRef* object = atspi::object_of(element);
  if (!object || object->is_null()) return std::unexpected(not_an_element(element));
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return read(*d, *object);
}

// ---- the observation set ----

bool LinuxPlatform::is_nonspatial_target(const drovik_core::NativeElement&) {
  return false;
}

Result<drovik_core::ObservedTree> LinuxPlatform::observe_tree(
    const drovik_core::ObservationRoot& root, const drovik_core::ObservationRequest& request) {
  if (auto valid = request.validate(); !valid) return std::unexpected(valid.error());
  if (auto session = atspi::retained::ensure_session(); !session)
    return std::unexpected(session.error());
  auto d = desktop(request.deadline);
  if (!d) return std::unexpected(d.error());
  return observe::observe_tree(*d, root, request);
}

Result<std::vector<drovik_core::WindowInfo>> LinuxPlatform::list_windows(
    const drovik_core::WindowQuery& query, const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return windows::list_windows(*d, query, deadline);
}

Result<std::vector<drovik_core::AppInfo>> LinuxPlatform::list_apps(const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return apps::list_apps(*d, deadline);
}

Result<drovik_core::AppInventory> LinuxPlatform::list_apps_inventory(const Deadline& deadline) {
  auto list = list_apps(deadline);
  if (!list) return std::unexpected(list.error());
  return drovik_core::AppInventory{std::move(*list), {}};
}

Result<std::vector<drovik_core::AppInfo>> LinuxPlatform::list_apps_scoped(
    const std::vector<std::string>& names, const std::vector<drovik_core::ProcessId>& pids,
    const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return apps::list_apps_scoped(*d, names, pids, deadline);
}

Result<drovik_core::NativeHandle> LinuxPlatform::resolve_element_strict(
    const drovik_core::RefEntry& entry, const Deadline& deadline) {
  if (auto ok = resolve::verify_process_instance(entry); !ok) return std::unexpected(ok.error());
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return resolve::resolve_element(*d, entry, deadline);
}

Result<drovik_core::NativeHandle> LinuxPlatform::resolve_locator_anchor(
    const drovik_core::RefEntry& entry, const Deadline& deadline) {
  if (auto ok = resolve::verify_process_instance(entry); !ok) return std::unexpected(ok.error());
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return resolve::resolve_locator_anchor(*d, entry, deadline);
}

Result<std::vector<drovik_core::SurfaceInfo>> LinuxPlatform::list_surfaces(
    const drovik_core::ProcessIdentity& process, const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  auto listed = VOK_TRY(surfaces::list_surfaces(*d, process, deadline));
  // The list is of that instance only if it still runs.
  VOK_TRY(process::require_core(process));
  return listed;
}

Result<drovik_core::WindowInfo> LinuxPlatform::resolve_shell_surface(drovik_core::SnapshotSurface,
                                                                     const Deadline&) {
  return std::unexpected(drovik_core::errors::not_supported("resolve_shell_surface")
                             .with_platform_detail("system shell surfaces"));
}

Result<std::optional<std::string>> LinuxPlatform::get_live_value(
    const drovik_core::NativeElement& element, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::live_value(d, o, deadline);
  });
}

Result<std::optional<drovik_core::TextSelection>> LinuxPlatform::get_text_selection(
    const drovik_core::NativeElement& element, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::text_selection(d, o, deadline);
  });
}

Result<drovik_core::ElementState> LinuxPlatform::get_live_state(
    const drovik_core::NativeElement& element, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::live_state(d, o, deadline);
  });
}

Result<std::vector<std::string>> LinuxPlatform::get_live_actions(
    const drovik_core::NativeElement& element, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::live_actions(d, o, deadline);
  });
}

Result<drovik_core::LiveElement> LinuxPlatform::get_live_element(
    const drovik_core::NativeElement& element, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::live_element(d, o, deadline);
  });
}

Result<std::optional<drovik_core::Rect>> LinuxPlatform::get_element_bounds(
    const drovik_core::NativeElement& element, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::bounds(d, o, deadline);
  });
}

Result<drovik_core::HitTestResult> LinuxPlatform::hit_test(
    const drovik_core::NativeElement& element, drovik_core::Point point, const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    return live::hit_test(d, o, point, deadline);
  });
}

std::optional<AdapterError> LinuxPlatform::pointer_position_refusal(
    const drovik_core::NativeElement&, const Deadline&) {
  return std::nullopt;
}

// ---- the input set ----

bool LinuxPlatform::keyboard_needs_window_activation() {
  return true;
}

Result<drovik_core::OperationReport> LinuxPlatform::mouse_event(
    const drovik_core::MouseEvent& event, const Deadline& deadline) {
  input::XInput* in = VOK_TRY(input());
  drovik_core::OperationReport report = drovik_core::OperationReport::pointer_dispatched(
      event, event.kind.type == drovik_core::MouseEventKind::Type::move);
  VOK_TRY(input::synthesize_mouse(*in, event, deadline));
  return report;
}

Result<void> LinuxPlatform::key_event(const drovik_core::KeyCombo&, bool) {
  return std::unexpected(input::reject_standalone_key_state());
}

Result<drovik_core::OperationReport> LinuxPlatform::drag(const drovik_core::DragRequest& drag,
                                                         const Deadline& deadline) {
  input::XInput* in = VOK_TRY(input());
  drovik_core::OperationReport report = drovik_core::OperationReport::drag_dispatched(drag);
  VOK_TRY(input::synthesize_drag(*in, drag, deadline));
  return report;
}

Result<drovik_core::OperationReport> LinuxPlatform::clear_clipboard(const Deadline& deadline) {
  VOK_TRY(input::clipboard::clear(deadline));
  return drovik_core::OperationReport::clipboard_written("clipboard-clear", false);
}

Result<std::optional<drovik_core::ClipboardContent>> LinuxPlatform::get_clipboard_content(
    drovik_core::ClipboardKind kind, const Deadline& deadline) {
  return input::clipboard::read(kind, deadline);
}

Result<drovik_core::OperationReport> LinuxPlatform::set_clipboard_content(
    const drovik_core::ClipboardContent& content, const Deadline& deadline) {
  VOK_TRY(input::clipboard::write(content, deadline));
  return drovik_core::OperationReport::clipboard_written("clipboard-set", true);
}

// ---- the system set ----

Result<void> LinuxPlatform::update_cursor_overlay(
    const drovik_core::CursorOverlayControl& control) {
  return system::cursor_overlay::spawn::update(control);
}

Result<drovik_core::InteractionLease> LinuxPlatform::acquire_interaction_lease(
    const Deadline& deadline) {
  return drovik_core::acquire_interaction_lease_from_environment(deadline, state_->lease);
}

Result<drovik_core::PermissionReport> LinuxPlatform::permission_report() {
  // The engine's operation is given no deadline: the report makes one of its own.
  auto deadline = Deadline::after(2000);
  if (!deadline) return std::unexpected(deadline.error());
  return report_until(*deadline);
}

Result<drovik_core::PermissionReport> LinuxPlatform::report_until(const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  State& s = *state_;
  // The accessibility entry is what the bus answers now: a connection made earlier is asked
  // again, and one whose bus has gone (a closed connection) is let go and made anew.
  if (s.bus && s.bus->applications(deadline).status == atspi::CallStatus::disabled)
    s.gone_bus = std::move(s.bus);
  (void)desktop(deadline);
  // X11 has no per-program grants: what is reachable is granted.
  drovik_core::PermissionReport r;
  r.accessibility = s.bus ? "granted" : "unavailable";
  r.screen_recording = s.x ? "granted" : "unavailable";
  r.automation = s.x ? "granted" : "unavailable";
  // Synthetic input goes through XTEST: without the extension no click or key can be sent.
  r.input_monitoring = s.x && input() ? "granted" : "unavailable";
  VOK_TRY(deadline.ensure_remaining());
  return r;
}

Result<drovik_core::PermissionReport> LinuxPlatform::request_permissions(const Deadline& deadline) {
  if (auto asked = system::permissions::request_report(deadline); !asked)
    return std::unexpected(asked.error());
  return report_until(deadline);
}

Result<void> LinuxPlatform::activate_renderer_accessibility(const drovik_core::ProcessIdentity&,
                                                            const drovik_core::InteractionLease&) {
  return std::unexpected(drovik_core::errors::not_supported("activate_renderer_accessibility")
                             .with_platform_detail("renderer accessibility activation"));
}

Result<drovik_core::PermissionGuideOutcome> LinuxPlatform::start_permission_guide(
    const drovik_core::PermissionGuideArgs&) {
  const auto report = VOK_TRY(permission_report());
  auto outcome = VOK_TRY(system::permissions::permission_guide::start(
      report, system::permissions::wayland_only_session(), state_->lease));
  return drovik_core::PermissionGuideOutcome{outcome == "started", std::move(outcome)};
}

Result<void> LinuxPlatform::focus_window(const drovik_core::WindowInfo& window,
                                         const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return desktop_ops::focus_window(*d, window, deadline);
}

Result<drovik_core::LaunchResult> LinuxPlatform::launch_exact_app(
    const std::string& name, const drovik_core::LaunchOptions& options, const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return state_->launched.launch(*d, name, options, deadline);
}

Result<bool> LinuxPlatform::process_owns_tcp_listener(const drovik_core::ProcessIdentity& process,
                                                      std::uint16_t port,
                                                      const Deadline& deadline) {
  return tcp_listener::owns_listener(process, port, deadline);
}

Result<drovik_core::ProcessState> LinuxPlatform::process_state(
    const drovik_core::ProcessIdentity& process, const Deadline& deadline) {
  auto d = desktop(deadline);
  return live::process_state(d ? &*d : nullptr, process, deadline);
}

std::vector<drovik_core::SnapshotSurface> LinuxPlatform::supported_surfaces() {
  return surfaces::supported();
}

Result<drovik_core::SignalBaseline> LinuxPlatform::capture_signal_baseline(
    const drovik_core::SignalTarget& target, const Deadline& deadline) {
  VOK_TRY(signals::check_deadline(deadline));
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return signals::capture_signal_baseline(*d, target, deadline);
}

Result<bool> LinuxPlatform::close_exact_app(const drovik_core::AppInfo& app, bool force,
                                            const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  auto closed = desktop_ops::close_exact(*d, app, force, deadline);
  state_->launched.reap();
  return closed;
}

bool LinuxPlatform::is_protected_process(std::string_view name) {
  return drovik_core::safety::is_protected_name(name, session::protected_processes());
}

bool LinuxPlatform::is_blocked_combo(const drovik_core::KeyCombo& combo) {
  return drovik_core::safety::blocked_entry(combo, session::blocked_combos()).has_value();
}

Result<drovik_core::Screenshot> LinuxPlatform::screenshot(
    const drovik_core::ScreenshotTarget& target, const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return desktop_ops::screenshot(*d, target, deadline);
}

Result<drovik_core::CaptureFrame> LinuxPlatform::screenshot_window_frame(
    const drovik_core::WindowInfo& window, const Deadline& deadline) {
  auto resolved = resolve_window_strict(window, deadline);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->bounds)
    return std::unexpected(AdapterError(ErrorCode::window_not_found, "The window has no frame"));
  return drovik_core::CaptureFrame{*resolved->bounds, 1};
}

Result<std::vector<drovik_core::DisplayInfo>> LinuxPlatform::list_displays(
    const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return desktop_ops::list_displays(*d, deadline);
}

Result<std::optional<drovik_core::WindowInfo>> LinuxPlatform::focused_window(
    const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return windows::focused_window(*d, deadline);
}

Result<drovik_core::ActionResult> LinuxPlatform::deliver_key_for_app(
    const drovik_core::AppInfo& app, const drovik_core::KeyCombo& key,
    const drovik_core::KeyPressOptions& options, const Deadline& deadline) {
  if (!app.process_instance || app.process_instance->empty())
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Key delivery requires a process instance token"));
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  auto in = input();
  actions::ActContext ctx{*d, in ? *in : nullptr};
  return actions::press_for_app(ctx, {app.pid, *app.process_instance}, key, options, deadline);
}

Result<void> LinuxPlatform::wait_for_menu(const drovik_core::ProcessIdentity& target, bool open,
                                          const Deadline& deadline) {
  // An open menu is one whose items show (surfaces.hpp); polled every 50 ms.
  while (true) {
    VOK_TRY(process::require_core(target));
    auto d = desktop(deadline);
    if (!d) return std::unexpected(d.error());
    auto menu = surfaces::menu_for_pid(*d, static_cast<pid_t>(target.pid), deadline);
    if (!menu && deadline.is_expired())
      return std::unexpected(deadline.timeout_error().with_platform_detail(
          open ? "No context menu opened before the deadline"
               : "Context menu did not close before the deadline"));
    if (!menu) return std::unexpected(menu.error());
    if (menu->has_value() == open) {
      VOK_TRY(process::require_core(target));
      return {};
    }
    if (deadline.is_expired())
      return std::unexpected(deadline.timeout_error().with_platform_detail(
          open ? "No context menu opened before the deadline"
               : "Context menu did not close before the deadline"));
    const auto left = deadline.remaining();
    drovik_core::clock::sleep_for(
        std::min<drovik_core::clock::Duration>(std::chrono::milliseconds(50), left));
  }
}

Result<drovik_core::OperationReport> LinuxPlatform::apply_window_op(
    const drovik_core::WindowInfo& window, const drovik_core::WindowOp& op,
    const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return desktop_ops::window_op(*d, window, op, deadline);
}

Result<drovik_core::WindowInfo> LinuxPlatform::resolve_window_strict(
    const drovik_core::WindowInfo& window, const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return windows::resolve_window_strict(*d, window, deadline);
}

Result<std::vector<drovik_core::NotificationInfo>> LinuxPlatform::list_notifications(
    const drovik_core::NotificationFilter& filter, const drovik_core::KeyPressOptions& policy,
    const drovik_core::InteractionLease* lease, std::uint64_t limit, const Deadline& deadline) {
  if (policy.allow_focus_change && !lease)
    return std::unexpected(AdapterError(ErrorCode::internal,
                                        "Headed notification observation requires an interaction "
                                        "lease"));
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  std::vector<drovik_core::NotificationInfo> out;
  for (auto& e : VOK_TRY(notifications::list_entries(*d, filter, limit, deadline)))
    out.push_back(std::move(e.info));
  return out;
}

Result<drovik_core::NotificationInfo> LinuxPlatform::dismiss_notification(
    const drovik_core::NotificationTarget& target, const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  auto in = input();
  return notifications::dismiss(*d, in ? *in : nullptr, target, deadline);
}

Result<std::vector<drovik_core::NotificationInfo>> LinuxPlatform::dismiss_all_notifications(
    const drovik_core::NotificationFilter& filter, const drovik_core::KeyPressOptions& policy,
    const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  auto in = input();
  auto [dismissed, failures] =
      VOK_TRY(notifications::dismiss_all(*d, in ? *in : nullptr, filter, policy, deadline));
  for (const std::string& failure : failures)
    vok_os::log::warn("drovik_macos::notifications", "a notification was not dismissed",
                      {{"failure", failure}});
  return std::move(dismissed);
}

Result<drovik_core::ActionResult> LinuxPlatform::notification_action(
    const drovik_core::NotificationTarget& target, const std::string& action,
    const Deadline& deadline) {
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  return notifications::press_action(*d, target, action, deadline);
}

// ---- the action set ----

Result<drovik_core::ActionResult> LinuxPlatform::execute_action(
    const drovik_core::NativeElement& element, drovik_core::ActionRequest request,
    const Deadline& deadline) {
  const atspi::ObjectRef* object = atspi::object_of(element);
  if (typeid(element) == typeid(drovik_core::NativeElement)) {
    // A handle without an element: a global action; only "press" is one.
    if (request.action.kind != drovik_core::ActionKind::press)
      return std::unexpected(drovik_core::errors::not_supported("global element action"));
    input::XInput* in = VOK_TRY(input());
    VOK_TRY(input::synthesize_key(*in, request.action.key, deadline));
    drovik_core::ActionResult r = drovik_core::ActionResult::named("press_key");
    r.steps.push_back(drovik_core::ActionStep::succeeded("XTestKey")
                          .by(drovik_core::StepMechanism::physical_synthetic));
    return r;
  }
  if (!object || object->is_null()) return std::unexpected(not_an_element(element));
  auto d = desktop(deadline);
  if (!d) return std::unexpected(d.error());
  auto in = input();
  actions::ActContext ctx{*d, in ? *in : nullptr};
  return actions::perform_action(ctx, *object, request, deadline);
}

Result<void> LinuxPlatform::scroll_into_view(const drovik_core::NativeElement& element,
                                             const Deadline& deadline) {
  return with_element(element, deadline, [&](Desktop& d, const atspi::ObjectRef& o) {
    actions::ActContext ctx{d, nullptr};
    return actions::scroll_into_view(ctx, o, deadline);
  });
}

Result<std::optional<drovik_core::NativeHandle>> LinuxPlatform::scroll_ref_into_view(
    const drovik_core::RefEntry&, const drovik_core::NativeElement& element,
    const drovik_core::InteractionLease& lease) {
  VOK_TRY(scroll_into_view(element, lease.deadline()));
  return std::optional<drovik_core::NativeHandle>();
}

}  // namespace drovik_macos
