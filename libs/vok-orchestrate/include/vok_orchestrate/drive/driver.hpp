// The task driver: carries one started task to the outcome settlement records. It waits once
// for what the task depends on (the tasks it runs after, the answer to its open question, a
// stored retry time), then runs attempts: each pass checks that the task was not stopped and
// that its agent is neither suspended nor terminated, takes the agent's execution lock, the
// lane's models and a capacity slot of the model account and of the orchestrator, and runs one
// attempt (run_attempt.hpp). Capacity is given back after every attempt; a retryable failure
// is tried again after a growing delay (stored as the task's retry time from ten seconds on).
// Every wait ends when the task's cancel token fires.
//
// The lock in the outcome's `held` is released when settlement drops the outcome, so the
// agent's next task on the same lane starts only after this one is settled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_orchestrate/drive/run_attempt.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"

namespace vok_orchestrate::core {

// The delay before the next attempt after `attempts` attempts began: with `delay_ms`,
// d × 2^min(max(a, 1) − 1, 6), else 500 × 2^min(a, 6); saturating at the largest value. Delays
// from `record::kStoredRetryWaitMs` on are stored on the task and waited out by the retry wait.
using record::retry_delay;

// Runs the task to its outcome (see the header comment).
Final drive(Inner& core, std::string_view task, const AttemptOptions& options = {});

inline constexpr std::string_view kUnavailableModel = "the admitted model selection is unavailable";

// The model lane of admitted work: "{project}/work/{work}/{task}", the work being the
// receipt's work item, or its conversation when the work was admitted under a run.
std::string submission_lane(std::string_view project, const admission::WorkReceipt& receipt,
                            std::string_view task);

// Closes the lane of the task's admitted work, when it has one (the runner, after the driver).
void close_submission_lane(Inner& core, std::string_view task);

// Gives back the capacity the task holds and empties its waiting list.
void release_capacity(Inner& core, std::string_view task);

}  // namespace vok_orchestrate::core
