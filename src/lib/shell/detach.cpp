// The rules of a chat's own window (detach.hpp).
#include "vok_desktop/shell/detach.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "vok_core/text/unicode.hpp"
#include "vok_desktop/error.hpp"
#include "vok_net/url.hpp"

namespace vok_desktop::shell {

namespace {

// Compares ASCII ranges directly, so the answer doesn't depend on the locale, and a byte of a
// multi-byte UTF-8 character fails.
bool session_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

DesktopResult<std::string> detached_window_label(std::string_view session) {
  // The length is counted in bytes: 128 pass, 129 fail. As the label is just "chat-" and the id,
  // distinct sessions get distinct labels.
  if (session.empty() || session.size() > 128 || !std::ranges::all_of(session, session_char))
    return std::unexpected(DesktopError(std::string(kNoChatWindow)));
  return "chat-" + std::string(session);
}

DesktopResult<std::string> detached_address(std::string_view address, std::string_view session,
                                            std::string_view label) {
  if (!vok_net::scheme_prefix(address))
    return std::unexpected(DesktopError("relative URL without a base"));
  const auto hash = address.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : address.substr(hash);
  std::string_view before = address.substr(0, hash);
  before = before.substr(0, before.find('?'));
  return std::string(before) + "?" +
         vok_net::form_urlencode(
             {{"detached", std::string(session)}, {"window", std::string(label)}}) +
         std::string(fragment);
}

std::string detached_title(const nlohmann::ordered_json& read) {
  const auto* at = &read;
  // Walks summary, session, title one level at a time; a missing key or a level that isn't an
  // object ends in the untitled name.
  for (const char* key : {"summary", "session", "title"}) {
    if (!at->is_object()) return std::string(kUntitledChat);
    auto it = at->find(key);
    if (it == at->end()) return std::string(kUntitledChat);
    at = &*it;
  }
  if (!at->is_string()) return std::string(kUntitledChat);
  const auto& title = at->get_ref<const std::string&>();
  // Trimming only tests for a blank title; the title returned keeps its outer white space.
  if (vok_core::text::trim_white_space(title).empty()) return std::string(kUntitledChat);
  return title;
}

std::optional<std::pair<double, double>> detached_position(double x, double y) {
  // One positive coordinate is enough: (100, 50) gives (56, 28) and (-5, 30) gives (0, 8), while
  // (0, 0) gives no position.
  if (!std::isfinite(x) || !std::isfinite(y) || (x <= 0 && y <= 0)) return std::nullopt;
  return std::pair{std::max(0.0, x - 44), std::max(0.0, y - 22)};
}

}  // namespace vok_desktop::shell
