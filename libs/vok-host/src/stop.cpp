// The host's stop (stop.hpp): running work gets the grace period to reach a safe point, then the
// project processes stop.
//
// Order: no chat turn starts any more (a message that comes now is refused, however the program is
// reached), no thread of the host's own starts, no project's orchestrator opens (a call that would
// open one is refused) and no group delivery or router model's call starts (one under way is
// cancelled); the engine is asked to stop soon (every running turn stops at its next safe point);
// within one time limit of the grace the stop waits until no engine run is left, then until the
// thread of every chat turn has ended (its end told: a turn is still at work after its running slot
// is emptied) and every thread of the host's own has ended and is joined (each holds the host),
// then looks every 20 ms until no orchestrated task is running, then until every thread of the
// groups has ended (a delivery still waiting for its member's task stops waiting, the task left as
// it is). When the limit passes first the wait is abandoned where it stands (no turn or task is
// cancelled here: the turns were already asked), and the program must then end without destroying
// what they still use. The project processes are stopped either way, one after another, and then
// every orchestrator is quiesced: its timer, run drivers and task drivers stopped and joined, so
// that none of them reads the process's static objects while they are destroyed.
#include "stop.hpp"

#include <algorithm>

#include "conversations.hpp"
#include "groups.hpp"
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
  // The host's own threads hold it while they work: none may be left to tear it down (and the
  // program's static objects under it) after `main` returned.
  if (!x_.conversations.threads().wait_ended(deadline, cancel)) return false;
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
  x_.conversations.threads().close();
  // No project's orchestrator opens from now on: the ones listed at the end are all there are.
  if (const auto& set = x_.agents().orchestrators().orchestrators) set->close();
  // Nor does a group's delivery, or a router model's call (one under way is cancelled).
  x_.groups().close();
  vok_runtime::engine::stop_soon(*x_.engine);
  const auto deadline = grace_end(grace);
  bool in_time = wait_work_ended(deadline, cancel);
  // The deliveries waited for their members' tasks with the other work; what still waits now
  // stops waiting (the tasks are left to the orchestrators' stop), and every thread of the
  // groups is joined before the orchestrators are quiesced. Past the grace only the threads
  // that have ended are joined.
  in_time = x_.groups().end(in_time ? deadline : vok_os::sync::Clock::now(), cancel) && in_time;
  x_.resources().processes().stop_all();
  // Then nothing of the orchestrators may still run while the process tears down: their
  // timers, run drivers and task drivers are stopped (work left for the next start) and
  // waited for.
  for (const auto& orchestrator : x_.agents().orchestrators().list())
    if (orchestrator) orchestrator->quiesce();
  return in_time;
}

}  // namespace vok_host
