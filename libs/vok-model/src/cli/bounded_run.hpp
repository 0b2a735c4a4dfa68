// One run of a program to its end under bounds: the input written whole (then closed),
// standard output and error collected up to their caps, at most until a deadline (or for a
// time counted from the end of the input). Anything past a bound, a failed write, a
// cancelled token or the deadline kills the program's whole group. Used by the one-shot model runs
// and the short status and sign-out commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vok_os/io_error.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/exit_status.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_os::process {
class Child;
class Tree;
}  // namespace vok_os::process

namespace vok_model::cli::detail {

struct RunBounds {
  std::size_t max_stdout = 0;
  std::size_t max_stderr = 0;
  vok_os::sync::Deadline deadline;
  // The run ends with the program: its exit is looked for every 25 ms, its whole group is
  // then stopped (nothing it started outlives it) and what the pipes still hold is read for
  // at most 250 ms. Without it the run lasts until both outputs close.
  bool ends_with_program = false;
  // Counted from the moment the input is all written (and closed): the run may then last
  // this long, the deadline bounding only the writing. Without it the deadline holds for the
  // whole run.
  std::optional<std::chrono::milliseconds> after_input = std::nullopt;
  // Both outputs together: past it the run fails as too large at once, the program killed.
  std::size_t max_total = std::numeric_limits<std::size_t>::max();
  // How long a failing run waits for the program's exit, beside the wait for its group.
  std::chrono::milliseconds reap_wait{5000};
};

struct RunOutput {
  vok_os::process::ExitStatus status{0};
  std::string out;
  std::string err;
};

struct RunFailure {
  enum class Kind : std::uint8_t {
    start,      // the program did not start (io holds why)
    write,      // the input could not be written (io)
    wait,       // reading or waiting failed (io)
    timed_out,  // the deadline passed
    too_large,  // an output went past its cap
    cancelled,  // the token fired
  };
  Kind kind;
  std::optional<vok_os::IoError> io;
  // False when the program or something of its group could not be stopped and reaped.
  bool stopped = true;
};

// The bounds of a short command (a status check, a sign-out): 5 s from the start, `output`
// bytes of both outputs together, the run ending with the program, a second for its exit
// when it fails.
RunBounds short_command_bounds(std::size_t output);

// Kills the program's group, then waits at the same time for the group to empty (2 s) and for
// the program's exit (`child_wait`); a group still there is killed once more, a program not
// reaped is killed itself. True when both are gone.
bool stop_and_reap(vok_os::process::Tree& group, vok_os::process::Child& child,
                   std::chrono::milliseconds child_wait = std::chrono::seconds(1));

// Runs `cmd` (its streams are set here: all three piped, killed when dropped).
vok_core::Expected<RunOutput, RunFailure> run_bounded(vok_os::process::Command cmd,
                                                      std::string_view input,
                                                      const RunBounds& bounds,
                                                      const vok_os::sync::CancelToken& token);

}  // namespace vok_model::cli::detail
