// The shared wordings of the orchestration views; see wording.hpp.
#include "vok_interact/orchestration/wording.hpp"

#include "vok_turn/fmt.hpp"

namespace vok_interact::orchestration {

using vok_orchestrate::record::TaskState;
using vok_turn::report::Tone;

std::string duration(std::uint64_t ms) {
  return vok_turn::fmt::millis(ms);
}

Tone state_tone(TaskState state) {
  switch (state) {
    case TaskState::Pending:
    case TaskState::Queued:
    case TaskState::Waiting:
    case TaskState::Suspended:
      return Tone::Warning;
    case TaskState::Running:
      return Tone::Accent;
    case TaskState::Done:
      return Tone::Success;
    case TaskState::Failed:
      return Tone::Error;
    case TaskState::Cancelled:
      return Tone::Muted;
  }
  return Tone::Normal;
}

}  // namespace vok_interact::orchestration
