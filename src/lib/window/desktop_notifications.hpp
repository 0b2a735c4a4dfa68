// System notifications of the desktop window, through libnotify (the freedesktop notification
// service on the session bus). `init` names the application once; `show` posts one
// notification and may be called from any thread (it waits for the service's answer).
#pragma once

#include <string>
#include <string_view>

namespace vok_desktop::window::notifications {

void init(std::string_view product);
void shut_down();
// False when the notification could not be posted (no service, a refusal).
bool show(const std::string& title, const std::string& body);

}  // namespace vok_desktop::window::notifications
