// The host's stop (stop.hpp): running work gets the grace period to reach a safe point, then the
// project processes stop.
//
// Order: no chat turn starts any more (a message that comes now is refused, however the program
// is reached) and no project's orchestrator opens (a call that would open one is refused); the
// engine is asked to stop soon (every running turn stops at its next safe point); within one
// time limit of the grace the stop waits until no engine run is left, then until the thread of
// every chat turn has ended (its end told: a turn is still at work after its running slot is
// emptied), then looks every 20 ms until no orchestrated task is running. When the limit passes
// first the wait is abandoned where it stands (nothing is cancelled here: the turns were
// already asked), and the program must then end without destroying what they still use. The
// project processes are stopped either way, one after another, and then every orchestrator is
// quiesced: its timer, run drivers and task drivers stopped and joined, so that none of them
// reads the process's static objects while they are destroyed.
#include "stop.hpp"

#include <algorithm>

#include "conversations.hpp"
#include "resource/family.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/stop.hpp"

namespace vok_host {

namespace {

constexpr std::chrono::milliseconds kTaskLook{20};

// The end of the grace from now; none when the grace reaches past what the clock holds.
std::optional<vok_os::sync::Deadline> grace_end(std::chrono::milliseconds grace) {
  const auto now = vok_os::sync::Clock::now();
  if (grace <= std::chrono::milliseconds::zero()) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(vok_os::sync::Deadline::max() - now);
  if (grace >= room) return std::nullopt;
  return now + grace;
}

bool passed(const std::optional<vok_os::sync::Deadline>& deadline) {
  return deadline && vok_os::sync::Clock::now() >= *deadline;
}

}  // namespace

bool StopSequence::tasks_running() const {
  for (const auto& orchestrator : x_.agents().orchestrators().list())
    if (orchestrator && !orchestrator->team().running_tasks().empty()) return true;
  return false;
}

bool StopSequence::wait_work_ended(std::optional<vok_os::sync::Deadline> deadline,
                                   const CancelToken& cancel) const {
  if (!vok_runtime::engine::runs_ended(*x_.engine, cancel, deadline)) return false;
  // A chat turn counts as an engine run only while its run is under way; the rest of a turn
  // (a model call, the commit after the run, its end told after its running slot is emptied)
  // is waited for through its thread, or a turn between its run and its commit would lose its
  // record, and its last steps would run on while the program ends.
  if (!x_.conversations.turns().wait_ended(deadline, cancel)) return false;
  while (tasks_running()) {
    if (passed(deadline)) return false;
    auto next = vok_os::sync::Clock::now() + kTaskLook;
    if (deadline) next = std::min(next, *deadline);
    if (cancel.sleep_until(next)) return false;
  }
  return true;
}

bool StopSequence::run(std::chrono::milliseconds grace, const CancelToken& cancel) const {
  x_.conversations.turns().refuse_new();
  // No project's orchestrator opens from now on: the ones listed at the end are all there are.
  if (const auto& set = x_.agents().orchestrators().orchestrators) set->close();
  vok_runtime::engine::stop_soon(*x_.engine);
  const bool in_time = wait_work_ended(grace_end(grace), cancel);
  x_.resources().processes().stop_all();
  // Then nothing of the orchestrators may still run while the process tears down: their
  // timers, run drivers and task drivers are stopped (work left for the next start) and
  // waited for.
  for (const auto& orchestrator : x_.agents().orchestrators().list())
    if (orchestrator) orchestrator->quiesce();
  return in_time;
}

}  // namespace vok_host
