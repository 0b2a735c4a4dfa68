// What `serve` (serve.hpp) is given: the address to bind, the grace period of a stop, the
// host's opening options and the door it opens once it serves.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vok_desktop/ui/open.hpp"
#include "vok_desktop/ui/serve.hpp"

namespace vok_desktop::hosted {
class ServedDoor;  // served_door.hpp
}  // namespace vok_desktop::hosted

namespace vok_desktop::ui {

struct ServeSettings {
  std::string address{kServeDefault};
  std::chrono::seconds grace{25};  // VOK_STOP_GRACE_SECS, read once at start
  OpenOptions open;
  std::shared_ptr<hosted::ServedDoor> door{};  // told where the server serves; none: nobody asks
};

}  // namespace vok_desktop::ui
