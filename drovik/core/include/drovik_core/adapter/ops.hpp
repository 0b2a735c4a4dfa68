// The four platform operation sets: everything the engine needs of an operating system.
//
//   observation  reading trees, elements, windows and applications:
//                TreeOps (trees and strict resolution), InventoryOps (applications,
//                windows, surfaces), LiveReadOps (live reads of one element, hit tests)
//   input        InputOps: pointer, keyboard and clipboard input
//   system       AccessOps (permissions, the lease, the agent cursor), ProcessOps
//                (launch, state, close), KeyOps (keys for an application), WindowOps
//                (focus, window operations, surfaces), CaptureOps (screenshots, displays),
//                NotificationOps
//   action       ActionOps: element actions
//
// Each set is made of small pure interfaces by concern, so a part of the engine can name only
// what it uses; the numbers in the comments are the rows of the set in the operation table.
// The engine takes its platform as `Platform`: one reference to each of the eleven
// interfaces, made once when the application is composed (or per job, by a platform that
// wraps another one interface at a time). A platform served by one object derives from
// `PlatformObject`, which hands itself over as every interface.
// Every operation is a row of the operation table (adapter/operations.hpp):
//   - an operation a platform serves is pure virtual: every platform states its answer, and
//     one that cannot serve it answers not_offered with the operation's name;
//   - a few are composed here from other operations, or check an engine rule before the
//     platform is asked: close_app never closes a protected process and press_key_for_app
//     never sends a blocked combination (safety/), whatever the platform does;
//   - the few operations a platform may leave out have a body answering as a platform that
//     does not offer them (not_offered with the operation's name, or the neutral answer of
//     an operation that cannot fail: no refusal, no subscription, false); a platform that
//     offers one overrides it.
// Conventions for every operation:
//   - an operation that talks to the platform takes the operation's Deadline as its last
//     argument (observe_tree: the request's own) and must not block beyond it; running out of
//     time is reported with the deadline's TIMEOUT error or an error of the same code. Where
//     the interaction lease is passed instead, the lease carries the deadline;
//   - failures are AdapterError values with the code and dispositions that describe them;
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
#include "drovik_core/actions/operation_report.hpp"
#include "drovik_core/adapter/hit_test.hpp"
#include "drovik_core/adapter/live_element.hpp"
#include "drovik_core/adapter/native_handle.hpp"
#include "drovik_core/adapter/operations.hpp"
#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/locator/observation.hpp"
#include "drovik_core/locator/observed_tree.hpp"
#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_core/snapshot/options.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {

class InteractionLease;
struct CursorOverlayControl;

// Trees and the strict resolution of refs.
class TreeOps {
 public:
  virtual ~TreeOps() = default;

  // 1. The element has no meaningful screen geometry.
  virtual bool is_nonspatial_target(const NativeElement& element) = 0;
  // 2. Reads the tree the request describes below the root.
  virtual Result<ObservedTree> observe_tree(const ObservationRoot& root,
                                            const ObservationRequest& request) = 0;
  // 8. Composed: the snapshot request from the options, observed and projected (incomplete:
  // the projection's TIMEOUT).
  Result<AccessibilityNode> get_tree(const ObservationRoot& root, const SnapshotOptions& options,
                                     const Deadline& deadline);
  // 9. Re-finds a ref's element strictly.
  virtual Result<NativeHandle> resolve_element_strict(const RefEntry& entry,
                                                      const Deadline& deadline) = 0;
  // 10. The same for a skeleton anchor from which a query continues.
  virtual Result<NativeHandle> resolve_locator_anchor(const RefEntry& entry,
                                                      const Deadline& deadline) = 0;
};

// Applications, windows and surfaces.
class InventoryOps {
 public:
  virtual ~InventoryOps() = default;

  // 3. The window inventory.
  virtual Result<std::vector<WindowInfo>> list_windows(const WindowQuery& query,
                                                       const Deadline& deadline) = 0;
  // 4. The complete application inventory.
  virtual Result<std::vector<AppInfo>> list_apps(const Deadline& deadline) = 0;
  // 5. The inventory with an identity token for every instance.
  virtual Result<AppInventory> list_apps_inventory(const Deadline& deadline) = 0;
  // 6. The inventory limited to the given applications (PLATFORM_NOT_SUPPORTED where the
  // platform cannot scope it).
  virtual Result<std::vector<AppInfo>> list_apps_scoped(const std::vector<std::string>& names,
                                                        const std::vector<ProcessId>& pids,
                                                        const Deadline& deadline) = 0;
  // 7. Composed: all applications (list_apps_inventory); by name, the complete inventory's
  // matches merged with the scoped listing's new pids (a scoped listing the platform does
  // not support leaves the matches alone); an exact name, the scoped listing.
  Result<AppInventory> query_app_inventory(const AppInventoryQuery& query,
                                           const Deadline& deadline);
  // 11. Windows, menus, sheets, popovers and alerts of one verified process instance.
  virtual Result<std::vector<SurfaceInfo>> list_surfaces(const ProcessIdentity& process,
                                                         const Deadline& deadline) = 0;
  // 12. The window of a system shell surface (task bar, tray).
  virtual Result<WindowInfo> resolve_shell_surface(SnapshotSurface surface,
                                                   const Deadline& deadline) = 0;
};

// Live reads of one element and the pointer probes.
class LiveReadOps {
 public:
  virtual ~LiveReadOps() = default;

  // 13.-18. Live reads of one element.
  virtual Result<std::optional<std::string>> get_live_value(const NativeElement& element,
                                                            const Deadline& deadline) = 0;
  virtual Result<std::optional<TextSelection>> get_text_selection(const NativeElement& element,
                                                                  const Deadline& deadline) = 0;
  virtual Result<ElementState> get_live_state(const NativeElement& element,
                                              const Deadline& deadline) = 0;
  virtual Result<std::vector<std::string>> get_live_actions(const NativeElement& element,
                                                            const Deadline& deadline) = 0;
  virtual Result<LiveElement> get_live_element(const NativeElement& element,
                                               const Deadline& deadline) = 0;
  virtual Result<std::optional<Rect>> get_element_bounds(const NativeElement& element,
                                                         const Deadline& deadline) = 0;
  // 19. Composed: the element's bounds with its live states (none where the platform cannot
  // read them).
  Result<PointerObservation> observe_pointer(const NativeElement& element,
                                             const Deadline& deadline);
  // 20. A reason to refuse the actionability check's pointer probe, or none.
  virtual std::optional<AdapterError> pointer_position_refusal(const NativeElement& element,
                                                               const Deadline& deadline) = 0;
  // 21. Which element receives a point.
  virtual Result<HitTestResult> hit_test(const NativeElement& element, Point point,
                                         const Deadline& deadline) = 0;
  // 22. Confirms the element that will receive pointer input. Not offered by default.
  virtual Result<void> confirm_pointer_receiver(const PointerRequest& request);
};

class InputOps {
 public:
  virtual ~InputOps() = default;

  // 1. A reason to refuse physical pointer input, or none (the default: no refusal).
  virtual std::optional<AdapterError> physical_pointer_refusal(const PointerRequest& request);
  // 2. Keyboard input needs the target window activated first.
  virtual bool keyboard_needs_window_activation() = 0;
  // 3. One pointer event (move, button, click, wheel), reported.
  virtual Result<OperationReport> mouse_event(const MouseEvent& event,
                                              const Deadline& deadline) = 0;
  // 4. A standalone key-down or key-up.
  virtual Result<void> key_event(const KeyCombo& key, bool down) = 0;
  // 5.-8.
  virtual Result<OperationReport> drag(const DragRequest& drag, const Deadline& deadline) = 0;
  virtual Result<OperationReport> clear_clipboard(const Deadline& deadline) = 0;
  // The clipboard's content, none when it holds nothing.
  virtual Result<std::optional<ClipboardContent>> get_clipboard_content(
      ClipboardKind kind, const Deadline& deadline) = 0;
  virtual Result<OperationReport> set_clipboard_content(const ClipboardContent& content,
                                                        const Deadline& deadline) = 0;
};

// Permissions, the interaction lease and the agent cursor.
class AccessOps {
 public:
  virtual ~AccessOps() = default;

  // 1. One control to the agent-cursor overlay.
  virtual Result<void> update_cursor_overlay(const CursorOverlayControl& control) = 0;
  // 2. Runs the overlay child's main loop in a helper process. Not offered by default (the
  // overlay child is a program of its own).
  virtual Result<void> run_cursor_overlay_child();
  // 3. The cross-process interaction lease (an inherited one is adopted).
  virtual Result<InteractionLease> acquire_interaction_lease(const Deadline& deadline) = 0;
  // 4.
  virtual Result<PermissionReport> permission_report() = 0;
  // 5. Whether an unreadable accessibility tree means "not supported" (default false: it is
  // an error of its own).
  virtual bool unknown_accessibility_means_unsupported();
  // 6. Switches on the accessibility tree of a browser-engine process instance.
  virtual Result<void> activate_renderer_accessibility(const ProcessIdentity& process,
                                                       const InteractionLease& lease) = 0;
  // 7.-8.
  virtual Result<PermissionReport> request_permissions(const Deadline& deadline) = 0;
  virtual Result<PermissionGuideOutcome> start_permission_guide(
      const PermissionGuideArgs& args) = 0;
};

// Processes: launch, state, close, with the rule that some are never closed.
class ProcessOps {
 public:
  virtual ~ProcessOps() = default;

  // 10. Launches an application, or attaches to its one running instance. The engine's
  // checks first (checks::launch_request: the identifier, the argument and environment
  // limits, the budget): a refused request reaches no platform; the platform launches under
  // the budget's deadline (the options' timeout_ms applied).
  Result<LaunchResult> launch_app(const std::string& name, const LaunchOptions& options,
                                  const Deadline& deadline);
  // 11. Whether the exact process instance owns a listening TCP socket on 127.0.0.1 at the
  // port; false once the instance no longer runs.
  virtual Result<bool> process_owns_tcp_listener(const ProcessIdentity& process, std::uint16_t port,
                                                 const Deadline& deadline) = 0;
  // 12.
  virtual Result<ProcessState> process_state(const ProcessIdentity& process,
                                             const Deadline& deadline) = 0;
  // 18.
  virtual Result<SignalBaseline> capture_signal_baseline(const SignalTarget& target,
                                                         const Deadline& deadline) = 0;
  // 19. Closes one exact application instance and waits for its exit. The engine's rule
  // first: a protected process (is_protected_process, by name or bundle id) is refused and
  // the platform is not asked; the outcome is always a close report
  // (OperationReport::from_close_dispatch).
  Result<OperationReport> close_app(const AppInfo& app, bool force, const Deadline& deadline);
  // 20. The platform's safety table (safety/): processes never closed.
  virtual bool is_protected_process(std::string_view name) = 0;
  // The engine's refusal from that table: INVALID_ARGS for a protected name or bundle id
  // (safety::protected_process_error).
  Result<void> refuse_protected_app(const AppInfo& app);

 protected:
  // A platform that wraps another (the computer tool's guarded platform) reaches the wrapped
  // platform's close through this, its own close_app having checked the rule.
  static Result<bool> forward_close(ProcessOps& inner, const AppInfo& app, bool force,
                                    const Deadline& deadline) {
    return inner.close_exact_app(app, force, deadline);
  }
  // The same for the launch, its own launch_app having checked the request.
  static Result<LaunchResult> forward_launch(ProcessOps& inner, const std::string& name,
                                             const LaunchOptions& options,
                                             const Deadline& deadline) {
    return inner.launch_exact_app(name, options, deadline);
  }

 private:
  // launch_app's platform half, given a checked request and its budget.
  virtual Result<LaunchResult> launch_exact_app(const std::string& name,
                                                const LaunchOptions& options,
                                                const Deadline& deadline) = 0;
  // close_app's platform half: true once the exact instance exited after the request, false
  // when it was found gone.
  virtual Result<bool> close_exact_app(const AppInfo& app, bool force,
                                       const Deadline& deadline) = 0;
};

// Key combinations for an application, with the rule that some are never sent.
class KeyOps {
 public:
  virtual ~KeyOps() = default;

  // 21. The platform's safety table (safety/): key combinations never sent.
  virtual bool is_blocked_combo(const KeyCombo& combo) = 0;
  // The engine's refusal from that table: POLICY_DENIED for a blocked combination
  // (safety::blocked_combo_error).
  Result<void> refuse_blocked_combo(const KeyCombo& combo);
  // 26. Presses a key combination for a verified application. The engine's rule first: a
  // blocked combination (is_blocked_combo) is refused and nothing is sent.
  Result<ActionResult> press_key_for_app(const AppInfo& app, const KeyCombo& key,
                                         const KeyPressOptions& options, const Deadline& deadline);

 protected:
  // A platform that wraps another reaches the wrapped platform's key delivery through this,
  // its own press_key_for_app having checked the rule.
  static Result<ActionResult> forward_key(KeyOps& inner, const AppInfo& app, const KeyCombo& key,
                                          const KeyPressOptions& options,
                                          const Deadline& deadline) {
    return inner.deliver_key_for_app(app, key, options, deadline);
  }

 private:
  // press_key_for_app's platform half.
  virtual Result<ActionResult> deliver_key_for_app(const AppInfo& app, const KeyCombo& key,
                                                   const KeyPressOptions& options,
                                                   const Deadline& deadline) = 0;
};

// Windows: focus, the focused window, window operations, menus and snapshot surfaces.
class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // 9. Activates the application, raises the window and verifies focus.
  virtual Result<void> focus_window(const WindowInfo& window, const Deadline& deadline) = 0;
  // 13. The surfaces this platform can snapshot.
  virtual std::vector<SnapshotSurface> supported_surfaces() = 0;
  // 14. Composed: refuses an unsupported surface, with "requested_surface" and
  // "supported_surfaces".
  Result<void> check_surface_support(SnapshotSurface surface);
  // 15. An event source for a wait, or none (the default: waits poll).
  virtual std::optional<WaitSubscription> subscribe_wait(const WaitRequest& request);
  // 16.-17. Not offered by default.
  virtual Result<NativeHandle> open_system_surface(const SystemSurfaceRequest& request,
                                                   const Deadline& deadline);
  virtual Result<PlatformSession> open_session(const SessionRequest& request);
  // 25.
  virtual Result<std::optional<WindowInfo>> focused_window(const Deadline& deadline) = 0;
  // 28.
  virtual Result<void> wait_for_menu(const ProcessIdentity& process, bool open,
                                     const Deadline& deadline) = 0;
  // 29. A window operation, reported. The engine's check first (checks::window_op): a
  // position or size outside the engine's range is refused and the platform is not asked.
  Result<OperationReport> window_op(const WindowInfo& window, const WindowOp& op,
                                    const Deadline& deadline);
  // 30.
  virtual Result<WindowInfo> resolve_window_strict(const WindowInfo& window,
                                                   const Deadline& deadline) = 0;

 protected:
  // A platform that wraps another reaches the wrapped platform's window operation through
  // this, its own window_op having checked the request.
  static Result<OperationReport> forward_window_op(WindowOps& inner, const WindowInfo& window,
                                                   const WindowOp& op, const Deadline& deadline) {
    return inner.apply_window_op(window, op, deadline);
  }

 private:
  // window_op's platform half.
  virtual Result<OperationReport> apply_window_op(const WindowInfo& window, const WindowOp& op,
                                                  const Deadline& deadline) = 0;
};

// Screenshots and displays.
class CaptureOps {
 public:
  virtual ~CaptureOps() = default;

  // 22.-24.
  virtual Result<Screenshot> screenshot(const ScreenshotTarget& target,
                                        const Deadline& deadline) = 0;
  virtual Result<CaptureFrame> screenshot_window_frame(const WindowInfo& window,
                                                       const Deadline& deadline) = 0;
  virtual Result<std::vector<DisplayInfo>> list_displays(const Deadline& deadline) = 0;
};

// Other programs' notifications.
class NotificationOps {
 public:
  virtual ~NotificationOps() = default;

  // 31. Whether notifications can be handled as asked. Not offered by default.
  virtual Result<void> check_notification_support(const NotificationSupportRequest& request);
  // 32.-35.
  virtual Result<std::vector<NotificationInfo>> list_notifications(const NotificationFilter& filter,
                                                                   const KeyPressOptions& policy,
                                                                   const InteractionLease* lease,
                                                                   std::uint64_t limit,
                                                                   const Deadline& deadline) = 0;
  virtual Result<NotificationInfo> dismiss_notification(const NotificationTarget& target,
                                                        const Deadline& deadline) = 0;
  virtual Result<std::vector<NotificationInfo>> dismiss_all_notifications(
      const NotificationFilter& filter, const KeyPressOptions& policy,
      const Deadline& deadline) = 0;
  virtual Result<ActionResult> notification_action(const NotificationTarget& target,
                                                   const std::string& action,
                                                   const Deadline& deadline) = 0;
};

class ActionOps {
 public:
  virtual ~ActionOps() = default;

  // 1. Performs one element action with its steps and delivery disposition (a handle without
  // a platform element: a global action).
  virtual Result<ActionResult> execute_action(const NativeElement& element, ActionRequest request,
                                              const Deadline& deadline) = 0;
  // 2. Scrolls the element into its visible area.
  virtual Result<void> scroll_into_view(const NativeElement& element, const Deadline& deadline) = 0;
  // 3. The same for a ref's element, under the lease; a new handle when the element had to
  // be found again.
  virtual Result<std::optional<NativeHandle>> scroll_ref_into_view(
      const RefEntry& entry, const NativeElement& element, const InteractionLease& lease) = 0;
};

// The engine's platform: one reference to each interface, borrowed for as long as the engine
// runs on it. The interfaces may be parts of one object (PlatformObject) or separate objects
// (a platform that wraps another one interface at a time). Copying it copies the references.
struct Platform {
  TreeOps& tree;
  InventoryOps& inventory;
  LiveReadOps& live;
  InputOps& input;
  AccessOps& access;
  ProcessOps& processes;
  KeyOps& keys;
  WindowOps& windows;
  CaptureOps& capture;
  NotificationOps& notifications;
  ActionOps& actions;
};

// The one operation composed across interfaces, system row 27: the named window must be the
// focused one (id, pid and instance token), then press_key_for_app; otherwise STALE_REF and
// nothing is sent.
Result<ActionResult> press_key_for_window(const Platform& platform, const WindowInfo& window,
                                          const KeyCombo& key, const KeyPressOptions& options,
                                          const Deadline& deadline);

// A platform served by one object (the Linux platform, the fake desktop): every interface on
// it, handed to the engine as itself, so it converts to Platform wherever one is taken.
class PlatformObject : public TreeOps,
                       public InventoryOps,
                       public LiveReadOps,
                       public InputOps,
                       public AccessOps,
                       public ProcessOps,
                       public KeyOps,
                       public WindowOps,
                       public CaptureOps,
                       public NotificationOps,
                       public ActionOps {
 public:
  ~PlatformObject() override = default;

  operator Platform() {
    return {*this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this};
  }
};

}  // namespace drovik_core
