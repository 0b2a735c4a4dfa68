// The retry rule of the turn hooks: a hook repeats its record write until it succeeds or
// gives up, so that a turn's registration, stop or finish survives a project that another
// writer holds for a moment.
//
//   busy                           sleep 10 ms and call again, until 2 s have passed since
//                                  the hook started; then "Project is busy"
//   needs recovery, with a detail  call again after 10 ms, at most twice; the third such
//                                  answer gives up
//   needs recovery, no detail      give up at once (`give_up`), or sleep 10 ms and fail with
//                                  "Design state needs recovery" (`needs_recovery`)
//   refused                        give up at once
//
// Giving up answers the write error's own text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/error.hpp"

namespace vok_design_tools::detail {

enum class EmptyOutcome { give_up, needs_recovery };

// The clock and the sleep the rule waits with (the tests give their own).
struct Pause {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
Pause real_pause();

// Calls `write` (none: it succeeded) under the rule above.
vok_design::Status retry_write(
    EmptyOutcome empty,
    const std::function<std::optional<vok_design::core_source::RecordWriteError>()>& write,
    const Pause& pause);

}  // namespace vok_design_tools::detail
