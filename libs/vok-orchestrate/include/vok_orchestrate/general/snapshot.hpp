// Work snapshots: everything the interface shows of one work item, read in one store
// transaction: the item, its executions (submissions and their receipts), the tree of tasks
// that worked on it, the General turns it caused, its automation run and that run's delivery,
// the failures with this person's marks, and which execution waits to start.
//
// Reads go through the store's field indexes (an item's submissions, a task's item and
// children): the cost of one entry follows the item's own records, not the project's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/general/resolution.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/work_failure.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::general {

inline constexpr std::size_t kPageMost = 100;

struct WorkEntry {
  board::WorkItem item;
  std::optional<admission::WorkTarget> target;    // of the latest top-level submission
  std::optional<vok_core::json::BoxedValue> run;  // the item's automation run, as stored
  std::vector<admission::WorkReceipt> receipts;   // of the top-level submissions, stored order
  std::vector<record::TaskRecord> tasks;          // by (created_ms, id)
  std::vector<std::string> missing_tasks;
  std::vector<TurnOfWork> general;   // by turn (none first), then receipt creation
  std::vector<std::string> origins;  // sorted, distinct
  std::vector<WorkFailure> failures;
  std::optional<std::string> delivery_error;
  std::optional<std::string> active_receipt;  // the latest execution while it has not started
  std::map<std::string, admission::WorkTarget> targets;
  bool conversation_missing = false;

  // Narrows the entry to the conversation of `execution` and answers that conversation's
  // latest receipt.
  Result<admission::WorkReceipt> select_conversation(std::string_view execution);
};

struct WorkPage {
  std::vector<WorkEntry> entries;
  std::optional<std::string> next;  // the cursor of the following page
};

// The request to repeat an item's first execution; JSON {"objective","artifacts","target"}.
struct WorkTemplate {
  std::string objective;
  std::vector<std::string> artifacts;
  admission::WorkTarget target;

  friend bool operator==(const WorkTemplate&, const WorkTemplate&) = default;
};
VOK_JSON_CODEC(WorkTemplate);

Result<WorkEntry> entry(vok_store::records::RecordTransaction& tx, const board::WorkItem& item,
                        std::string_view user);
// The person's items, newest change first, archived or not, at most `limit` (1 to 100) after
// `cursor`.
Result<WorkPage> work_page(core::Inner& core, std::string_view user, bool archived,
                           std::optional<std::string> cursor, std::size_t limit);
Result<WorkPage> work_detail(core::Inner& core, std::string_view user, std::string_view item);
Result<WorkTemplate> work_template(core::Inner& core, std::string_view item,
                                   std::optional<std::string> execution);

}  // namespace vok_orchestrate::general
