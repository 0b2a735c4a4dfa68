// The "agents" tool of a turn working inside an automation step, in place of the ordinary
// agents tool: the step's own turn (no task of its own, its capacity in the turn's shared
// `Slots`) and every task of the step (its agent task and each delegated child, the task as
// the delegating one). It offers at most two actions, adapted by `run_descriptor`
// (children.hpp), and only when the run froze agents:
//
//   agents.delegate  admits a child (`admit_reserved_child`), starts it as work and waits for
//                    it; `wait` missing or true ("an automation waits for every delegated
//                    task"); the call's invocation is the child's identity ("delegation needs
//                    its running invocation"), so a repeated call finds the first child and its
//                    result
//   agents.wait      waits for 1 to 32 children this task (or the step's turn) delegated in this
//                    step ("choose one to 32 tasks from this step", "that task was not delegated
//                    by this step", "that task belongs to another delegation")
//
// Waiting gives the capacity back while the children run: a task is parked (`Waits::park`);
// the step turn's account and execution permits leave its `StepSlots` when the first of its
// waits begins and are taken again, account permit first, when the last one ends
// (step_slots.hpp); a run that no longer admits actions then fails the call. A wait that ends
// while another of the turn's is in force returns what it waited for unchecked. The wait needs no
// polling: it wakes on the core's events (a child's end, a change of the run) and, for what another
// process on the same store changes, reads again after `kRunReread` at the latest. A run asked to
// stop, or no longer driven here, has its tasks held here cancelled by the wait itself
// (`cancel_run_tasks`), which ends the wait: the driver's end, its watcher and its settlement
// reach only the tasks their own process holds (README, "Choices made").
//
// Output: {"results": [{task, agent, state, result, error, files}, …]} in the order of the
// ids, each child's output files shared into the waiting turn's scope. A child that ended
// other than done fails the action with its error ("a delegated task did not complete"
// without one).
//
// The tool holds the core (a turn's tools live no longer than its attempt or its step turn,
// which the core outlives), and a copy of the run as read when the turn began (only its id and
// agents are used); every call reads again what it checks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/runs/step_slots.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_orchestrate::runs {

class RunTools final : public vok_tools::Adapter {
 public:
  // `parent`: the task delegating and waiting, none for the step's own turn; `slots`: the step
  // turn's permits, none for a task (which is parked instead).
  RunTools(std::shared_ptr<core::Inner> core, automation::Run run, std::string step,
           std::optional<std::string> parent, StepSlots slots = nullptr);

  std::string name() override;
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  vok_tools::Result<vok_tools::ActionOutput> wait_for(core::Inner& core, std::string_view action,
                                                      const std::vector<std::string>& ids,
                                                      const vok_os::sync::CancelToken& cancel);

  std::shared_ptr<core::Inner> core_;
  automation::Run run_;
  std::string step_;
  std::optional<std::string> parent_;
  StepSlots slots_;
};

}  // namespace vok_orchestrate::runs
