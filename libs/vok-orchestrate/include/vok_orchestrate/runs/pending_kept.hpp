// Which changes awaiting approval an automation run takes up again after a restart.
//
// A run keeps the questions of its changes in its own record and the person answers them
// there, from any process and long after the one that asked has stopped. A run's step turn, or
// a task working for a run, then completes each change its work left awaiting approval with
// the answer stored meanwhile (resume_automation_actions) instead of asking again. So the
// runtime's start-up recovery must leave exactly those records pending, and still fail the
// others (a chat's change whose asker is gone) as it always has.
//
// A pending record belongs to a run when its work key names
//   - a run's step turn, "{run}/{step}": the run exists and has that step; or
//   - a task of a run: a task record of that id that names its run and is not finished;
// and the run can still go on: it is not "completed", "failed" or "cancelled" (an
// "interrupted" run is taken up again once it is executed). Anything else is not a run's.
// A record that cannot be judged (a store failure, a run or task that does not decode) is
// left pending, with a warning: failing it could not be undone, and leaving it can.
#pragma once

#include <string_view>

#include "vok_core/invocation.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_orchestrate::runs {

// Whether the run the pending change `call` of `project` was asked for resumes it (see
// above), read from the engine's store; the engine's recovery asks it
// (Engine::PendingKept).
bool run_resumes_pending(const vok_runtime::engine::Engine& engine, std::string_view project,
                         const vok_core::Invocation& call);

}  // namespace vok_orchestrate::runs
