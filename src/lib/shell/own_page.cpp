// The own-page test and the shell's set-once home address (own_page.hpp).
#include "vok_desktop/shell/own_page.hpp"

#include <fmt/format.h>

namespace vok_desktop::shell {

// Recognises the shell's own page by the scheme of its address and remembers the first such
// address as home. ShellValues::on_own_page ties the two together: an address that passes own_page
// is offered to Home, which keeps the first one under its lock. page_address builds the address of
// a namespace's start page under kOrigin.
std::string page_address(std::string_view current_namespace) {
  return fmt::format("{}/_vok/{}/index.html", kOrigin, current_namespace);
}

bool own_page(std::string_view address) {
  const auto colon = address.find(':');
  // A missing colon gives npos and fails here too; past this check, i stays within kScheme.
  if (colon != kScheme.size()) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = address[i];
    // Schemes ignore case, so capitals are folded before the comparison.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

bool load_closes_browser(bool started, const std::optional<std::string>& address) {
  return started && address && own_page(*address);
}

FramePoint compact_origin(int monitor_x, int monitor_y, int monitor_width, int frame_width) {
  // A 400 wide frame on a 1920 wide monitor at x 0 gets x = 1520 - kCompactRight.
  return {.x = monitor_x + monitor_width - frame_width - kCompactRight,
          .y = monitor_y + kCompactTop};
}

bool Home::offer(std::string_view address) {
  std::lock_guard lock(lock_);
  // The first address wins; later offers change nothing.
  if (address_) return false;
  address_ = std::string(address);
  return true;
}

std::optional<std::string> Home::get() const {
  std::lock_guard lock(lock_);
  return address_;
}

bool ShellValues::on_own_page(const std::optional<std::string>& current_address) {
  if (!current_address || !own_page(*current_address)) return false;
  // The result of the offer is ignored: a later own page still answers true although home stays as
  // it was.
  home.offer(*current_address);
  return true;
}

}  // namespace vok_desktop::shell
