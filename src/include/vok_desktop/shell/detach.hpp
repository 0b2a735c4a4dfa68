// A chat in a window of its own: the window's label, the address its page loads, its title
// and where it is placed. The shell makes the window; these rules decide what it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/result.hpp"
#include "vok_desktop/error_fwd.hpp"

namespace vok_desktop::shell {

inline constexpr std::string_view kNoChatWindow = "that chat cannot be opened in a window";
inline constexpr std::string_view kUntitledChat = "Untitled chat";

// "chat-" followed by the session id, which must be 1 to 128 ASCII letters, digits, "_" or
// "-"; otherwise kNoChatWindow.
DesktopResult<std::string> detached_window_label(std::string_view session);

// The caller's address without its query, then "detached" = the session and "window" = the
// label, form-encoded in that order; path and fragment stay. "relative URL without a base"
// for an address without a scheme.
DesktopResult<std::string> detached_address(std::string_view address, std::string_view session,
                                            std::string_view label);

// The window's title from a "chat_read" answer: summary.session.title when it is a text that
// is not blank (kept as it is), else kUntitledChat.
std::string detached_title(const nlohmann::ordered_json& read);

// Where the chat was dropped, in logical points: its top-left corner at (x - 44, y - 22),
// each raised to 0 when it would be below; none when a coordinate is not finite or both are
// at most 0 (the window then cascades from its caller).
std::optional<std::pair<double, double>> detached_position(double x, double y);

// What the shell is asked to open: a window of the main window's make for one chat.
struct DetachedWindow {
  std::string label;
  std::string title;
  std::string address;
  std::string caller;  // the calling webview's label, whose window it cascades from
  std::optional<std::pair<double, double>> position;
};

}  // namespace vok_desktop::shell
