// What `serve` (serve.hpp) is given: the address to bind, the grace period of a stop and the
// host's opening options.
#pragma once

#include <chrono>
#include <string>

#include "vok_desktop/ui/open.hpp"
#include "vok_desktop/ui/serve.hpp"

namespace vok_desktop::ui {

struct ServeSettings {
  std::string address{kServeDefault};
  std::chrono::seconds grace{25};  // VOK_STOP_GRACE_SECS, read once at start
  OpenOptions open;
};

}  // namespace vok_desktop::ui
