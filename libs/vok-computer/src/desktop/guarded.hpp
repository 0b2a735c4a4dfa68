// The engine's platform as the worker hands it over for one job: one guard per interface of the
// Linux platform, each with the job's `Authority` checked again right before every operation
// that changes anything on the desktop (input, clipboard, windows, apps, keys, notifications,
// permissions, the cursor overlay, system surfaces, element actions), so a take-back in the
// middle of an engine chain stops it before its next native change. Reads, inventories, hit
// tests, pictures, waits and the interaction lease go through unchecked; a few operations are
// answered here. A
// refused operation answers POLICY_DENIED "Computer authorization expired before native
// dispatch", delivery NotDelivered, and the platform is not called.
//
// Every interface has its guard, also those with nothing to check (trees, captures): an
// operation added to an interface then does not compile until its guard says whether it
// changes the desktop. The operations a platform may leave out have bodies in the engine,
// so each guard states them itself: the five answered here (the pointer receiver confirmed,
// no physical-pointer refusal, an unreadable tree not "not supported", no wait subscription,
// notifications supported), the overlay child's main loop forwarded unchecked (it runs in the
// overlay's own helper process; the controls sent to it are what is checked), and the two the
// computer tool never offers, a system surface and a session, answered "<name> is not
// supported on this platform" (a system surface once the authority is checked, a session
// without a check). `Guarded` holds the guards of one job and hands them to the engine as
// its `drovik_core::Platform`; it borrows the wrapped platform's interfaces and the authority
// for its whole life, and is used on the worker's thread only.
//
// The engine composes five operations from its own rule and a platform primitive (closing and
// launching an app, a window operation, a key for an app or for a window). Reached through
// `platform()` they run the engine's rule first and meet the guard only at the primitive, so a
// lost authority could answer the rule's error (or, for a window's key, read the focus first).
// `Guarded` offers them checked first: the refusal, and nothing else is looked at or asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/adapter/ops.hpp"
#include "vok_computer/desktop/reduzuv.hpp"

namespace vok_computer::desktop::guard {

namespace dc = drovik_core;

// The refusal of every guard when the job's authority no longer holds.
dc::Result<void> held(const Authority& authority);

// What every guard keeps: the wrapped interface and the job's authority.
template <class Ops>
class Guard : public Ops {
 public:
  Guard(Ops& inner, const Authority& authority) : inner_(inner), authority_(authority) {}

 protected:
  dc::Result<void> held() const { return guard::held(authority_); }

  Ops& inner_;
  const Authority& authority_;
};

// Trees and strict resolution: reads only.
class TreeGuard final : public Guard<dc::TreeOps> {
 public:
  using Guard::Guard;

  bool is_nonspatial_target(const dc::NativeElement&) override { return false; }
  dc::Result<dc::ObservedTree> observe_tree(const dc::ObservationRoot& root,
                                            const dc::ObservationRequest& request) override {
    return inner_.observe_tree(root, request);
  }
  dc::Result<dc::NativeHandle> resolve_element_strict(const dc::RefEntry& entry,
                                                      const dc::Deadline& d) override {
    return inner_.resolve_element_strict(entry, d);
  }
  dc::Result<dc::NativeHandle> resolve_locator_anchor(const dc::RefEntry& entry,
                                                      const dc::Deadline& d) override {
    return inner_.resolve_locator_anchor(entry, d);
  }
};

// Applications, windows and surfaces: reads only; no shell surfaces.
class InventoryGuard final : public Guard<dc::InventoryOps> {
 public:
  using Guard::Guard;

  dc::Result<std::vector<dc::WindowInfo>> list_windows(const dc::WindowQuery& query,
                                                       const dc::Deadline& d) override {
    return inner_.list_windows(query, d);
  }
  dc::Result<std::vector<dc::AppInfo>> list_apps(const dc::Deadline& d) override {
    return inner_.list_apps(d);
  }
  dc::Result<dc::AppInventory> list_apps_inventory(const dc::Deadline& d) override {
    return inner_.list_apps_inventory(d);
  }
  dc::Result<std::vector<dc::AppInfo>> list_apps_scoped(const std::vector<std::string>& names,
                                                        const std::vector<dc::ProcessId>& pids,
                                                        const dc::Deadline& d) override {
    return inner_.list_apps_scoped(names, pids, d);
  }
  dc::Result<std::vector<dc::SurfaceInfo>> list_surfaces(const dc::ProcessIdentity& process,
                                                         const dc::Deadline& d) override {
    return inner_.list_surfaces(process, d);
  }
  dc::Result<dc::WindowInfo> resolve_shell_surface(dc::SnapshotSurface,
                                                   const dc::Deadline&) override {
    return std::unexpected(dc::errors::not_supported("resolve_shell_surface"));
  }
};

// Live reads of one element and hit tests: reads only; the pointer probe is never refused.
class LiveReadGuard final : public Guard<dc::LiveReadOps> {
 public:
  using Guard::Guard;

  dc::Result<std::optional<std::string>> get_live_value(const dc::NativeElement& e,
                                                        const dc::Deadline& d) override {
    return inner_.get_live_value(e, d);
  }
  dc::Result<std::optional<dc::TextSelection>> get_text_selection(const dc::NativeElement& e,
                                                                  const dc::Deadline& d) override {
    return inner_.get_text_selection(e, d);
  }
  dc::Result<dc::ElementState> get_live_state(const dc::NativeElement& e,
                                              const dc::Deadline& d) override {
    return inner_.get_live_state(e, d);
  }
  dc::Result<std::vector<std::string>> get_live_actions(const dc::NativeElement& e,
                                                        const dc::Deadline& d) override {
    return inner_.get_live_actions(e, d);
  }
  dc::Result<dc::LiveElement> get_live_element(const dc::NativeElement& e,
                                               const dc::Deadline& d) override {
    return inner_.get_live_element(e, d);
  }
  dc::Result<std::optional<dc::Rect>> get_element_bounds(const dc::NativeElement& e,
                                                         const dc::Deadline& d) override {
    return inner_.get_element_bounds(e, d);
  }
  std::optional<dc::AdapterError> pointer_position_refusal(const dc::NativeElement&,
                                                           const dc::Deadline&) override {
    return std::nullopt;
  }
  dc::Result<dc::HitTestResult> hit_test(const dc::NativeElement& e, dc::Point point,
                                         const dc::Deadline& d) override {
    return inner_.hit_test(e, point, d);
  }
  // The actionability checks confirm the receiver by hit test.
  dc::Result<void> confirm_pointer_receiver(const dc::PointerRequest&) override { return {}; }
};

// Pointer, keyboard and clipboard: every operation checked, the clipboard's reading too.
class InputGuard final : public Guard<dc::InputOps> {
 public:
  using Guard::Guard;

  // The interaction policy decides physical input.
  std::optional<dc::AdapterError> physical_pointer_refusal(const dc::PointerRequest&) override {
    return std::nullopt;
  }
  bool keyboard_needs_window_activation() override { return true; }
  dc::Result<dc::OperationReport> mouse_event(const dc::MouseEvent& event,
                                              const dc::Deadline& d) override;
  dc::Result<void> key_event(const dc::KeyCombo& key, bool down) override;
  dc::Result<dc::OperationReport> drag(const dc::DragRequest& drag, const dc::Deadline& d) override;
  dc::Result<dc::OperationReport> clear_clipboard(const dc::Deadline& d) override;
  dc::Result<std::optional<dc::ClipboardContent>> get_clipboard_content(
      dc::ClipboardKind kind, const dc::Deadline& d) override;
  dc::Result<dc::OperationReport> set_clipboard_content(const dc::ClipboardContent& content,
                                                        const dc::Deadline& d) override;
};

// Permissions, the lease and the agent cursor: the cursor, the renderer switch and the
// permission request checked.
class AccessGuard final : public Guard<dc::AccessOps> {
 public:
  using Guard::Guard;

  dc::Result<void> update_cursor_overlay(const dc::CursorOverlayControl& control) override;
  dc::Result<void> run_cursor_overlay_child() override { return inner_.run_cursor_overlay_child(); }
  bool unknown_accessibility_means_unsupported() override { return false; }
  dc::Result<dc::InteractionLease> acquire_interaction_lease(const dc::Deadline& d) override;
  dc::Result<dc::PermissionReport> permission_report() override {
    return inner_.permission_report();
  }
  dc::Result<void> activate_renderer_accessibility(const dc::ProcessIdentity& process,
                                                   const dc::InteractionLease& lease) override;
  dc::Result<dc::PermissionReport> request_permissions(const dc::Deadline& d) override;
  dc::Result<dc::PermissionGuideOutcome> start_permission_guide(
      const dc::PermissionGuideArgs& args) override {
    return inner_.start_permission_guide(args);
  }
};

// Processes: launch and close checked (close after the engine's own rule), states read.
class ProcessGuard final : public Guard<dc::ProcessOps> {
 public:
  using Guard::Guard;

  dc::Result<bool> process_owns_tcp_listener(const dc::ProcessIdentity& process, std::uint16_t port,
                                             const dc::Deadline& d) override {
    return inner_.process_owns_tcp_listener(process, port, d);
  }
  dc::Result<dc::ProcessState> process_state(const dc::ProcessIdentity& process,
                                             const dc::Deadline& d) override {
    return inner_.process_state(process, d);
  }
  dc::Result<dc::SignalBaseline> capture_signal_baseline(const dc::SignalTarget& target,
                                                         const dc::Deadline& d) override {
    return inner_.capture_signal_baseline(target, d);
  }
  bool is_protected_process(std::string_view name) override {
    return inner_.is_protected_process(name);
  }

 private:
  dc::Result<bool> close_exact_app(const dc::AppInfo& app, bool force,
                                   const dc::Deadline& d) override;
  dc::Result<dc::LaunchResult> launch_exact_app(const std::string& name,
                                                const dc::LaunchOptions& options,
                                                const dc::Deadline& d) override;
};

// Keys for an application: delivery checked (after the engine's own rule).
class KeyGuard final : public Guard<dc::KeyOps> {
 public:
  using Guard::Guard;

  bool is_blocked_combo(const dc::KeyCombo& combo) override {
    return inner_.is_blocked_combo(combo);
  }

 private:
  dc::Result<dc::ActionResult> deliver_key_for_app(const dc::AppInfo& app, const dc::KeyCombo& key,
                                                   const dc::KeyPressOptions& options,
                                                   const dc::Deadline& d) override;
};

// Windows: focus and window operations checked; the focused window, menus and strict
// resolution read.
class WindowGuard final : public Guard<dc::WindowOps> {
 public:
  using Guard::Guard;

  dc::Result<void> focus_window(const dc::WindowInfo& window, const dc::Deadline& d) override;
  std::vector<dc::SnapshotSurface> supported_surfaces() override {
    return inner_.supported_surfaces();
  }
  dc::Result<std::optional<dc::WindowInfo>> focused_window(const dc::Deadline& d) override {
    return inner_.focused_window(d);
  }
  dc::Result<void> wait_for_menu(const dc::ProcessIdentity& process, bool open,
                                 const dc::Deadline& d) override {
    return inner_.wait_for_menu(process, open, d);
  }
  dc::Result<dc::WindowInfo> resolve_window_strict(const dc::WindowInfo& window,
                                                   const dc::Deadline& d) override {
    return inner_.resolve_window_strict(window, d);
  }
  // No event source: waits poll.
  std::optional<dc::WaitSubscription> subscribe_wait(const dc::WaitRequest&) override {
    return std::nullopt;
  }
  dc::Result<dc::NativeHandle> open_system_surface(const dc::SystemSurfaceRequest& request,
                                                   const dc::Deadline& d) override;
  dc::Result<dc::PlatformSession> open_session(const dc::SessionRequest&) override {
    return std::unexpected(dc::errors::not_supported("open_session"));
  }

 private:
  dc::Result<dc::OperationReport> apply_window_op(const dc::WindowInfo& window,
                                                  const dc::WindowOp& op,
                                                  const dc::Deadline& d) override;
};

// Screenshots and displays: reads only.
class CaptureGuard final : public Guard<dc::CaptureOps> {
 public:
  using Guard::Guard;

  dc::Result<dc::Screenshot> screenshot(const dc::ScreenshotTarget& target,
                                        const dc::Deadline& d) override {
    return inner_.screenshot(target, d);
  }
  dc::Result<dc::CaptureFrame> screenshot_window_frame(const dc::WindowInfo& window,
                                                       const dc::Deadline& d) override {
    return inner_.screenshot_window_frame(window, d);
  }
  dc::Result<std::vector<dc::DisplayInfo>> list_displays(const dc::Deadline& d) override {
    return inner_.list_displays(d);
  }
};

// Other programs' notifications: listing read; dismissals and actions checked.
class NotificationGuard final : public Guard<dc::NotificationOps> {
 public:
  using Guard::Guard;

  // list_notifications answers what the platform cannot do.
  dc::Result<void> check_notification_support(const dc::NotificationSupportRequest&) override {
    return {};
  }
  dc::Result<std::vector<dc::NotificationInfo>> list_notifications(
      const dc::NotificationFilter& filter, const dc::KeyPressOptions& policy,
      const dc::InteractionLease* lease, std::uint64_t limit, const dc::Deadline& d) override {
    return inner_.list_notifications(filter, policy, lease, limit, d);
  }
  dc::Result<dc::NotificationInfo> dismiss_notification(const dc::NotificationTarget& target,
                                                        const dc::Deadline& d) override;
  dc::Result<std::vector<dc::NotificationInfo>> dismiss_all_notifications(
      const dc::NotificationFilter& filter, const dc::KeyPressOptions& policy,
      const dc::Deadline& d) override;
  dc::Result<dc::ActionResult> notification_action(const dc::NotificationTarget& target,
                                                   const std::string& action,
                                                   const dc::Deadline& d) override;
};

// Element actions: every one checked; a ref's scroll is the element's own scroll under the
// lease's deadline, with no new handle.
class ActionGuard final : public Guard<dc::ActionOps> {
 public:
  using Guard::Guard;

  dc::Result<dc::ActionResult> execute_action(const dc::NativeElement& element,
                                              dc::ActionRequest request,
                                              const dc::Deadline& d) override;
  dc::Result<void> scroll_into_view(const dc::NativeElement& element,
                                    const dc::Deadline& d) override;
  dc::Result<std::optional<dc::NativeHandle>> scroll_ref_into_view(
      const dc::RefEntry& entry, const dc::NativeElement& element,
      const dc::InteractionLease& lease) override;
};

// The guards of one job over `inner`, handed to the engine as one platform.
class Guarded {
 public:
  Guarded(const dc::Platform& inner, const Authority& authority);
  // The platform refers to the guards held here.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  const dc::Platform& platform() const { return platform_; }

  // The composed operations, the authority checked before the engine's rule.
  dc::Result<dc::OperationReport> close_app(const dc::AppInfo& app, bool force,
                                            const dc::Deadline& d) const;
  dc::Result<dc::LaunchResult> launch_app(const std::string& name, const dc::LaunchOptions& options,
                                          const dc::Deadline& d) const;
  dc::Result<dc::OperationReport> window_op(const dc::WindowInfo& window, const dc::WindowOp& op,
                                            const dc::Deadline& d) const;
  dc::Result<dc::ActionResult> press_key_for_app(const dc::AppInfo& app, const dc::KeyCombo& key,
                                                 const dc::KeyPressOptions& options,
                                                 const dc::Deadline& d) const;
  dc::Result<dc::ActionResult> press_key_for_window(const dc::WindowInfo& window,
                                                    const dc::KeyCombo& key,
                                                    const dc::KeyPressOptions& options,
                                                    const dc::Deadline& d) const;

 private:
  const Authority& authority_;
  TreeGuard tree_;
  InventoryGuard inventory_;
  LiveReadGuard live_;
  InputGuard input_;
  AccessGuard access_;
  ProcessGuard processes_;
  KeyGuard keys_;
  WindowGuard windows_;
  CaptureGuard capture_;
  NotificationGuard notifications_;
  ActionGuard actions_;
  const dc::Platform platform_;
};

}  // namespace vok_computer::desktop::guard
