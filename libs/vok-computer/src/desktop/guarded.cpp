// The guarded platform (guarded.hpp): the checked operations.
#include "guarded.hpp"

#include <optional>
#include <string>
#include <variant>

#include "drovik_core/session/interaction_lease.hpp"

namespace vok_computer::desktop::guard {

dc::Result<void> Guarded::held() const {
  if (authority_.check()) return {};
  return std::unexpected(dc::AdapterError(dc::ErrorCode::policy_denied,
                                          "Computer authorization expired before native dispatch")
                             .with_delivery(dc::DeliveryDisposition::not_delivered));
}

dc::Result<dc::OperationReport> Guarded::mouse_event(const dc::MouseEvent& event,
                                                     const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.mouse_event(event, d);
}

dc::Result<void> Guarded::key_event(const dc::KeyCombo& key, bool down) {
  VOK_TRY(held());
  return adapter_.key_event(key, down);
}

dc::Result<dc::OperationReport> Guarded::drag(const dc::DragRequest& drag, const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.drag(drag, d);
}

dc::Result<dc::OperationReport> Guarded::clear_clipboard(const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.clear_clipboard(d);
}

dc::Result<std::optional<dc::ClipboardContent>> Guarded::get_clipboard_content(
    dc::ClipboardKind kind, const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.get_clipboard_content(kind, d);
}

dc::Result<dc::OperationReport> Guarded::set_clipboard_content(const dc::ClipboardContent& content,
                                                               const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.set_clipboard_content(content, d);
}

dc::Result<void> Guarded::update_cursor_overlay(const dc::CursorOverlayControl& control) {
  VOK_TRY(held());
  auto updated = adapter_.update_cursor_overlay(control);
  if (cursor_note_ && std::holds_alternative<dc::CursorOverlayControl::Present>(control.kind))
    cursor_note_->presented(updated ? std::nullopt
                                    : std::optional<std::string>(updated.error().message()));
  return updated;
}

dc::Result<void> Guarded::activate_renderer_accessibility(const dc::ProcessIdentity& process,
                                                          const dc::InteractionLease& lease) {
  VOK_TRY(held());
  return adapter_.activate_renderer_accessibility(process, lease);
}

dc::Result<dc::PermissionReport> Guarded::request_permissions(const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.request_permissions(d);
}

dc::Result<void> Guarded::focus_window(const dc::WindowInfo& window, const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.focus_window(window, d);
}

dc::Result<dc::LaunchResult> Guarded::launch_app(const std::string& name,
                                                 const dc::LaunchOptions& options,
                                                 const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.launch_app(name, options, d);
}

dc::Result<dc::OperationReport> Guarded::window_op(const dc::WindowInfo& window,
                                                   const dc::WindowOp& op, const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.window_op(window, op, d);
}

dc::Result<dc::NotificationInfo> Guarded::dismiss_notification(const dc::NotificationTarget& target,
                                                               const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.dismiss_notification(target, d);
}

dc::Result<std::vector<dc::NotificationInfo>> Guarded::dismiss_all_notifications(
    const dc::NotificationFilter& filter, const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.dismiss_all_notifications(filter, d);
}

dc::Result<dc::ActionResult> Guarded::notification_action(const dc::NotificationTarget& target,
                                                          const std::string& action,
                                                          const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.notification_action(target, action, d);
}

dc::Result<dc::ActionResult> Guarded::execute_action(const dc::NativeElement& element,
                                                     dc::ActionRequest request,
                                                     const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.execute_action(element, std::move(request), d);
}

dc::Result<void> Guarded::scroll_into_view(const dc::NativeElement& element,
                                           const dc::Deadline& d) {
  VOK_TRY(held());
  return adapter_.scroll_into_view(element, d);
}

dc::Result<std::optional<dc::NativeHandle>> Guarded::scroll_ref_into_view(
    const dc::RefEntry&, const dc::NativeElement& element, const dc::InteractionLease&) {
  VOK_TRY(held());
  auto d = dc::Deadline::after(8000);
  if (!d) return std::unexpected(d.error());
  VOK_TRY(adapter_.scroll_into_view(element, *d));
  return std::optional<dc::NativeHandle>();
}

dc::Result<bool> Guarded::close_exact_app(const dc::AppInfo& app, bool force,
                                          const dc::Deadline& d) {
  VOK_TRY(held());
  return forward_close(adapter_, app, force, d);
}

dc::Result<dc::ActionResult> Guarded::deliver_key_for_app(const dc::AppInfo& app,
                                                          const dc::KeyCombo& key,
                                                          const dc::KeyPressOptions& options,
                                                          const dc::Deadline& d) {
  VOK_TRY(held());
  return forward_key(adapter_, app, key, options, d);
}

}  // namespace vok_computer::desktop::guard
