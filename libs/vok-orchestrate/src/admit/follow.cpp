// A work item following the end of one of its tasks, once per end; see admit.hpp.
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::admission {

namespace json = vok_core::json;
using record::TaskRecord;
using record::TaskState;

namespace {

// What the item remembers of a task's end: [state, result, error, finished_ms, outputs].
Result<json::Value> follow_settled_value(const TaskRecord& task) {
  // The value is compared whole with the stored one, so the order and number of entries must stay
  // as they are: another shape would make an end already followed look new. Null marks an absent
  // field, which keeps a missing result apart from an empty one.
  json::Value v = json::Value::array();
  v.push_back(VOK_TRY(json::to_value(task.state)));
  v.push_back(task.result ? json::Value(*task.result) : json::Value());
  v.push_back(task.error ? json::Value(*task.error) : json::Value());
  v.push_back(task.finished_ms ? json::Value(*task.finished_ms) : json::Value());
  v.push_back(VOK_TRY(json::to_value(task.outputs)));
  return v;
}

// `work_follows` in the work table's commit order.
Status follow_in_order(core::Inner& core, const TaskRecord& ended) {
  // Filled as the last step of the transaction, so every early return leaves it empty and the live
  // table and events untouched.
  std::optional<board::WorkItem> changed;
  std::string actor;
  VOK_TRY(core.store().records().transact(
      core.project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
        // The stored task decides, not the caller's copy, which supplies the ids alone. If the
        // stored one is no longer finished, there is no end to follow.
        const auto task_value = VOK_TRY(tx.get_record(record::kTaskKind, ended.id));
        if (!task_value) return {};
        const TaskRecord task = VOK_TRY(json::from_value<TaskRecord>(*task_value));
        if (!record::is_finished(task.state)) return {};
        const auto item_value = VOK_TRY(tx.get_record(board::kWorkKind, *ended.item));
        if (!item_value) return {};
        board::WorkItem item = VOK_TRY(json::from_value<board::WorkItem>(*item_value));
        // An item with an automation execution set is left as it is: no step, no state change and
        // no marker.
        if (item.run) return {};
        const std::string settled_id = item.id + "/" + task.id;
        const json::Value settled = VOK_TRY(follow_settled_value(task));
        // The same end reported twice stops here, so its step is not added again. A task that
        // failed and later finished has a different value and is followed once more.
        if (const auto earlier = VOK_TRY(tx.get_record(kSettledKind, settled_id));
            earlier && *earlier == settled)
          return {};
        // Only the item's own tasks are read, each by its id.
        bool others_active = false;
        // A task whose record is gone counts as not active, so it cannot keep the item open.
        for (const std::string& id : item.tasks) {
          if (id == task.id || others_active) continue;
          const auto other = VOK_TRY(tx.get_record(record::kTaskKind, id));
          if (!other) continue;
          others_active =
              record::is_unfinished(VOK_TRY(json::from_value<TaskRecord>(*other)).state);
        }
        switch (task.state) {
          case TaskState::Cancelled:
            item.step(task.owner, fmt::format("{} was cancelled", task.id));
            // Back to the list when nothing else is running: with a second task unfinished the
            // item stays Doing, and an item already Done is not reopened.
            if (!others_active && item.state == board::WorkState::Doing)
              item.state = board::WorkState::Todo;
            break;
          case TaskState::Failed: {
            const std::string reason = record::clip(task.error.value_or("no reason given"), 200);
            item.step(task.owner, fmt::format("{} failed: {}", task.id, reason));
            // A failure marks the item blocked even while other tasks run, and leaves its state
            // alone.
            if (item.state != board::WorkState::Done) item.blocked = reason;
            break;
          }
          default: {
            const std::string answer = record::clip(task.result.value_or(""), 200);
            item.step(task.owner, fmt::format("finished {}: {}", task.id, answer));
            // With tasks A and B, A finishing first adds a step and no more; B finishing after it
            // closes the item and clears any earlier block.
            if (!others_active && item.state != board::WorkState::Done) {
              item.state = board::WorkState::Done;
              item.done_ms = record::now_ms();
              item.blocked.reset();
            }
            break;
          }
        }
        // Item and marker are written in one transaction. Apart, a failure between them could
        // repeat the step on the next report, or lose it for good.
        VOK_TRY(tx.put_record(board::kWorkKind, item.id, VOK_TRY(json::to_value(item))));
        VOK_TRY(tx.put_record(kSettledKind, settled_id, settled));
        actor = task.owner;
        changed = std::move(item);
        return {};
      }));
  // Reached after the transaction succeeded, so the table and the listeners see a stored item.
  if (changed) {
    core.work().put_item(*changed);
    core.events().emit(event::kind::Work{*changed, actor});
  }
  return {};
}

}  // namespace

Status work_follows(core::Inner& core, const TaskRecord& ended) {
  // `follow_in_order` dereferences `ended.item` without testing it, so this check must come first.
  if (!ended.item) return {};
  return core.work().in_order([&]() -> Status { return follow_in_order(core, ended); });
}

}  // namespace vok_orchestrate::admission
