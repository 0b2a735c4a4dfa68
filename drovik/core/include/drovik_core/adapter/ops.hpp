// The four platform operation sets: everything the engine needs of an operating system.
//
//   ObservationOps  reading trees, elements, windows and applications   (22 operations)
//   InputOps        pointer, keyboard and clipboard input               (8)
//   SystemOps       permissions, processes, windows, screenshots,
//                   notifications, the agent cursor, the lease          (35)
//   ActionOps       element actions                                     (3)
//
// Platform derives from all four: one object per platform, made once when the application is
// composed. Conventions for every operation:
//   - an operation that talks to the platform takes the operation's Deadline as its last
//     argument (observe_tree: the request's own) and must not block beyond it; running out of
//     time is reported with the deadline's TIMEOUT error or an error of the same code. Where
//     the interaction lease is passed instead, the lease carries the deadline;
//   - failures are AdapterError values with the code and dispositions that describe them;
//   - an operation a platform does not offer answers AdapterError::not_supported with the
//     operation's name: that is each fallible operation's default here. The few answers that
//     cannot fail have the defaults the table of each set documents;
//   - elements are addressed by NativeElement, borrowed for the call; handles a platform
//     returns are owned by the caller and valid only for that platform.
// The engine enters a platform from one thread at a time (the computer tool's native
// thread); a platform need not be reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/actions/action.hpp"
#include "drovik_core/actions/action_result.hpp"
#include "drovik_core/adapter/hit_test.hpp"
#include "drovik_core/adapter/live_element.hpp"
#include "drovik_core/adapter/native_handle.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_core/snapshot/options.hpp"
#include "drovik_core/system/operation_report.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {

class InteractionLease;
struct CursorOverlayControl;

class ObservationOps {
 public:
  virtual ~ObservationOps() = default;

  // 1. The element has no meaningful screen geometry. Default: false.
  virtual bool is_nonspatial_target(const NativeElement& element);
  // 2. Reads the tree the request describes below the root.
  virtual Result<ObservedTree> observe_tree(const ObservationRoot& root,
                                            const ObservationRequest& request);
  // 3. The window inventory.
  virtual Result<std::vector<WindowInfo>> list_windows(const WindowQuery& query,
                                                       const Deadline& deadline);
  // 4. The complete application inventory.
  virtual Result<std::vector<AppInfo>> list_apps(const Deadline& deadline);
  // 5. The inventory with an identity token for every instance.
  virtual Result<AppInventory> list_apps_inventory(const Deadline& deadline);
  // 6. The inventory limited to the given applications.
  virtual Result<std::vector<AppInfo>> list_apps_scoped(const std::vector<std::string>& names,
                                                        const std::vector<ProcessId>& pids,
                                                        const Deadline& deadline);
  // 7. Scoped or complete inventory as the query asks.
  virtual Result<AppInventory> query_app_inventory(const AppInventoryQuery& query,
                                                   const Deadline& deadline);
  // 8. The snapshot request from the options, observed and projected (incomplete: the
  // projection's TIMEOUT). Default: exactly that, through observe_tree.
  virtual Result<AccessibilityNode> get_tree(const ObservationRoot& root,
                                             const SnapshotOptions& options,
                                             const Deadline& deadline);
  // 9. Re-finds a ref's element strictly.
  virtual Result<NativeHandle> resolve_element_strict(const RefEntry& entry,
                                                      const Deadline& deadline);
  // 10. The same for a skeleton anchor from which a query continues.
  virtual Result<NativeHandle> resolve_locator_anchor(const RefEntry& entry,
                                                      const Deadline& deadline);
  // 11. Windows, menus, sheets, popovers and alerts of one verified process instance.
  virtual Result<std::vector<SurfaceInfo>> list_surfaces(const ProcessIdentity& process,
                                                         const Deadline& deadline);
  // 12. The window of a system shell surface (task bar, tray).
  virtual Result<WindowInfo> resolve_shell_surface(SnapshotSurface surface,
                                                   const Deadline& deadline);
  // 13.-18. Live reads of one element.
  virtual Result<std::optional<std::string>> get_live_value(const NativeElement& element,
                                                            const Deadline& deadline);
  virtual Result<std::optional<TextSelection>> get_text_selection(const NativeElement& element,
                                                                  const Deadline& deadline);
  virtual Result<ElementState> get_live_state(const NativeElement& element,
                                              const Deadline& deadline);
  virtual Result<std::vector<std::string>> get_live_actions(const NativeElement& element,
                                                            const Deadline& deadline);
  virtual Result<LiveElement> get_live_element(const NativeElement& element,
                                               const Deadline& deadline);
  virtual Result<std::optional<Rect>> get_element_bounds(const NativeElement& element,
                                                         const Deadline& deadline);
  // 19. What the pointer is over.
  virtual Result<PointerObservation> observe_pointer(const NativeElement& element,
                                                     const Deadline& deadline);
  // 20. A reason to refuse the actionability check's pointer probe. Default: none.
  virtual std::optional<AdapterError> pointer_position_refusal(const NativeElement& element,
                                                               const Deadline& deadline);
  // 21. Which element receives a point.
  virtual Result<HitTestResult> hit_test(const NativeElement& element, Point point,
                                         const Deadline& deadline);
  // 22. Confirms the element that will receive pointer input.
  virtual Result<void> confirm_pointer_receiver(const PointerRequest& request);
};

class InputOps {
 public:
  virtual ~InputOps() = default;

  // 1. A reason to refuse physical pointer input. Default: none.
  virtual std::optional<AdapterError> physical_pointer_refusal(const PointerRequest& request);
  // 2. Keyboard input needs the target window activated first. Default: true.
  virtual bool keyboard_needs_window_activation();
  // 3.-8.
  virtual Result<OperationReport> mouse_event(const MouseEvent& event, const Deadline& deadline);
  virtual Result<void> key_event(const KeyCombo& key, bool down);
  virtual Result<OperationReport> drag(const DragRequest& drag, const Deadline& deadline);
  virtual Result<OperationReport> clear_clipboard(const Deadline& deadline);
  virtual Result<ClipboardContent> get_clipboard_content(ClipboardKind kind,
                                                         const Deadline& deadline);
  virtual Result<OperationReport> set_clipboard_content(const ClipboardContent& content,
                                                        const Deadline& deadline);
};

class SystemOps {
 public:
  virtual ~SystemOps() = default;

  // 1. One control to the agent-cursor overlay.
  virtual Result<void> update_cursor_overlay(const CursorOverlayControl& control);
  // 2. The overlay child's main loop.
  virtual Result<void> run_cursor_overlay_child();
  // 3. The cross-process interaction lease (an inherited one is adopted).
  virtual Result<InteractionLease> acquire_interaction_lease(const Deadline& deadline);
  // 4.
  virtual Result<PermissionReport> permission_report();
  // 5. An unreadable accessibility tree means "not supported". Default: false.
  virtual bool unknown_accessibility_means_unsupported();
  // 6. Switches on the accessibility tree of a browser-engine process instance.
  virtual Result<void> activate_renderer_accessibility(const ProcessIdentity& process,
                                                       const InteractionLease& lease);
  // 7.-8.
  virtual Result<PermissionReport> request_permissions(const Deadline& deadline);
  virtual Result<PermissionGuideOutcome> start_permission_guide(const PermissionGuideArgs& args);
  // 9. Activates the application, raises the window and verifies focus.
  virtual Result<void> focus_window(const WindowInfo& window, const Deadline& deadline);
  // 10.
  virtual Result<LaunchResult> launch_app(const std::string& name, const LaunchOptions& options,
                                          const Deadline& deadline);
  // 11.-12.
  virtual Result<bool> process_owns_tcp_listener(const ProcessIdentity& process, std::uint16_t port,
                                                 const Deadline& deadline);
  virtual Result<ProcessState> process_state(const ProcessIdentity& process,
                                             const Deadline& deadline);
  // 13. The surfaces this platform can snapshot. Default: the window alone.
  virtual std::vector<SnapshotSurface> supported_surfaces();
  // 14. Refuses an unsupported surface, with "requested_surface" and "supported_surfaces".
  // Default: decided on supported_surfaces().
  virtual Result<void> check_surface_support(SnapshotSurface surface);
  // 15. An event source for waits. Default: none (waits poll).
  virtual std::optional<WaitSubscription> subscribe_wait(const WaitRequest& request);
  // 16.-17.
  virtual Result<NativeHandle> open_system_surface(const SurfaceRequest& request,
                                                   const Deadline& deadline);
  virtual Result<PlatformSession> open_session(const SessionRequest& request);
  // 18.
  virtual Result<SignalBaseline> capture_signal_baseline(const ProcessIdentity& target,
                                                         const Deadline& deadline);
  // 19. Closes one exact application instance and waits for its exit.
  virtual Result<OperationReport> close_app(const OperationTarget& target, bool force,
                                            const Deadline& deadline);
  // 20.-21. Default: false.
  virtual bool is_protected_process(std::string_view name);
  virtual bool is_blocked_combo(const KeyCombo& combo);
  // 22.-25.
  virtual Result<Screenshot> screenshot(const ScreenshotTarget& target, const Deadline& deadline);
  virtual Result<CaptureFrame> screenshot_window_frame(const WindowInfo& window,
                                                       const Deadline& deadline);
  virtual Result<std::vector<DisplayInfo>> list_displays(const Deadline& deadline);
  virtual Result<std::optional<WindowInfo>> focused_window(const Deadline& deadline);
  // 26.-27.
  virtual Result<ActionResult> press_key_for_app(const AppInfo& app, const KeyCombo& key,
                                                 const KeyPressOptions& options,
                                                 const Deadline& deadline);
  virtual Result<ActionResult> press_key_for_window(const WindowInfo& window, const KeyCombo& key,
                                                    const KeyPressOptions& options,
                                                    const Deadline& deadline);
  // 28.
  virtual Result<void> wait_for_menu(const ProcessIdentity& process, bool open,
                                     const Deadline& deadline);
  // 29.-30.
  virtual Result<OperationReport> window_op(const WindowInfo& window, const WindowOp& op,
                                            const Deadline& deadline);
  virtual Result<WindowInfo> resolve_window_strict(const WindowInfo& window,
                                                   const Deadline& deadline);
  // 31.-35. Notifications.
  virtual Result<void> check_notification_support(const NotificationFilter& request);
  virtual Result<std::vector<NotificationInfo>> list_notifications(const NotificationFilter& filter,
                                                                   const KeyPressOptions& policy,
                                                                   const InteractionLease* lease,
                                                                   std::uint64_t limit,
                                                                   const Deadline& deadline);
  virtual Result<NotificationInfo> dismiss_notification(const NotificationTarget& target,
                                                        const Deadline& deadline);
  virtual Result<std::vector<NotificationInfo>> dismiss_all_notifications(
      const NotificationFilter& filter, const Deadline& deadline);
  virtual Result<ActionResult> notification_action(const NotificationTarget& target,
                                                   const std::string& action,
                                                   const Deadline& deadline);
};

class ActionOps {
 public:
  virtual ~ActionOps() = default;

  // 1. Performs one element action with its steps and delivery disposition.
  virtual Result<ActionResult> execute_action(const NativeElement& element, ActionRequest request,
                                              const Deadline& deadline);
  // 2. Scrolls the element into its visible area.
  virtual Result<void> scroll_into_view(const NativeElement& element, const Deadline& deadline);
  // 3. The same for a ref's element, under the lease; a new handle when the element had to
  // be found again.
  virtual Result<std::optional<NativeHandle>> scroll_ref_into_view(const RefEntry& entry,
                                                                   const NativeElement& element,
                                                                   const InteractionLease& lease);
};

// One platform: the four operation sets on one object.
class Platform : public ObservationOps, public InputOps, public SystemOps, public ActionOps {
 public:
  ~Platform() override = default;
};

}  // namespace drovik_core
