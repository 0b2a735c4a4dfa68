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
// stop that ran out of time gives its line). Answers whether the host's work all ended (false
// after either of those: some of it may still run, and the process must end with `end_now`).
// The server's own end is the error "the server stopped serving: {why}".
DesktopResult<bool> wait_and_stop(StopSteps steps);

// Ends the process at once with `status`, for a stop that left work running: standard output
// and error are flushed and the process groups still held are killed (their quick-exit hook),
// but no static destructor and no exit handler runs, since threads still at work would meet the
// objects they destroy. What the work left is found at the next start, as after a kill.
[[noreturn]] void end_now(int status);

}  // namespace vok_desktop::ui
