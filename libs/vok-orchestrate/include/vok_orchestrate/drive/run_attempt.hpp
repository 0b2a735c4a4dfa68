// One attempt at a task: one turn of its agent. The attempt takes what the turn needs (the
// task and its agent as they are now, the mails meant for this turn, the tools, rules and
// skills, the brief, the conversation, the approval route), records that the task started,
// runs the turn (task_turn.hpp) and answers how it ended; it never settles the task.
//
// A task of an automation run (a named agent's step, a child delegated for a step) asks
// through the run and its calls pass the run's guard; before its brief it completes the
// changes of its work left awaiting review (runs::resume_automation_actions, as a step's own
// turn does): a declined one fails the attempt, and the calls of its work are what the turn is
// done before (a change the turn makes again is answered from its record).
//
// An agent on an external program is handed to its program; until the orchestrator has a
// catalog of programs, such a task's attempt fails with the catalog's refusal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vok_orchestrate/core/attempt.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/drive/task_turn.hpp"

namespace vok_orchestrate::core {

// A task of a schedule or an automation run takes at most `kScheduledSteps` steps unless its
// budget says otherwise; another takes the orchestrator's step limit (`TurnLimits`).
inline constexpr std::uint64_t kScheduledSteps = 16;

struct AttemptOptions {
  // The pauses between the drains of a turn's pending changes (TaskTurn).
  std::chrono::milliseconds commit_pause = kCommitPause;
  std::chrono::milliseconds commit_most_pause = kCommitMostPause;
};

// One attempt of `task` by `agent` on the lane's `models`; `recovering` when the task was
// cut off by a stop and this turn continues that work.
Attempt run_attempt(Inner& core, std::string_view task, std::string_view agent,
                    const SharedModels& models, bool recovering,
                    const AttemptOptions& options = {});

// The refusal of a program no catalog runs: "`agent:{name}` names nothing this app can run".
std::string no_program(std::string_view model);

}  // namespace vok_orchestrate::core
