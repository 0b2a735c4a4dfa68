// The default answers of the platform operation sets: not_supported with the operation's
// name for every fallible operation, the documented defaults for the rest, and get_tree's
// platform-neutral composition.
#include "drovik_core/adapter/ops.hpp"

#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

template <class T = void>
Result<T> unsupported(std::string_view name) {
  return std::unexpected(AdapterError::not_supported(name));
}

}  // namespace

// ---- ObservationOps ----

bool ObservationOps::is_nonspatial_target(const NativeElement&) {
  return false;
}
Result<ObservedTree> ObservationOps::observe_tree(const ObservationRoot&,
                                                  const ObservationRequest&) {
  return unsupported<ObservedTree>("observe_tree");
}
Result<std::vector<WindowInfo>> ObservationOps::list_windows(const WindowQuery&, const Deadline&) {
  return unsupported<std::vector<WindowInfo>>("list_windows");
}
Result<std::vector<AppInfo>> ObservationOps::list_apps(const Deadline&) {
  return unsupported<std::vector<AppInfo>>("list_apps");
}
Result<AppInventory> ObservationOps::list_apps_inventory(const Deadline&) {
  return unsupported<AppInventory>("list_apps_inventory");
}
Result<std::vector<AppInfo>> ObservationOps::list_apps_scoped(const std::vector<std::string>&,
                                                              const std::vector<ProcessId>&,
                                                              const Deadline&) {
  return unsupported<std::vector<AppInfo>>("list_apps_scoped");
}
Result<AppInventory> ObservationOps::query_app_inventory(const AppInventoryQuery&,
                                                         const Deadline&) {
  return unsupported<AppInventory>("query_app_inventory");
}
Result<AccessibilityNode> ObservationOps::get_tree(const ObservationRoot& root,
                                                   const SnapshotOptions& options,
                                                   const Deadline& deadline) {
  const ObservationRequest request = ObservationRequest::snapshot(options, deadline);
  ObservedTree tree = VOK_TRY(observe_tree(root, request));
  return std::move(tree).into_accessibility_tree();
}
Result<NativeHandle> ObservationOps::resolve_element_strict(const RefEntry&, const Deadline&) {
  return unsupported<NativeHandle>("resolve_element_strict");
}
Result<NativeHandle> ObservationOps::resolve_locator_anchor(const RefEntry&, const Deadline&) {
  return unsupported<NativeHandle>("resolve_locator_anchor");
}
Result<std::vector<SurfaceInfo>> ObservationOps::list_surfaces(const ProcessIdentity&,
                                                               const Deadline&) {
  return unsupported<std::vector<SurfaceInfo>>("list_surfaces");
}
Result<WindowInfo> ObservationOps::resolve_shell_surface(SnapshotSurface, const Deadline&) {
  return unsupported<WindowInfo>("resolve_shell_surface");
}
Result<std::optional<std::string>> ObservationOps::get_live_value(const NativeElement&,
                                                                  const Deadline&) {
  return unsupported<std::optional<std::string>>("get_live_value");
}
Result<std::optional<TextSelection>> ObservationOps::get_text_selection(const NativeElement&,
                                                                        const Deadline&) {
  return unsupported<std::optional<TextSelection>>("get_text_selection");
}
Result<ElementState> ObservationOps::get_live_state(const NativeElement&, const Deadline&) {
  return unsupported<ElementState>("get_live_state");
}
Result<std::vector<std::string>> ObservationOps::get_live_actions(const NativeElement&,
                                                                  const Deadline&) {
  return unsupported<std::vector<std::string>>("get_live_actions");
}
Result<LiveElement> ObservationOps::get_live_element(const NativeElement&, const Deadline&) {
  return unsupported<LiveElement>("get_live_element");
}
Result<std::optional<Rect>> ObservationOps::get_element_bounds(const NativeElement&,
                                                               const Deadline&) {
  return unsupported<std::optional<Rect>>("get_element_bounds");
}
Result<PointerObservation> ObservationOps::observe_pointer(const NativeElement&, const Deadline&) {
  return unsupported<PointerObservation>("observe_pointer");
}
std::optional<AdapterError> ObservationOps::pointer_position_refusal(const NativeElement&,
                                                                     const Deadline&) {
  return std::nullopt;
}
Result<HitTestResult> ObservationOps::hit_test(const NativeElement&, Point, const Deadline&) {
  return unsupported<HitTestResult>("hit_test");
}
Result<void> ObservationOps::confirm_pointer_receiver(const PointerRequest&) {
  return unsupported("confirm_pointer_receiver");
}

// ---- InputOps ----

std::optional<AdapterError> InputOps::physical_pointer_refusal(const PointerRequest&) {
  return std::nullopt;
}
bool InputOps::keyboard_needs_window_activation() {
  return true;
}
Result<OperationReport> InputOps::mouse_event(const MouseEvent&, const Deadline&) {
  return unsupported<OperationReport>("mouse_event");
}
Result<void> InputOps::key_event(const KeyCombo&, bool) {
  return unsupported("key_event");
}
Result<OperationReport> InputOps::drag(const DragRequest&, const Deadline&) {
  return unsupported<OperationReport>("drag");
}
Result<OperationReport> InputOps::clear_clipboard(const Deadline&) {
  return unsupported<OperationReport>("clear_clipboard");
}
Result<ClipboardContent> InputOps::get_clipboard_content(ClipboardKind, const Deadline&) {
  return unsupported<ClipboardContent>("get_clipboard_content");
}
Result<OperationReport> InputOps::set_clipboard_content(const ClipboardContent&, const Deadline&) {
  return unsupported<OperationReport>("set_clipboard_content");
}

// ---- SystemOps ----

Result<void> SystemOps::update_cursor_overlay(const CursorOverlayControl&) {
  return unsupported("update_cursor_overlay");
}
Result<void> SystemOps::run_cursor_overlay_child() {
  return unsupported("run_cursor_overlay_child");
}
Result<InteractionLease> SystemOps::acquire_interaction_lease(const Deadline&) {
  return unsupported<InteractionLease>("acquire_interaction_lease");
}
Result<PermissionReport> SystemOps::permission_report() {
  return unsupported<PermissionReport>("permission_report");
}
bool SystemOps::unknown_accessibility_means_unsupported() {
  return false;
}
Result<void> SystemOps::activate_renderer_accessibility(const ProcessIdentity&,
                                                        const InteractionLease&) {
  return unsupported("activate_renderer_accessibility");
}
Result<PermissionReport> SystemOps::request_permissions(const Deadline&) {
  return unsupported<PermissionReport>("request_permissions");
}
Result<PermissionGuideOutcome> SystemOps::start_permission_guide(const PermissionGuideArgs&) {
  return unsupported<PermissionGuideOutcome>("start_permission_guide");
}
Result<void> SystemOps::focus_window(const WindowInfo&, const Deadline&) {
  return unsupported("focus_window");
}
Result<LaunchResult> SystemOps::launch_app(const std::string&, const LaunchOptions&,
                                           const Deadline&) {
  return unsupported<LaunchResult>("launch_app");
}
Result<bool> SystemOps::process_owns_tcp_listener(const ProcessIdentity&, std::uint16_t,
                                                  const Deadline&) {
  return unsupported<bool>("process_owns_tcp_listener");
}
Result<ProcessState> SystemOps::process_state(const ProcessIdentity&, const Deadline&) {
  return unsupported<ProcessState>("process_state");
}
std::vector<SnapshotSurface> SystemOps::supported_surfaces() {
  return {SnapshotSurface::window};
}
Result<void> SystemOps::check_surface_support(SnapshotSurface surface) {
  const auto supported = supported_surfaces();
  for (const SnapshotSurface s : supported)
    if (s == surface) return {};
  json::Value names = json::Value::array();
  for (const SnapshotSurface s : supported) names.push_back(surface_as_str(s));
  return std::unexpected(
      AdapterError::not_supported("Snapshot surface '" + std::string(surface_as_str(surface)) + "'")
          .with_details(json::Value{{"requested_surface", surface_as_str(surface)},
                                    {"supported_surfaces", std::move(names)}}));
}
std::optional<WaitSubscription> SystemOps::subscribe_wait(const WaitRequest&) {
  return std::nullopt;
}
Result<NativeHandle> SystemOps::open_system_surface(const SurfaceRequest&, const Deadline&) {
  return unsupported<NativeHandle>("open_system_surface");
}
Result<PlatformSession> SystemOps::open_session(const SessionRequest&) {
  return unsupported<PlatformSession>("open_session");
}
Result<SignalBaseline> SystemOps::capture_signal_baseline(const ProcessIdentity&, const Deadline&) {
  return unsupported<SignalBaseline>("capture_signal_baseline");
}
Result<OperationReport> SystemOps::close_app(const OperationTarget&, bool, const Deadline&) {
  return unsupported<OperationReport>("close_app");
}
bool SystemOps::is_protected_process(std::string_view) {
  return false;
}
bool SystemOps::is_blocked_combo(const KeyCombo&) {
  return false;
}
Result<Screenshot> SystemOps::screenshot(const ScreenshotTarget&, const Deadline&) {
  return unsupported<Screenshot>("screenshot");
}
Result<CaptureFrame> SystemOps::screenshot_window_frame(const WindowInfo&, const Deadline&) {
  return unsupported<CaptureFrame>("screenshot_window_frame");
}
Result<std::vector<DisplayInfo>> SystemOps::list_displays(const Deadline&) {
  return unsupported<std::vector<DisplayInfo>>("list_displays");
}
Result<std::optional<WindowInfo>> SystemOps::focused_window(const Deadline&) {
  return unsupported<std::optional<WindowInfo>>("focused_window");
}
Result<ActionResult> SystemOps::press_key_for_app(const AppInfo&, const KeyCombo&,
                                                  const KeyPressOptions&, const Deadline&) {
  return unsupported<ActionResult>("press_key_for_app");
}
Result<ActionResult> SystemOps::press_key_for_window(const WindowInfo&, const KeyCombo&,
                                                     const KeyPressOptions&, const Deadline&) {
  return unsupported<ActionResult>("press_key_for_window");
}
Result<void> SystemOps::wait_for_menu(const ProcessIdentity&, bool, const Deadline&) {
  return unsupported("wait_for_menu");
}
Result<OperationReport> SystemOps::window_op(const WindowInfo&, const WindowOp&, const Deadline&) {
  return unsupported<OperationReport>("window_op");
}
Result<WindowInfo> SystemOps::resolve_window_strict(const WindowInfo&, const Deadline&) {
  return unsupported<WindowInfo>("resolve_window_strict");
}
Result<void> SystemOps::check_notification_support(const NotificationFilter&) {
  return unsupported("check_notification_support");
}
Result<std::vector<NotificationInfo>> SystemOps::list_notifications(const NotificationFilter&,
                                                                    const KeyPressOptions&,
                                                                    const InteractionLease*,
                                                                    std::uint64_t,
                                                                    const Deadline&) {
  return unsupported<std::vector<NotificationInfo>>("list_notifications");
}
Result<NotificationInfo> SystemOps::dismiss_notification(const NotificationTarget&,
                                                         const Deadline&) {
  return unsupported<NotificationInfo>("dismiss_notification");
}
Result<std::vector<NotificationInfo>> SystemOps::dismiss_all_notifications(
    const NotificationFilter&, const Deadline&) {
  return unsupported<std::vector<NotificationInfo>>("dismiss_all_notifications");
}
Result<ActionResult> SystemOps::notification_action(const NotificationTarget&, const std::string&,
                                                    const Deadline&) {
  return unsupported<ActionResult>("notification_action");
}

// ---- ActionOps ----

Result<ActionResult> ActionOps::execute_action(const NativeElement&, ActionRequest,
                                               const Deadline&) {
  return unsupported<ActionResult>("execute_action");
}
Result<void> ActionOps::scroll_into_view(const NativeElement&, const Deadline&) {
  return unsupported("scroll_into_view");
}
Result<std::optional<NativeHandle>> ActionOps::scroll_ref_into_view(const RefEntry&,
                                                                    const NativeElement&,
                                                                    const InteractionLease&) {
  return unsupported<std::optional<NativeHandle>>("scroll_ref_into_view");
}

}  // namespace drovik_core
