// Running one local program with its output collected under a time limit: the core of every
// ssh command of this component (remote commands, resolving a host, the tunnel's probe).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vok_os/io_error.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_reach/input.hpp"

namespace vok_reach::detail {

struct Finished {
  std::string out, err;
  std::optional<int> code;  // none after a signal
};

enum class RunEnd { started_not, timed_out, cancelled, wait_failed };

struct RunFailure {
  RunEnd end;
  std::string error;  // the system's text (start or wait failures)
};

// Starts `command` (its streams set here: input piped when there is input, output and error
// piped), feeds it `input`, and waits at most `limit` (none: no limit). A time-out or a
// cancel kills its process group. Output readers get 2 seconds after the exit to finish.
vok_core::Expected<Finished, RunFailure> run_collect(vok_os::process::Command command,
                                                     const ssh::Input& input,
                                                     std::optional<std::chrono::seconds> limit,
                                                     const vok_os::sync::CancelToken& cancel);

}  // namespace vok_reach::detail
