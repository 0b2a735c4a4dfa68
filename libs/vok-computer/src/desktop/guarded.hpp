// The engine's platform as the worker hands it over for one job: the Linux platform's four
// interfaces, with the job's `Authority` checked again right before every operation that
// changes anything on the desktop (input, clipboard, windows, apps, keys, notifications,
// permissions, the cursor overlay, element actions), so a take-back in the middle of an
// engine chain stops it before its next native change. Reads, inventories, hit tests,
// pictures, waits and the interaction lease go through unchecked; a few operations are
// answered here. A refused operation answers POLICY_DENIED "Computer authorization expired
// before native dispatch", delivery NotDelivered, and the platform is not called. The outcome
// of each cursor presentation goes to the worker's `CursorNote` when one is given.
#pragma once

#include "cursor_session.hpp"
#include "drovik_macos/platform.hpp"
#include "vok_computer/desktop/reduzuv.hpp"

namespace vok_computer::desktop::guard {

namespace dc = drovik_core;

class Guarded final : public dc::Platform {
 public:
  Guarded(dc::Platform& adapter, const Authority& authority, CursorNote* cursor_note = nullptr)
      : adapter_(adapter), authority_(authority), cursor_note_(cursor_note) {}

  // ObservationOps
  bool is_nonspatial_target(const dc::NativeElement&) override { return false; }
  dc::Result<dc::ObservedTree> observe_tree(const dc::ObservationRoot& root,
                                            const dc::ObservationRequest& request) override {
    return adapter_.observe_tree(root, request);
  }
  dc::Result<std::vector<dc::WindowInfo>> list_windows(const dc::WindowQuery& query,
                                                       const dc::Deadline& d) override {
    return adapter_.list_windows(query, d);
  }
  dc::Result<std::vector<dc::AppInfo>> list_apps(const dc::Deadline& d) override {
    return adapter_.list_apps(d);
  }
  dc::Result<dc::AppInventory> list_apps_inventory(const dc::Deadline& d) override {
    return adapter_.list_apps_inventory(d);
  }
  dc::Result<std::vector<dc::AppInfo>> list_apps_scoped(const std::vector<std::string>& names,
                                                        const std::vector<dc::ProcessId>& pids,
                                                        const dc::Deadline& d) override {
    return adapter_.list_apps_scoped(names, pids, d);
  }
  dc::Result<dc::NativeHandle> resolve_element_strict(const dc::RefEntry& entry,
                                                      const dc::Deadline& d) override {
    return adapter_.resolve_element_strict(entry, d);
  }
  dc::Result<dc::NativeHandle> resolve_locator_anchor(const dc::RefEntry& entry,
                                                      const dc::Deadline& d) override {
    return adapter_.resolve_locator_anchor(entry, d);
  }
  dc::Result<std::vector<dc::SurfaceInfo>> list_surfaces(const dc::ProcessIdentity& process,
                                                         const dc::Deadline& d) override {
    return adapter_.list_surfaces(process, d);
  }
  dc::Result<dc::WindowInfo> resolve_shell_surface(dc::SnapshotSurface,
                                                   const dc::Deadline&) override {
    return std::unexpected(dc::errors::not_supported("resolve_shell_surface"));
  }
  dc::Result<std::optional<std::string>> get_live_value(const dc::NativeElement& e,
                                                        const dc::Deadline& d) override {
    return adapter_.get_live_value(e, d);
  }
  dc::Result<std::optional<dc::TextSelection>> get_text_selection(const dc::NativeElement& e,
                                                                  const dc::Deadline& d) override {
    return adapter_.get_text_selection(e, d);
  }
  dc::Result<dc::ElementState> get_live_state(const dc::NativeElement& e,
                                              const dc::Deadline& d) override {
    return adapter_.get_live_state(e, d);
  }
  dc::Result<std::vector<std::string>> get_live_actions(const dc::NativeElement& e,
                                                        const dc::Deadline& d) override {
    return adapter_.get_live_actions(e, d);
  }
  dc::Result<dc::LiveElement> get_live_element(const dc::NativeElement& e,
                                               const dc::Deadline& d) override {
    return adapter_.get_live_element(e, d);
  }
  dc::Result<std::optional<dc::Rect>> get_element_bounds(const dc::NativeElement& e,
                                                         const dc::Deadline& d) override {
    return adapter_.get_element_bounds(e, d);
  }
  std::optional<dc::AdapterError> pointer_position_refusal(const dc::NativeElement&,
                                                           const dc::Deadline&) override {
    return std::nullopt;
  }
  dc::Result<dc::HitTestResult> hit_test(const dc::NativeElement& e, dc::Point point,
                                         const dc::Deadline& d) override {
    return adapter_.hit_test(e, point, d);
  }

  // InputOps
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

  // SystemOps
  dc::Result<void> update_cursor_overlay(const dc::CursorOverlayControl& control) override;
  dc::Result<dc::InteractionLease> acquire_interaction_lease(const dc::Deadline& d) override {
    return adapter_.acquire_interaction_lease(d);
  }
  dc::Result<dc::PermissionReport> permission_report() override {
    return adapter_.permission_report();
  }
  dc::Result<void> activate_renderer_accessibility(const dc::ProcessIdentity& process,
                                                   const dc::InteractionLease& lease) override;
  dc::Result<dc::PermissionReport> request_permissions(const dc::Deadline& d) override;
  dc::Result<dc::PermissionGuideOutcome> start_permission_guide(
      const dc::PermissionGuideArgs& args) override {
    return adapter_.start_permission_guide(args);
  }
  dc::Result<void> focus_window(const dc::WindowInfo& window, const dc::Deadline& d) override;
  dc::Result<dc::LaunchResult> launch_app(const std::string& name, const dc::LaunchOptions& options,
                                          const dc::Deadline& d) override;
  dc::Result<dc::ProcessState> process_state(const dc::ProcessIdentity& process,
                                             const dc::Deadline& d) override {
    return adapter_.process_state(process, d);
  }
  std::vector<dc::SnapshotSurface> supported_surfaces() override {
    return adapter_.supported_surfaces();
  }
  dc::Result<dc::SignalBaseline> capture_signal_baseline(const dc::ProcessIdentity& target,
                                                         const dc::Deadline& d) override {
    return adapter_.capture_signal_baseline(target, d);
  }
  bool is_protected_process(std::string_view name) override {
    return adapter_.is_protected_process(name);
  }
  bool is_blocked_combo(const dc::KeyCombo& combo) override {
    return adapter_.is_blocked_combo(combo);
  }
  dc::Result<dc::Screenshot> screenshot(const dc::ScreenshotTarget& target,
                                        const dc::Deadline& d) override {
    return adapter_.screenshot(target, d);
  }
  dc::Result<dc::CaptureFrame> screenshot_window_frame(const dc::WindowInfo& window,
                                                       const dc::Deadline& d) override {
    return adapter_.screenshot_window_frame(window, d);
  }
  dc::Result<std::vector<dc::DisplayInfo>> list_displays(const dc::Deadline& d) override {
    return adapter_.list_displays(d);
  }
  dc::Result<std::optional<dc::WindowInfo>> focused_window(const dc::Deadline& d) override {
    return adapter_.focused_window(d);
  }
  dc::Result<void> wait_for_menu(const dc::ProcessIdentity& process, bool open,
                                 const dc::Deadline& d) override {
    return adapter_.wait_for_menu(process, open, d);
  }
  dc::Result<dc::OperationReport> window_op(const dc::WindowInfo& window, const dc::WindowOp& op,
                                            const dc::Deadline& d) override;
  dc::Result<dc::WindowInfo> resolve_window_strict(const dc::WindowInfo& window,
                                                   const dc::Deadline& d) override {
    return adapter_.resolve_window_strict(window, d);
  }
  dc::Result<std::vector<dc::NotificationInfo>> list_notifications(
      const dc::NotificationFilter& filter, const dc::KeyPressOptions& policy,
      const dc::InteractionLease* lease, std::uint64_t limit, const dc::Deadline& d) override {
    return adapter_.list_notifications(filter, policy, lease, limit, d);
  }
  dc::Result<dc::NotificationInfo> dismiss_notification(const dc::NotificationTarget& target,
                                                        const dc::Deadline& d) override;
  dc::Result<std::vector<dc::NotificationInfo>> dismiss_all_notifications(
      const dc::NotificationFilter& filter, const dc::Deadline& d) override;
  dc::Result<dc::ActionResult> notification_action(const dc::NotificationTarget& target,
                                                   const std::string& action,
                                                   const dc::Deadline& d) override;

  // ActionOps
  dc::Result<dc::ActionResult> execute_action(const dc::NativeElement& element,
                                              dc::ActionRequest request,
                                              const dc::Deadline& d) override;
  dc::Result<void> scroll_into_view(const dc::NativeElement& element,
                                    const dc::Deadline& d) override;
  dc::Result<std::optional<dc::NativeHandle>> scroll_ref_into_view(
      const dc::RefEntry& entry, const dc::NativeElement& element,
      const dc::InteractionLease& lease) override;

 private:
  dc::Result<bool> close_exact_app(const dc::AppInfo& app, bool force,
                                   const dc::Deadline& d) override;
  dc::Result<dc::ActionResult> deliver_key_for_app(const dc::AppInfo& app, const dc::KeyCombo& key,
                                                   const dc::KeyPressOptions& options,
                                                   const dc::Deadline& d) override;
  // The refusal when the job's authority no longer holds.
  dc::Result<void> held() const;

  dc::Platform& adapter_;
  const Authority& authority_;
  CursorNote* cursor_note_;
};

}  // namespace vok_computer::desktop::guard
