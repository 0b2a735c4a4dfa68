// Control: the person's control of a core's tasks and agents: retry, cancel, suspend,
// resume, terminate and leaving a group. Made over a core by its caller (`core::Control{core}`).
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Control {
 public:
  explicit Control(Inner& core) : core_(core) {}

  // Runs a failed or cancelled task again.
  Status retry(std::string_view task);
  // Cancels the task and everything it delegated.
  Status cancel(std::string_view task);
  // Suspends the agent's own live tasks; resume lets them go on.
  Status suspend(std::string_view agent);
  Status resume(std::string_view agent);
  // Ends the agent for good (`Agents::terminate`), then removes its schedules one by one: a
  // schedule of an automation is refused ("stop this schedule through its automation") and
  // its refusal answered, the agent staying terminated and the schedules after it kept.
  Status terminate(std::string_view agent,
                   const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
  // Takes the members out of the group `group`, in order: the name of a group with a member in
  // this project, or a group's id.
  Status leave_group(std::string_view group, const std::vector<std::string>& members);
  Status join_group(std::string_view group, const std::vector<std::string>& members);

 private:
  Inner& core_;
};

}  // namespace vok_orchestrate::core
