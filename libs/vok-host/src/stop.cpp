// The host's stop: running work gets the grace period to reach a safe point, then the project
// processes stop.
//
// Order: the engine is asked to stop soon (every running turn stops at its next safe point);
// within one time limit of the grace the stop waits until no engine run is left, then looks
// every 20 ms until no chat turn of the host and no orchestrated task is running. When the limit
// passes first the wait is abandoned where it stands (nothing is cancelled here: the turns were
// already asked). The project processes are stopped either way, one after another.
#include <algorithm>
#include <thread>

#include "conversations.hpp"
#include "vok_runtime/engine/engine.hpp"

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

bool Conversations::tasks_running() const {
  for (const auto& orchestrator : orchestrators_.list())
    if (orchestrator && !orchestrator->team().running_tasks().empty()) return true;
  return false;
}

bool Conversations::turns_running() const {
  if (cur()->is_running()) return true;
  {
    std::lock_guard lock(background_mutex_);
    for (const auto& c : background_)
      if (c->is_running()) return true;
  }
  std::lock_guard lock(kept_mutex_);
  for (const auto& [_, c] : kept_chats_)
    if (c->is_running()) return true;
  return false;
}

bool Conversations::wait_work_ended(std::optional<vok_os::sync::Deadline> deadline,
                                    const CancelToken& cancel) const {
  if (!engine_->runs_ended(cancel, deadline)) return false;
  // A chat turn counts as an engine run only while its run is under way; the host's own
  // turns (a model call, the commit after the run) are waited for beside the tasks.
  while (turns_running() || tasks_running()) {
    if (passed(deadline)) return false;
    auto next = vok_os::sync::Clock::now() + kTaskLook;
    if (deadline) next = std::min(next, *deadline);
    if (cancel.sleep_until(next)) return false;
  }
  return true;
}

bool Conversations::stop(std::chrono::milliseconds grace, const CancelToken& cancel) {
  engine_->stop_soon();
  const bool in_time = wait_work_ended(grace_end(grace), cancel);
  resources_->processes().stop_all();
  return in_time;
}

}  // namespace vok_host
