// Small wordings shared by the orchestration views: durations and the tone of a task state.
#pragma once

#include <cstdint>
#include <string>

#include "vok_orchestrate/record/task_state.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_interact::orchestration {

// Below one second "{n}ms", else the seconds with one decimal and "s" (2500 gives "2.5s").
std::string duration(std::uint64_t ms);

// Warning for pending, queued, waiting and suspended; accent for running; success for done;
// error for failed; muted for cancelled.
vok_turn::report::Tone state_tone(vok_orchestrate::record::TaskState state);

}  // namespace vok_interact::orchestration
