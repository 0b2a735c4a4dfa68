// The guards of the engine's platform (guarded.hpp): the checked operations, and the
// platform made of the guards.
#include "guarded.hpp"

#include <optional>
#include <string>
#include <variant>

#include "drovik_core/session/interaction_lease.hpp"

namespace vok_computer::desktop::guard {

// Asks the job's authority right before a native change and turns a lost one into an error. A
// checked operation starts with held(), whose error VOK_TRY returns at once, and only after that
// may it reach inner_. No answer is remembered: the authority is asked anew each time, so a chain
// of calls can pass at one step and be refused at the next. Guarded builds the guards over one
// platform and adds a check of its own in front of the composed operations.
dc::Result<void> held(const Authority& authority) {
  if (authority.check()) return {};
  // The delivery is stated as not_delivered because the check comes before the native call: the
  // refused step itself has had no effect on the desktop.
  return std::unexpected(dc::AdapterError(dc::ErrorCode::policy_denied,
                                          "Computer authorization expired before native dispatch")
                             .with_delivery(dc::DeliveryDisposition::not_delivered));
}

dc::Result<dc::OperationReport> InputGuard::mouse_event(const dc::MouseEvent& event,
                                                        const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.mouse_event(event, d);
}

// A press and its release are two calls, and each one is checked by itself.
dc::Result<void> InputGuard::key_event(const dc::KeyCombo& key, bool down) {
  VOK_TRY(held());
  return inner_.key_event(key, down);
}

dc::Result<dc::OperationReport> InputGuard::drag(const dc::DragRequest& drag,
                                                 const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.drag(drag, d);
}

dc::Result<dc::OperationReport> InputGuard::clear_clipboard(const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.clear_clipboard(d);
}

// Checked although it changes nothing. A refusal is an error and not an empty optional, so it
// cannot be taken for an answer that the clipboard holds no content.
dc::Result<std::optional<dc::ClipboardContent>> InputGuard::get_clipboard_content(
    dc::ClipboardKind kind, const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.get_clipboard_content(kind, d);
}

dc::Result<dc::OperationReport> InputGuard::set_clipboard_content(
    const dc::ClipboardContent& content, const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.set_clipboard_content(content, d);
}

dc::Result<void> AccessGuard::update_cursor_overlay(const dc::CursorOverlayControl& control) {
  VOK_TRY(held());
  return inner_.update_cursor_overlay(control);
}

// The lease does not stand in for the authority: a job can still hold it when its authority is
// gone, so the check is made here as well.
dc::Result<void> AccessGuard::activate_renderer_accessibility(const dc::ProcessIdentity& process,
                                                              const dc::InteractionLease& lease) {
  VOK_TRY(held());
  return inner_.activate_renderer_accessibility(process, lease);
}

dc::Result<dc::PermissionReport> AccessGuard::request_permissions(const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.request_permissions(d);
}

// The computer tool opens no system surface, whatever the platform offers: a job that still
// holds its authority is told so, one that lost it is refused like every other change.
dc::Result<dc::NativeHandle> WindowGuard::open_system_surface(const dc::SystemSurfaceRequest&,
                                                              const dc::Deadline&) {
  VOK_TRY(held());
  return std::unexpected(dc::errors::not_supported("open_system_surface"));
}

dc::Result<void> WindowGuard::focus_window(const dc::WindowInfo& window, const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.focus_window(window, d);
}

// The primitive below the engine's launch_app. The call goes on through forward_launch to the
// wrapped primitive, because inner_.launch_app would run the engine's rule a second time.
dc::Result<dc::LaunchResult> ProcessGuard::launch_exact_app(const std::string& name,
                                                            const dc::LaunchOptions& options,
                                                            const dc::Deadline& d) {
  VOK_TRY(held());
  return forward_launch(inner_, name, options, d);
}

// Reached from the engine's window_op, after its rule. A new kind of window operation that comes
// through this primitive is covered by the same check.
dc::Result<dc::OperationReport> WindowGuard::apply_window_op(const dc::WindowInfo& window,
                                                             const dc::WindowOp& op,
                                                             const dc::Deadline& d) {
  VOK_TRY(held());
  return forward_window_op(inner_, window, op, d);
}

dc::Result<dc::NotificationInfo> NotificationGuard::dismiss_notification(
    const dc::NotificationTarget& target, const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.dismiss_notification(target, d);
}

// A refusal comes back as an error and never as an empty list, which would read as "there was
// nothing to dismiss".
dc::Result<std::vector<dc::NotificationInfo>> NotificationGuard::dismiss_all_notifications(
    const dc::NotificationFilter& filter, const dc::KeyPressOptions& policy,
    const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.dismiss_all_notifications(filter, policy, d);
}

dc::Result<dc::ActionResult> NotificationGuard::notification_action(
    const dc::NotificationTarget& target, const std::string& action, const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.notification_action(target, action, d);
}

// The request is taken by value and moved on only after the check, so it is handed over once and
// not copied again.
dc::Result<dc::ActionResult> ActionGuard::execute_action(const dc::NativeElement& element,
                                                         dc::ActionRequest request,
                                                         const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.execute_action(element, std::move(request), d);
}

dc::Result<void> ActionGuard::scroll_into_view(const dc::NativeElement& element,
                                               const dc::Deadline& d) {
  VOK_TRY(held());
  return inner_.scroll_into_view(element, d);
}

// The entry is not used: the element is already resolved. The empty optional means that no new
// handle came of the scroll, so the caller goes on with the element it has.
dc::Result<std::optional<dc::NativeHandle>> ActionGuard::scroll_ref_into_view(
    const dc::RefEntry&, const dc::NativeElement& element, const dc::InteractionLease& lease) {
  VOK_TRY(held());
  // The scroll is a step of the action that holds the lease, within the time left to it.
  VOK_TRY(inner_.scroll_into_view(element, lease.deadline()));
  return std::optional<dc::NativeHandle>();
}

// The bool is the wrapped platform's own answer. A lost authority is an error instead, so false
// never stands for a refusal.
dc::Result<bool> ProcessGuard::close_exact_app(const dc::AppInfo& app, bool force,
                                               const dc::Deadline& d) {
  VOK_TRY(held());
  return forward_close(inner_, app, force, d);
}

dc::Result<dc::ActionResult> KeyGuard::deliver_key_for_app(const dc::AppInfo& app,
                                                           const dc::KeyCombo& key,
                                                           const dc::KeyPressOptions& options,
                                                           const dc::Deadline& d) {
  VOK_TRY(held());
  return forward_key(inner_, app, key, options, d);
}

// The one operation in this file without a check: the lease changes nothing on the desktop, and
// the changes made under it are checked when they come.
dc::Result<dc::InteractionLease> AccessGuard::acquire_interaction_lease(const dc::Deadline& d) {
  return inner_.acquire_interaction_lease(d);
}

// Members are initialised in the order of their declaration, and platform_ comes last because it
// refers to the guards before it. A new guard has to be declared ahead of platform_ and put at its
// interface's place in the list. `inner`'s interfaces and `authority` are held by reference and
// must outlive this object.
Guarded::Guarded(const dc::Platform& inner, const Authority& authority)
    : authority_(authority),
      tree_(inner.tree, authority),
      inventory_(inner.inventory, authority),
      live_(inner.live, authority),
      input_(inner.input, authority),
      access_(inner.access, authority),
      processes_(inner.processes, authority),
      keys_(inner.keys, authority),
      windows_(inner.windows, authority),
      capture_(inner.capture, authority),
      notifications_(inner.notifications, authority),
      actions_(inner.actions, authority),
      platform_{tree_, inventory_, live_,    input_,         access_, processes_,
                keys_, windows_,   capture_, notifications_, actions_} {}

// The authority is asked twice on this road: here, before the engine's rule, and again in
// ProcessGuard::close_exact_app when the rule lets the close through. If it is lost between the
// two, the second check still stops the close.
dc::Result<dc::OperationReport> Guarded::close_app(const dc::AppInfo& app, bool force,
                                                   const dc::Deadline& d) const {
  VOK_TRY(held(authority_));
  return platform_.processes.close_app(app, force, d);
}

// Goes through platform_ and not the wrapped platform, so the launch meets
// ProcessGuard::launch_exact_app as well.
dc::Result<dc::LaunchResult> Guarded::launch_app(const std::string& name,
                                                 const dc::LaunchOptions& options,
                                                 const dc::Deadline& d) const {
  VOK_TRY(held(authority_));
  return platform_.processes.launch_app(name, options, d);
}

dc::Result<dc::OperationReport> Guarded::window_op(const dc::WindowInfo& window,
                                                   const dc::WindowOp& op,
                                                   const dc::Deadline& d) const {
  VOK_TRY(held(authority_));
  return platform_.windows.window_op(window, op, d);
}

// With the authority lost, the answer is the refusal even for a combination that the engine's rule
// would reject with an error of its own.
dc::Result<dc::ActionResult> Guarded::press_key_for_app(const dc::AppInfo& app,
                                                        const dc::KeyCombo& key,
                                                        const dc::KeyPressOptions& options,
                                                        const dc::Deadline& d) const {
  VOK_TRY(held(authority_));
  return platform_.keys.press_key_for_app(app, key, options, d);
}

dc::Result<dc::ActionResult> Guarded::press_key_for_window(const dc::WindowInfo& window,
                                                           const dc::KeyCombo& key,
                                                           const dc::KeyPressOptions& options,
                                                           const dc::Deadline& d) const {
  VOK_TRY(held(authority_));
  // The engine's free function gets the guarded platform, so the focus and key calls it makes pass
  // through the guards too. The dc:: is needed: without it the name would find this member
  // function.
  return dc::press_key_for_window(platform_, window, key, options, d);
}

}  // namespace vok_computer::desktop::guard
