// System notifications through libnotify (desktop_notifications.hpp).
#include "desktop_notifications.hpp"

#include <libnotify/notify.h>

namespace vok_desktop::window::notifications {

// Wraps libnotify so that a repeated init or shut_down does nothing, and show answers false while
// the library is not initialised.
void init(std::string_view product) {
  if (!notify_is_initted()) notify_init(std::string(product).c_str());
}

void shut_down() {
  if (notify_is_initted()) notify_uninit();
}

bool show(const std::string& title, const std::string& body) {
  if (!notify_is_initted()) return false;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(n, &error);
  // The error's text is dropped; the caller learns of a failure only through the returned bool.
  if (error) g_error_free(error);
  g_object_unref(n);
  return shown == TRUE;
}

}  // namespace vok_desktop::window::notifications
