// The failures of a work item's executions and a person's marks that they are resolved.
//
// A failure is not stored: it exists while its execution's record shows a failing outcome
// (a failed task; an automation run failed or interrupted; a General turn failed or
// interrupted, or completed with neither an answer nor outputs), identified per person by
// `identity` ("wf-" and the BLAKE3 of [user, work item, run reference]) and fingerprinted by
// its digest ("v1:" and the BLAKE3 of the outcome), so any change of the outcome opens it
// again. A cancelled execution is never a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/work_failure.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

inline constexpr std::size_t kMaxUser = 256;

// One General turn of an item as the snapshot shows it.
struct TurnOfWork {
  admission::WorkReceipt receipt;
  GeneralWorkState state = GeneralWorkState::Pending;
  std::optional<GeneralWorkResult> result;
};

// The current failure of one execution (resolved false), or none.
Result<std::optional<WorkFailure>> failure(vok_store::records::RecordTransaction& tx,
                                           const WorkRunRef& run);
std::string identity(std::string_view user, std::string_view work, const WorkRunRef& run);
// The item's tasks outside automation runs, then its General turns, then its own run; each
// failure with whether `user` has resolved it as it is now.
Result<std::vector<WorkFailure>> failures(vok_store::records::RecordTransaction& tx,
                                          std::string_view user, const board::WorkItem& item,
                                          const std::vector<record::TaskRecord>& tasks,
                                          const std::vector<TurnOfWork>& turns);
// Marks the failure `digest` of `run` resolved for `user` (or opens it again), after checking
// that the execution belongs to the item and still has that failure; publishes one "work"
// event by `user`.
Status resolve_work_failure(core::Inner& core, std::string_view user, std::string_view work,
                            const WorkRunRef& run, std::string_view digest, bool resolved);

}  // namespace vok_orchestrate::general
