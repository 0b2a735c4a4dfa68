// The host's stop sequence (stop.cpp), internal to the component: running work gets the grace
// period to reach a safe point, then the project processes stop.
#pragma once

#include <chrono>
#include <optional>

#include "context.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

class StopSequence {
 public:
  // Over the parts of the host that `x` reaches: the engine, the registry's conversations, the
  // orchestrators, the groups' desk and the project processes.
  explicit StopSequence(Context x) : x_(x) {}
  // Refuses every new chat turn, thread of the host's own, orchestrator and group delivery,
  // asks running turns to stop soon, waits within `grace` until no engine run, no chat turn's
  // thread, no thread of the host's own, no orchestrated task and no thread of the groups
  // runs, then stops the project processes and quiesces every orchestrator (its threads
  // stopped and waited for). True when the work ended in time; false when the grace passed or
  // `cancel` fired first (some of it may then still run).
  bool run(std::chrono::milliseconds grace, const CancelToken& cancel) const;

 private:
  bool tasks_running() const;
  bool wait_work_ended(std::optional<vok_os::sync::Deadline> deadline,
                       const CancelToken& cancel) const;

  Context x_;
};

}  // namespace vok_host
