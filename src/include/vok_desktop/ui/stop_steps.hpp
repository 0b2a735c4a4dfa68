// What `serve` (serve.hpp) does after the address line, with its parts given: serve gives the
// real ones, the tests their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "vok_desktop/error.hpp"
#include "vok_desktop/ui/host_record.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_desktop::ui {

struct StopSteps {
  // Waits for a stop signal: true when one came, false when `cancel` fired first.
  std::function<bool(const vok_os::sync::CancelToken& cancel)> wait_signal;
  vok_os::sync::CancelToken server_ended;       // fires when the server stopped on its own
  std::function<std::string()> server_failure;  // why it did
  HostStop host_stop;
  std::chrono::seconds grace{25};
  std::function<void(std::string_view line)> say;  // one line to standard error
};

// Waits for the first stop signal or the server's own end. After a signal: the grace line,
// then the host's stop raced against a second signal ("stopping now" abandons the stop; a
// stop that ran out of time gives its line). The server's own end is the error
// "the server stopped serving: {why}".
DesktopResult<void> wait_and_stop(StopSteps steps);

}  // namespace vok_desktop::ui
