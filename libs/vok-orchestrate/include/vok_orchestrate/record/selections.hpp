// The orderings and selections the orchestrator, the work views, the interaction layer and
// the host apply to lists of task records, so that the same list is the same wherever it is
// shown. Every sort is stable: records with equal keys keep the order they were gathered in.
//
//   creation order           created_ms ascending, then id ascending (bytes)
//   reverse creation order   the exact reverse
//   question order           the question's asked_ms ascending
//   prune order              created_ms descending
//   person order             created_ms ascending
//
// Readers of stored values (`attention_candidates`, `projects_with_work`) never stop at a
// record that does not read: it is logged (see stored.hpp) and the rest are listed. Stopping
// would let one damaged record lock everything out: the projects with work are listed as every
// window opens, and that opening fails with the listing's error, so the program would not open
// at all and no project's tasks or schedules would start while the record is stored; and the
// "Waiting for you" list would hide every question waiting for the person.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::record {

// How many finished runs of one schedule are kept.
inline constexpr std::size_t kKeptRuns = 50;
// How long a finished task stays a candidate of the "Waiting for you" list.
inline constexpr std::uint64_t kAttentionWindowMs = 604'800'000;

void sort_by_creation(std::vector<TaskRecord>& tasks);
void sort_by_reverse_creation(std::vector<TaskRecord>& tasks);
void sort_by_question(std::vector<TaskRecord>& tasks);
void sort_for_pruning(std::vector<TaskRecord>& tasks);
void sort_for_person(std::vector<TaskRecord>& tasks);

// The runs of `schedule`, newest first, at most `limit`.
std::vector<TaskRecord> schedule_runs(std::vector<TaskRecord> tasks, std::string_view schedule,
                                      std::size_t limit);
// Unfinished tasks with an unanswered question, the longest waiting first.
std::vector<TaskRecord> open_questions(std::vector<TaskRecord> tasks);
// Whether `task` is a finished run of `schedule` that may be forgotten: it has no children
// and no hand-off key, and no work item, or one other than `named`, the board item the
// schedule's task names ("" when it names none). Without `named` (the schedule is not known)
// no run with a work item may go.
bool is_prunable_run(const TaskRecord& task, std::string_view schedule,
                     const std::optional<std::string>& named = std::nullopt);
// The ids of the prunable runs of `schedule` (`is_prunable_run`) beyond the newest 50, newest
// first.
std::vector<std::string> runs_to_prune(std::vector<TaskRecord> tasks, std::string_view schedule,
                                       const std::optional<std::string>& named = std::nullopt);
// Whether a person started the task: from outside, tied to no conversation, run or
// submission.
bool is_person_task(const TaskRecord& task);
// The tasks a person started in `project` (`is_person_task`), in person order.
std::vector<TaskRecord> person_tasks(std::vector<TaskRecord> tasks, std::string_view project);
// An agent's own tasks of `project` as a client lists them: owned by `agent`, tied to no
// conversation, in `thread` (or, without one, in no thread or the agent's `session`); in
// creation order. A stored value that does not read, or a task of another project, fails the
// whole list.
Result<std::vector<TaskRecord>> agent_tasks(const std::vector<vok_core::json::Value>& stored,
                                            std::string_view project, std::string_view agent,
                                            const std::optional<std::string>& session,
                                            const std::optional<std::string>& thread);

// Whether a stored task value belongs on the "Waiting for you" list at `now_ms`: it has a
// question or a schedule (not null), or it finished at most seven days ago (a finish in the
// future counts as now).
bool is_attention_candidate(const vok_core::json::Value& stored, std::uint64_t now_ms);
// The candidates among stored values, read as records, in listing order.
Loaded<TaskRecord> attention_candidates(const std::vector<vok_core::json::Value>& stored,
                                        std::uint64_t now_ms);
// The projects that still have unfinished tasks, ascending, each once.
std::vector<std::string> projects_with_work(const std::vector<TaskRecord>& tasks);

// The tasks of one work item: the ids the item lists and the tasks pointing at it, with
// every task delegated from those, each once (cycles of parent links end); in creation
// order, with the ids no stored task answers. Runs inside a transaction of the project.
struct WorkEntryTasks {
  std::vector<TaskRecord> tasks;
  std::vector<std::string> missing;
};
Result<WorkEntryTasks> work_entry_tasks(vok_store::records::RecordTransaction& tx,
                                        std::string_view item,
                                        const std::vector<std::string>& item_tasks);

// Artifact references gathered from several lists, each id kept the first time it is met.
class ArtifactWalk {
 public:
  void add(const std::vector<ArtifactRef>& refs);
  std::vector<ArtifactRef> take() && { return std::move(kept_); }

 private:
  std::set<std::string, std::less<>> seen_;
  std::vector<ArtifactRef> kept_;
};

}  // namespace vok_orchestrate::record
