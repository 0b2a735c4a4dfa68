// The admission transaction: the body of the one store transaction that turns a prepared
// request into tracked work. Inside it every check the preparation made is made again
// against the stored state (the submission key is not taken yet, the agent is unchanged), the
// request is bound to a work item (new, on the most recently active board, or the one the task
// spec names), to a conversation with its execution project, and then to the conversation's next
// General turn or to a new queued task of the agent; the receipt is numbered within its item
// and the submission stored under its key.
//
// Every answer that admits nothing is decided before anything is written: a replay (the key is
// stored already) and busy (the item's automation run is active, the conversation's current
// turn is claimed, an open task holds the item) leave the store as it was, so any number of
// busy answers leave no records behind. An error rolls the whole transaction back.
//
// Reads are by id or by index (the item's own tasks, the counter, the slot); the project's
// tasks and items are never read whole. The board of a new item is the stored board with the
// newest activity: the later of its `created_ms` and the newest `updated_ms` of its items that
// the core's state holds (`Prepared::activity`); equal activity goes to the greater id, as the
// board list orders them.
//
// An agent's new task is inserted queued, and claimed by the admitting orchestrator when it
// starts the task at once (`Prepared::claim`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::admission {

// An occurrence more than this late is late.
inline constexpr std::uint64_t kLatenessMs = 900'000;
// The admission's refusal of an occurrence whose schedule changed after it was prepared.
inline constexpr std::string_view kOccurrenceChanged =
    "the scheduled target or occurrence changed before admission";

// The occurrence of a schedule an admission starts: in the same transaction as its task, the
// stored schedule counts the run (`runs`, `last_ms`, `last_task`), clears its pending
// admission, moves on past the slot when the timer started it, and is written with its
// `version` raised. It is refused, and nothing written, when the stored schedule is not the
// prepared one (another `version`, an automation `target`, another agent) or, for a timer
// occurrence, is paused or due at another slot ("the scheduled target or occurrence changed
// before admission"); when its open executions leave no room ("a previous scheduled
// execution is still open": two, or one without `overlap`); when a timer occurrence of a
// "skip" schedule is more than 15 minutes late ("the occurrence expired while preparing its
// model"); and when a timer occurrence follows three failed executions in a row.
struct ScheduleOccurrence {
  std::string schedule;  // its id
  std::uint64_t slot = 0;
  std::uint64_t now = 0;
  bool timer = false;
  schedule::Calendar calendar{};
  // The outcome counting of the copy the occurrence was decided on, kept when the stored
  // schedule is still that copy's version.
  std::uint64_t version = 0;
  std::uint32_t failures = 0;
  std::optional<std::string> counted{};
  // The orchestrator's clock when the transaction began (set by the admission): with `now`,
  // when the occurrence was prepared, it decides whether a timed "skip" occurrence came late;
  // alone, it dates a manual run's receipt.
  std::int64_t admitted = 0;
  // A manual run's request key from a client: its receipt is stored with the task.
  std::optional<std::string> client_key{};
  // The conversation the schedule's task names for its results: the run's result is posted
  // there when the task ends, although the work answers in a conversation of its own.
  std::optional<std::string> report_to{};
};

// Everything the preparation resolved, handed to the transaction.
struct Prepared {
  std::string key;      // the submission key
  std::string project;  // the orchestrator's project: the transaction's scope
  std::string digest;
  std::optional<record::AgentRecord> agent{};  // as read before; none for General
  spec::TaskSpec spec;
  std::optional<std::string> selected{};  // the submission key of an execution this continues
  WorkTarget target;
  std::string model{};  // the model selection
  std::vector<vok_core::Artifact> artifacts{};
  std::vector<vok_core::rules::RuleBinding> rules{};  // pinned
  std::vector<record::TaskImage> images{};
  std::string origin;
  std::string request;
  // The newest change of each board's items as the core's state holds them (board id to
  // `updated_ms`): the activity that chooses the board of a new item.
  std::map<std::string, std::uint64_t> activity{};
  std::optional<ScheduleOccurrence> occurrence{};
  // The orchestrator that starts the admitted task at once: the new task is inserted claimed
  // by it (`core::stamp_claim`), so its start needs no reservation of its own. Work admitted
  // now and executed later, possibly by another runtime, is inserted unclaimed.
  std::optional<core::Claimant> claim{};
};

// What the transaction answered: a replay (the stored submission, not fresh), busy (no
// submission) or an admission (fresh, with the item written, the board made for a project
// that had none, and an agent's queued task).
struct Admitted {
  std::optional<Submission> submission;
  bool fresh = false;
  std::optional<board::WorkItem> item{};
  std::optional<board::Board> board{};
  std::optional<record::TaskRecord> task{};
  // The schedule of a fresh admission's occurrence as its transaction wrote it.
  std::optional<schedule::ScheduleRecord> schedule{};

  bool busy() const { return !submission; }
};

// A new conversation's title: the objective clipped to this many characters.
inline constexpr std::size_t kTitleChars = 120;

// Runs the admission in `tx`, a transaction of `request.project`.
Result<Admitted> admit_in_transaction(vok_store::records::RecordTransaction& tx,
                                      const Prepared& request);

// "t-" and the 32 lower-case hex digits of a new random UUID.
std::string draw_admitted_task_id();

}  // namespace vok_orchestrate::admission
