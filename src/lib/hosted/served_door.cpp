// Where the headless server serves (served_door.hpp).
#include "vok_desktop/hosted/served_door.hpp"

namespace vok_desktop::hosted {

// Keeps the current Open under a lock, so one thread can set it while others read; `get` hands out
// a copy.
void ServedDoor::open(Open at) {
  std::lock_guard hold(lock_);
  open_ = std::move(at);
}

std::optional<ServedDoor::Open> ServedDoor::get() const {
  std::lock_guard hold(lock_);
  return open_;
}

std::optional<std::string> origin_of(std::string_view url) {
  constexpr std::string_view kScheme = "://";
  const auto scheme = url.find(kScheme);
  if (scheme == std::string_view::npos || !url.starts_with("http")) return std::nullopt;
  // Without a slash after the host, `path` is npos and the whole address is kept.
  const auto path = url.find('/', scheme + kScheme.size());
  return std::string(url.substr(0, path));
}

}  // namespace vok_desktop::hosted
