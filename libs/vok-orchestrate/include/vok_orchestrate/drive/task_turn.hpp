// The turn of a task's attempt when its agent runs in the turn loop: the prepared turn runs
// through the recorded turn (vok_turn::run_prepared_turn) with the tools, rules, skills,
// engine and profile the attempt assembled once; every event of the turn goes to the task's
// bookkeeping; once the turn's commit was waited for, the time limit is turned off, the turn's
// pending changes are waited for until they finish (a program that stops meanwhile leaves them
// and the task to the next start, unrecorded: waited for while the store keeps failing, they
// would hold the program's stop for ever), and its run time, late messages and outputs
// are booked; then the turn is recorded (the result of admitted work saved first); and what
// happened becomes the attempt's outcome.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/attempt.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/steer/steering.hpp"
#include "vok_sdk/error.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_orchestrate::core {

// The pauses between two drains of a turn's pending changes that failed: the first, doubled
// after each failure up to the most.
inline constexpr std::chrono::milliseconds kCommitPause{250};
inline constexpr std::chrono::milliseconds kCommitMostPause{5000};
inline constexpr std::string_view kFinishRetrying = "Could not finish this task. Retrying.";

// One prepared turn of a task.
struct TaskTurn {
  std::string task;
  std::string agent;
  std::string scope;                  // the project its calls run in
  std::optional<std::string> thread;  // the task's `thread`, for late messages
  vok_runtime::session::Session conversation;
  std::string input;                // recorded as the person's side of the turn
  std::string brief;                // what the model is given
  std::vector<std::string> images;  // paths of the task's pictures, kept with the turn
  std::shared_ptr<const vok_runtime::engine::Engine> engine;
  std::shared_ptr<const vok_runtime::profile::AgentProfile> profile;
  SharedModels models;
  vok_runtime::harness::TurnSettings settings{};
  std::shared_ptr<vok_runtime::approval::ApprovalGate> approvals{};
  vok_runtime::cancel::CancelToken cancel;
  vok_runtime::steer::Steering steering;
  std::chrono::milliseconds commit_pause = kCommitPause;
  std::chrono::milliseconds commit_most_pause = kCommitMostPause;
  // Cancelled once the turn's commit was waited for (or its start was refused): the task's
  // time limit no longer runs while its pending changes are finished and it is recorded.
  vok_os::sync::CancelToken timer;
  // Admitted work: the turn's result is kept (`general::save_work_result`) before the turn
  // is recorded, so that it is never run again.
  bool submission = false;
  // The task runs in a conversation of its own (its `conversation`): a start that cannot be
  // recorded there fails the attempt, where another task's turn goes on unrecorded.
  bool own_conversation = false;
};

// Runs the turn and answers how the attempt ended (see the header comment).
Attempt run_task_turn(Inner& core, TaskTurn turn);

// The outcome of a turn that failed with `error`: a recorded stop first, then a stopping
// engine, then Failed for what retrying cannot cure (an unknown action, a missing project, no
// credit, a plug-in, a refused message), Retry for the rest.
Attempt turn_failure(const vok_sdk::VokError& error, const std::optional<Stop>& stop,
                     bool stopping);

}  // namespace vok_orchestrate::core
