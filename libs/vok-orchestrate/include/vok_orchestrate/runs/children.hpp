// Delegated children of an automation run: a task that a turn working inside a step hands to
// one of the run's approved agents, admitted as ordinary admitted work of the orchestrator
// (its task record, work submission and receipt, an execution project and conversation of its
// own) and bound to the run by a `Child` record.
//
// `Child` (store kind "automation_child", id = the child task's id), written once at admission
// and never changed. JSON keys, in order: run, step, parent (null when the step's own turn
// delegated), invocation, digest, receipt, task; read by key (unknown keys skipped, parent
// null or missing) or as an array of the seven values.
//
// Identities (BLAKE3, 64 lower-case hex digits):
//   child task   "t-" + hash("{run}/{invocation}"): one invocation of a run names one child
//   digest       hash of the compact JSON [run, step, parent or null, the call's whole input]
//                (its keys in the order they came), so any change of the call is told apart
//   receipt      "wr-" + hash(child task id)
//
// `parent_scope` answers the execution project a delegating turn works in: the step's own
// scope without a delegating task, else that task's ("the parent has no execution scope",
// "the parent belongs to another execution step").
//
// Admission takes one delegation in one store transaction, run under the state mutex (also one
// from the step's own turn, which changes no live task); one made by a delegating task mirrors
// the task's new child into its live record (its children only: README, "Choices made"): the
// run must be driven by
// this runtime and not asked to stop ("this execution no longer admits actions"), running or
// waiting for an approval ("this execution is not running") at a running step of that id
// ("delegation is outside the current step"). The same invocation with the same input finds
// its child and writes nothing; with another input it is "this delegation identity names
// another brief". Then the target (`to` among the run's frozen agents, stored, neither
// suspended nor terminated), the delegating task (same run, scope and step; its agent among
// the run's, allowed to reach the target, unfinished and held by this runtime; its budget's
// `max_delegations`; at most eight levels from the step with no agent twice on the chain),
// the brief (objective 1 to 8000 bytes and not blank, context at most 16000 bytes, at most 32
// files found in the delegating scope, "art:" prefixes dropped) and the target's frozen
// model. A refusal leaves nothing behind. Nothing is emitted: the child's events begin when it
// is started as work (`general::execute_work`).
//
// `cancel_run_tasks` cancels every unfinished task of the run this core holds, with its
// descendants; it is called when the run settles, when its lease is given up and by the step
// turn that sees its run stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::runs {

inline constexpr std::string_view kChildKind = "automation_child";
inline constexpr std::size_t kMaxBriefBytes = 8000;
inline constexpr std::size_t kMaxChildContextBytes = 16000;
inline constexpr std::size_t kMaxChildFiles = 32;
// Levels of tasks on one chain below a step, the step's own task counted first.
inline constexpr std::size_t kMaxChildLevels = 8;

struct Child {
  std::string run;
  std::string step;
  std::optional<std::string> parent;
  std::string invocation;
  std::string digest;
  std::string receipt;
  std::string task;

  friend bool operator==(const Child&, const Child&) = default;
};
VOK_JSON_CODEC(Child);

// "t-" + hash("{run}/{invocation}").
std::string child_task_id(std::string_view run, std::string_view invocation);
// The delegation digest (see above).
Result<std::string> delegation_digest(std::string_view run, std::string_view step,
                                      const std::optional<std::string>& parent,
                                      const vok_core::json::Value& input);

// The execution project the delegating turn works in (see above).
Result<std::string> parent_scope(core::Inner& core, std::string_view run, std::string_view step,
                                 const std::optional<std::string>& parent);

struct AdmittedChild {
  std::string receipt;
  std::string task;
};
// Admits the delegation of the call `invocation` with `input` (see above) without proving the
// call the guard's reservation: the admission's own checks, for tests.
Result<AdmittedChild> admit_child_for_testing(core::Inner& core, std::string_view run,
                                              std::string_view step,
                                              const std::optional<std::string>& parent,
                                              std::string_view invocation,
                                              const vok_core::json::Value& input);

// The same for a delegation made by a guarded call: in the admission's transaction the call is
// first proved to be the running delegation the run's guard reserved, still inside the grant
// (`RunGuard::verify_child_call`). What the run tools admit through.
Result<AdmittedChild> admit_reserved_child(core::Inner& core, std::string_view run,
                                           std::string_view step,
                                           const std::optional<std::string>& parent,
                                           std::string_view invocation,
                                           const vok_core::json::Value& input);

// The descriptor of an "agents" action as a run offers it: "agents.wait" reads only tasks of
// this execution, and "agents.delegate" always waits (its `wait` a constant true); any other
// descriptor unchanged.
vok_core::ActionDescriptor run_descriptor(vok_core::ActionDescriptor descriptor);

// Cancels the run's unfinished tasks held here, each with its descendants.
void cancel_run_tasks(core::Inner& core, std::string_view run);

}  // namespace vok_orchestrate::runs
