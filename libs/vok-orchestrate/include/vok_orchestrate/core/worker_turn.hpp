// The turn of a task whose agent runs on an external program, and what the task's runner
// records of that program's work once the task has ended.
//
//   run_worker_turn  the attempt's branch for such an agent, after the start of the turn is
//                    recorded: it takes the workspace folder's lock (parked for the task
//                    until its work is recorded, so a retry keeps it), snapshots the folder
//                    once per task (`folder_before`), lets the program finish or stop what
//                    an earlier process left, runs it with the brief, books its run time and
//                    cost on the task and answers the attempt's outcome
//   record_work      the runner's step for a task that ended: what the program wrote and
//                    removed since the snapshot becomes the invocation "program.files" with
//                    the written files kept as artifacts (at most 50 files of at most 25 MiB,
//                    and at most 100 MiB in all), two turn events on the task and its
//                    outputs; then the run state and the work folder go and the folder's lock
//                    is released. Without a readable snapshot, or for a task no longer
//                    running here, nothing is recorded and both stay; only the lock goes
//
// The work folder of a task is "work/{task id}" under the store's root; it holds the
// snapshot's copies ("before") and its manifest ("before.json"). A task id that is not ASCII
// letters, digits and "-" never names a work folder.
//
// The program's run state is the record "orch_worker" keyed by the task id (scope: the
// orchestrator's project): it lives from the run's first kept state until `record_work`.
//
// Both calls block (the folder lock, the program, the file system, the store) on the
// caller's thread, and hold no lock of the core across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/core/attempt.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_orchestrate::core {

// The record kind of a program run's kept state.
inline constexpr std::string_view kWorkerRecordKind = "orch_worker";
// What `record_work` keeps of the files a program wrote. The captures are held in memory until
// stored: the total bounds what one outside program's files take (50 times 25 MiB otherwise).
inline constexpr std::size_t kMaxCapturedFiles = 50;
inline constexpr std::uint64_t kMaxCapturedFile = 25ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxCapturedTotal = 100ULL * 1024 * 1024;

// One turn on an external program, as the attempt prepared it.
struct WorkerTurn {
  std::string task;
  std::string agent;
  std::shared_ptr<worker::Worker> worker;
  std::string label;  // the lane's model label: the program's spec
  std::string scope;  // the project whose workspace folder the program works in
  std::string brief;
  vok_os::sync::CancelToken cancel;  // the turn's own token, a child of the task's
  vok_runtime::steer::Steering steering;
  std::optional<std::string> thread;  // the turn's thread, for late steering
  bool acts_alone = false;            // may change without asking
};

// Runs the turn and answers its outcome. Ends with the turn's bookkeeping
// (`Turns::keep_late_inputs`); the caller ends the turn's time limit when it returns.
Attempt run_worker_turn(Inner& core, const WorkerTurn& turn);

// The work folder of `task` in the store folder `root`: "{root}/work/{task}"; refused ("the
// task id `{task}` cannot name a work folder") for an id that is not ASCII letters, digits
// and "-" (at most 128 bytes), as a `folder` error.
std::expected<std::filesystem::path, worker::WorkerError> work_folder(
    const std::filesystem::path& root, std::string_view task);

// Takes the snapshot of `workspace` into the task's work folder unless "before.json" is
// there already (the snapshot of an earlier attempt stands); a `folder` error otherwise.
std::expected<void, worker::WorkerError> folder_before(const Inner& core, std::string_view task,
                                                       const std::filesystem::path& workspace);

// Records what the task's program did since the snapshot, then cleans up and releases the
// folder; a task whose snapshot cannot be read, or that is no longer in the running-task map,
// keeps its run state and work folder and only has the folder released. Only for a task that
// ended (done, failed or cancelled): a task left for a later
// run keeps its run state, its work folder and its parked lock. Nothing fails: what cannot
// be recorded is logged.
void record_work(Inner& core, std::string_view task);

// The summary of the "program.files" result: "wrote 1 file", "removed 3 files",
// "wrote 2, removed 1".
std::string work_summary(std::size_t written, std::size_t removed);

}  // namespace vok_orchestrate::core
