// Failures of a work item and their resolution (see resolution.hpp).
#include "vok_orchestrate/general/resolution.hpp"

#include <set>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

// An absent value becomes JSON null so that it keeps its place in a digest array. An error "x"
// without a result gives ["x", null] and a result "x" without an error gives [null, "x"], and the
// two must hash differently.
template <class T>
json::Value resolution_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return VOK_MUST(json::to_value(*v));
}

// Fingerprint of a failure: the array's JSON text hashed with BLAKE3, behind the prefix "v1:".
// Position and content both count, so adding, dropping or reordering a value in the callers
// changes their digests, and marks stored before then no longer match in failures().
Result<std::string> resolution_digest(const json::Value& array) {
  const std::string text = VOK_TRY(json::to_text(array));
  return "v1:" + vok_core::hash::blake3_hex(text);
}

// Gives no failure when the task is not stored or its state is not Failed. The finish time is part
// of the digest, so a task that fails again with the same error but a later finished_ms gets a new
// digest, and a mark made for the earlier failure does not cover it.
Result<std::optional<WorkFailure>> task_failure(RecordTransaction& tx, const WorkRunRef& run,
                                                const std::string& id) {
  const auto stored = VOK_TRY(tx.get_record(record::kTaskKind, id));
  if (!stored) return std::nullopt;
  const auto t = VOK_TRY(json::from_value<record::TaskRecord>(*stored));
  if (t.state != record::TaskState::Failed) return std::nullopt;
  json::Value array = json::Value::array();
  array.push_back(VOK_TRY(json::to_value(t.state)));
  array.push_back(resolution_or_null(t.finished_ms));
  array.push_back(resolution_or_null(t.error));
  array.push_back(resolution_or_null(t.result));
  array.push_back(VOK_TRY(json::to_value(t.outputs)));
  return WorkFailure{run, VOK_TRY(resolution_digest(array)), t.error.value_or("Could not finish"),
                     false, false};
}

// Both failed and interrupted runs count as failures. The digest is built from the phase, the
// error and the output, so a change from one of these phases to the other already makes an earlier
// mark stale.
Result<std::optional<WorkFailure>> run_failure(RecordTransaction& tx, const WorkRunRef& run,
                                               const std::string& id) {
  const auto stored = VOK_TRY(tx.get_record(automation::kRunKind, id));
  if (!stored) return std::nullopt;
  const auto r = VOK_TRY(json::from_value<automation::Run>(*stored));
  if (r.phase != automation::RunPhase::failed && r.phase != automation::RunPhase::interrupted)
    return std::nullopt;
  json::Value array = json::Value::array();
  array.push_back(VOK_TRY(json::to_value(r.phase)));
  array.push_back(resolution_or_null(r.error));
  array.push_back(VOK_TRY(json::to_value(r.output)));
  // The last flag is true for an interrupted run alone, so a reader can tell a run that was cut
  // off from one that failed.
  return WorkFailure{run, VOK_TRY(resolution_digest(array)),
                     r.error.value_or("The execution stopped"), false,
                     r.phase == automation::RunPhase::interrupted};
}

// Works from the state in the turn's result when there is one, and asks state() only when there is
// none. A submission that is not found gives no failure.
Result<std::optional<WorkFailure>> general_failure(RecordTransaction& tx, const WorkRunRef& run,
                                                   const std::string& id) {
  const auto submission = VOK_TRY(read_submission(tx, id));
  if (!submission) return std::nullopt;
  const auto kept = VOK_TRY(result(tx, submission->receipt));
  const GeneralWorkState now = kept ? kept->state : VOK_TRY(state(tx, submission->receipt));
  std::optional<std::string> error;
  switch (now) {
    case GeneralWorkState::Completed:
      // A completed turn counts as a success only if it left something behind: an answer with more
      // than white space, or at least one output. An answer of two spaces and no outputs falls
      // through to "No result was saved", while the same answer with one output is no failure.
      if (kept && (!vok_core::text::trim_white_space(kept->answer.value_or("")).empty() ||
                   !kept->outputs.empty()))
        return std::nullopt;
      error = kept && kept->error ? *kept->error : std::string("No result was saved");
      break;
    case GeneralWorkState::Failed:
    case GeneralWorkState::Interrupted:
      error = kept && kept->error ? *kept->error : std::string("The conversation was interrupted");
      break;
    case GeneralWorkState::Pending:
    case GeneralWorkState::Starting:
    case GeneralWorkState::Running:
    case GeneralWorkState::Cancelled:
    case GeneralWorkState::Deleted:
      return std::nullopt;
  }
  json::Value array = json::Value::array();
  array.push_back(VOK_TRY(json::to_value(now)));
  // The whole result goes into the digest, or null when there is none, so a change in its saved
  // content makes an earlier mark stale.
  array.push_back(resolution_or_null(kept));
  // The error can be dereferenced because both groups of cases that break out of the switch set
  // it; the other states have already returned.
  return WorkFailure{run, VOK_TRY(resolution_digest(array)), std::move(*error), false,
                     now == GeneralWorkState::Interrupted};
}

// Whether the execution belongs to the item: a task through the item's list, its own `item`
// or a chain of parents (a loop refuses); a run as the item's run; a General turn through its
// submission's work.
Result<bool> resolution_belongs(RecordTransaction& tx, board::WorkData& data,
                                const board::WorkItem& item, const WorkRunRef& run) {
  if (const auto* t = std::get_if<WorkRunRef::Task>(&run.kind)) {
    // Ids already visited. With task A under B and B under A, the walk sees A, then B, and the
    // second insert of A fails, which ends the loop with a refusal instead of going round for
    // good.
    std::set<std::string> seen;
    std::string id = t->task;
    while (seen.insert(id).second) {
      const record::TaskRecord* task = VOK_TRY(data.task(id));
      // A task that cannot be found ends the walk before the item's list is looked at, so an id
      // that is merely listed does not prove that the execution belongs.
      if (!task) return false;
      // Tested at each level of the walk, so a grandchild belongs when its topmost parent is in
      // the item's list, even if neither the grandchild nor its direct parent names the item.
      if (std::ranges::find(item.tasks, id) != item.tasks.end()) return true;
      if (task->item && *task->item == item.id) return true;
      if (!task->parent) return false;
      id = *task->parent;
    }
    return false;
  }
  if (const auto* a = std::get_if<WorkRunRef::Automation>(&run.kind))
    return item.run && *item.run == a->run;
  const auto& g = std::get<WorkRunRef::General>(run.kind);
  const auto submission = VOK_TRY(read_submission(tx, g.receipt));
  return submission && submission->receipt.work == item.id;
}

}  // namespace

// Picks the reader by the kind of execution. The final std::get throws for a kind other than the
// three handled, so a new kind needs its own branch here and in resolution_belongs().
Result<std::optional<WorkFailure>> failure(RecordTransaction& tx, const WorkRunRef& run) {
  if (const auto* t = std::get_if<WorkRunRef::Task>(&run.kind))
    return task_failure(tx, run, t->task);
  if (const auto* a = std::get_if<WorkRunRef::Automation>(&run.kind))
    return run_failure(tx, run, a->run);
  return general_failure(tx, run, std::get<WorkRunRef::General>(run.kind).receipt);
}

// Record id of a user's mark on one execution of one work item, so users resolve failures
// independently of each other. The parts are hashed as a JSON array to keep their borders: "ab"
// with "c" and "a" with "bc" would run together as plain text but differ as ["ab","c"] and
// ["a","bc"].
std::string identity(std::string_view user, std::string_view work, const WorkRunRef& run) {
  json::Value array = json::Value::array();
  array.push_back(std::string(user));
  array.push_back(std::string(work));
  array.push_back(VOK_MUST(json::to_value(run)));
  return "wf-" + vok_core::hash::blake3_hex(VOK_MUST(json::to_text(array)));
}

Result<std::vector<WorkFailure>> failures(RecordTransaction& tx, std::string_view user,
                                          const board::WorkItem& item,
                                          const std::vector<record::TaskRecord>& tasks,
                                          const std::vector<TurnOfWork>& turns) {
  std::vector<WorkRunRef> candidates;
  // A task that is part of a run is not offered on its own; for automation the only candidate is
  // the item's own run.
  for (const auto& t : tasks)
    if (!t.run) candidates.push_back(WorkRunRef::task(t.id));
  for (const auto& turn : turns) candidates.push_back(WorkRunRef::general(turn.receipt.id));
  if (item.run) candidates.push_back(WorkRunRef::automation(*item.run));
  std::vector<WorkFailure> out;
  for (const WorkRunRef& run : candidates) {
    auto found = VOK_TRY(failure(tx, run));
    if (!found) continue;
    const auto stored = VOK_TRY(tx.get_record(kResolutionKind, identity(user, item.id, run)));
    if (stored) {
      const auto mark = VOK_TRY(json::from_value<Resolution>(*stored));
      // The mark counts only if it names this work, user and execution and carries the current
      // digest. A stale mark is left in the store and the failure simply reads as unresolved.
      found->resolved = mark.work == item.id && mark.user == user && mark.run == run &&
                        mark.digest == found->digest;
    }
    out.push_back(std::move(*found));
  }
  return out;
}

// Sets or removes the user's mark on a failure. Ownership, the failure's existence and its digest
// are checked in the same transaction that writes the mark, so they are judged on the data the
// mark is stored beside.
Status resolve_work_failure(core::Inner& core, std::string_view user, std::string_view work,
                            const WorkRunRef& run, std::string_view digest, bool resolved) {
  if (user.empty() || user.size() > kMaxUser)
    return std::unexpected(OrchError::not_allowed("a user identity is required"));
  return core::transact_work(
      core, [&](RecordTransaction& tx, board::WorkData& data, board::WorkEvents& events) -> Status {
        const board::WorkItem* item = VOK_TRY(data.item(work));
        if (!item) return std::unexpected(OrchError::not_allowed("the work item is unavailable"));
        if (!VOK_TRY(resolution_belongs(tx, data, *item, run)))
          return std::unexpected(
              OrchError::not_allowed("this execution belongs to another work item"));
        const auto found = VOK_TRY(failure(tx, run));
        if (!found)
          return std::unexpected(
              OrchError::not_allowed("this execution no longer has that failure"));
        // The caller sends the digest it was shown. If the task has failed anew since, the digests
        // differ and the request is refused, so nobody marks a failure they have not seen.
        // Removing a mark needs the current digest too.
        if (found->digest != digest)
          return std::unexpected(
              OrchError::not_allowed("the failure changed; review its current result"));
        const std::string id = identity(user, work, run);
        if (resolved) {
          const Resolution mark{std::string(work), std::string(user), run, found->digest,
                                record::now_ms()};
          VOK_TRY(tx.put_record(kResolutionKind, id, VOK_TRY(json::to_value(mark))));
        } else {
          VOK_TRY(tx.delete_record(kResolutionKind, id));
        }
        // The item itself is not written here; the event is what announces that its failures now
        // read differently.
        events.push_back(board::changed(*item, user));
        return {};
      });
}

}  // namespace vok_orchestrate::general
