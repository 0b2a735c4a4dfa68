// The Linux platform behind the engine's four traits (every interface of drovik_core::Platform,
// on one object that converts to it): the accessibility tree over AT-SPI (atspi/), windows and
// displays over X11 (x11/), processes over /proc (system/). It connects to the accessibility bus
// and the X display on first use, under the first operation's deadline, and is used from one thread
// at a time (the computer tool's native thread), which also holds the retained-ref session
// (atspi/retained.hpp).
//
// What it serves: observation (tree, windows, applications, strict resolution, surfaces,
// live reads, hit tests), input (XTEST pointer, keys and drags; the clipboard through its
// helper), element actions (actions/perform.hpp), and the system services: permissions and
// the permission guide, process state, the owner of a loopback TCP listener, launch and exact
// close, focus and window operations,
// key delivery to an application, screenshots and displays, the signal baseline, the agent
// cursor, the lease, and other programs' notifications where the session's notification
// server shows them as accessible windows (notifications/notifications.hpp). What Linux
// cannot match answers PLATFORM_NOT_SUPPORTED: switching one running process's web
// accessibility on (`activate_renderer_accessibility`), a global menu bar and the other
// shell surfaces (`resolve_shell_surface`), a notification server that is not on the
// accessibility bus ("notifications of other programs") and a listing of notifications by
// application ("notification application filter"). A standalone key press or release
// (key_event) is refused as the engine's stateless mode asks (ACTION_NOT_SUPPORTED).
#pragma once

#include <memory>
#include <utility>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_macos/input/x_input.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos {

class LinuxPlatform final : public drovik_core::PlatformObject {
 public:
  // `lease` is where the interaction lease lives (LeaseLocation::for_user, chosen where the
  // program is composed).
  explicit LinuxPlatform(drovik_core::LeaseLocation lease);
  ~LinuxPlatform() override;

  // The live connections, opened on first use (the bus and the display are independent: one
  // may be missing while the other works).
  drovik_core::Result<Desktop> desktop(const drovik_core::Deadline& deadline);
  // The synthetic input (XTEST), opened on first use.
  drovik_core::Result<input::XInput*> input();

 private:
  // The engine's operations: reached through drovik_core::Platform and its interfaces, never
  // on this class itself.
  // ---- the observation set ----
  bool is_nonspatial_target(const drovik_core::NativeElement& element) override;
  drovik_core::Result<drovik_core::ObservedTree> observe_tree(
      const drovik_core::ObservationRoot& root,
      const drovik_core::ObservationRequest& request) override;
  drovik_core::Result<std::vector<drovik_core::WindowInfo>> list_windows(
      const drovik_core::WindowQuery& query, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<drovik_core::AppInfo>> list_apps(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::AppInventory> list_apps_inventory(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<drovik_core::AppInfo>> list_apps_scoped(
      const std::vector<std::string>& names, const std::vector<drovik_core::ProcessId>& pids,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::NativeHandle> resolve_element_strict(
      const drovik_core::RefEntry& entry, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::NativeHandle> resolve_locator_anchor(
      const drovik_core::RefEntry& entry, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<drovik_core::SurfaceInfo>> list_surfaces(
      const drovik_core::ProcessIdentity& process, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::WindowInfo> resolve_shell_surface(
      drovik_core::SnapshotSurface surface, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::optional<std::string>> get_live_value(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::optional<drovik_core::TextSelection>> get_text_selection(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::ElementState> get_live_state(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<std::string>> get_live_actions(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::LiveElement> get_live_element(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::optional<drovik_core::Rect>> get_element_bounds(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  std::optional<drovik_core::AdapterError> pointer_position_refusal(
      const drovik_core::NativeElement& element, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::HitTestResult> hit_test(
      const drovik_core::NativeElement& element, drovik_core::Point point,
      const drovik_core::Deadline& deadline) override;

  // ---- the input set ----
  bool keyboard_needs_window_activation() override;
  drovik_core::Result<drovik_core::OperationReport> mouse_event(
      const drovik_core::MouseEvent& event, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<void> key_event(const drovik_core::KeyCombo& key, bool down) override;
  drovik_core::Result<drovik_core::OperationReport> drag(
      const drovik_core::DragRequest& drag, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::OperationReport> clear_clipboard(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::optional<drovik_core::ClipboardContent>> get_clipboard_content(
      drovik_core::ClipboardKind kind, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::OperationReport> set_clipboard_content(
      const drovik_core::ClipboardContent& content, const drovik_core::Deadline& deadline) override;

  // ---- the system set ----
  drovik_core::Result<void> update_cursor_overlay(
      const drovik_core::CursorOverlayControl& control) override;
  drovik_core::Result<drovik_core::InteractionLease> acquire_interaction_lease(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::PermissionReport> permission_report() override;
  // The report under `deadline`: TIMEOUT before any check once it has passed, and when it
  // passed during the checks (the report is dropped).
  drovik_core::Result<drovik_core::PermissionReport> report_until(
      const drovik_core::Deadline& deadline);
  drovik_core::Result<void> activate_renderer_accessibility(
      const drovik_core::ProcessIdentity& process,
      const drovik_core::InteractionLease& lease) override;
  drovik_core::Result<drovik_core::PermissionReport> request_permissions(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::PermissionGuideOutcome> start_permission_guide(
      const drovik_core::PermissionGuideArgs& args) override;
  drovik_core::Result<void> focus_window(const drovik_core::WindowInfo& window,
                                         const drovik_core::Deadline& deadline) override;
  // system/tcp_listener.hpp; no desktop connection is needed.
  drovik_core::Result<bool> process_owns_tcp_listener(
      const drovik_core::ProcessIdentity& process, std::uint16_t port,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::ProcessState> process_state(
      const drovik_core::ProcessIdentity& process, const drovik_core::Deadline& deadline) override;
  std::vector<drovik_core::SnapshotSurface> supported_surfaces() override;
  drovik_core::Result<drovik_core::SignalBaseline> capture_signal_baseline(
      const drovik_core::SignalTarget& target, const drovik_core::Deadline& deadline) override;
  // The X session's safety tables (system/session_safety.hpp).
  bool is_protected_process(std::string_view name) override;
  bool is_blocked_combo(const drovik_core::KeyCombo& combo) override;
  drovik_core::Result<drovik_core::Screenshot> screenshot(
      const drovik_core::ScreenshotTarget& target, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::CaptureFrame> screenshot_window_frame(
      const drovik_core::WindowInfo& window, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<drovik_core::DisplayInfo>> list_displays(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::optional<drovik_core::WindowInfo>> focused_window(
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<void> wait_for_menu(const drovik_core::ProcessIdentity& process, bool open,
                                          const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::WindowInfo> resolve_window_strict(
      const drovik_core::WindowInfo& window, const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<drovik_core::NotificationInfo>> list_notifications(
      const drovik_core::NotificationFilter& filter, const drovik_core::KeyPressOptions& policy,
      const drovik_core::InteractionLease* lease, std::uint64_t limit,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::NotificationInfo> dismiss_notification(
      const drovik_core::NotificationTarget& target,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::vector<drovik_core::NotificationInfo>> dismiss_all_notifications(
      const drovik_core::NotificationFilter& filter, const drovik_core::KeyPressOptions& policy,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::ActionResult> notification_action(
      const drovik_core::NotificationTarget& target, const std::string& action,
      const drovik_core::Deadline& deadline) override;

  // ---- the action set ----
  drovik_core::Result<drovik_core::ActionResult> execute_action(
      const drovik_core::NativeElement& element, drovik_core::ActionRequest request,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<void> scroll_into_view(const drovik_core::NativeElement& element,
                                             const drovik_core::Deadline& deadline) override;
  drovik_core::Result<std::optional<drovik_core::NativeHandle>> scroll_ref_into_view(
      const drovik_core::RefEntry& entry, const drovik_core::NativeElement& element,
      const drovik_core::InteractionLease& lease) override;

  drovik_core::Result<bool> close_exact_app(const drovik_core::AppInfo& app, bool force,
                                            const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::LaunchResult> launch_exact_app(
      const std::string& name, const drovik_core::LaunchOptions& options,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::OperationReport> apply_window_op(
      const drovik_core::WindowInfo& window, const drovik_core::WindowOp& op,
      const drovik_core::Deadline& deadline) override;
  drovik_core::Result<drovik_core::ActionResult> deliver_key_for_app(
      const drovik_core::AppInfo& app, const drovik_core::KeyCombo& key,
      const drovik_core::KeyPressOptions& options, const drovik_core::Deadline& deadline) override;

  // Runs `read` with the desktop and the element's object (STALE_REF when the handle is not
  // an accessible object of this platform).
  template <class Read>
  auto with_element(const drovik_core::NativeElement& element,
                    const drovik_core::Deadline& deadline, Read read)
      -> decltype(read(std::declval<Desktop&>(), std::declval<const atspi::ObjectRef&>()));
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace drovik_macos
