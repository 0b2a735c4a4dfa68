// Settling and cancelling General work (see settle.hpp).
#include "vok_orchestrate/general/settle.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using board::WorkData;
using board::WorkEvents;
using vok_store::records::RecordTransaction;

namespace {

// Bound for the lines added to an item's history. The blocker has a larger role and its own bound,
// board::kBlockerChars, so one error text may be cut at two different lengths.
constexpr std::size_t kSettleLineChars = 200;

// Moves the item by the result's state.
void settle_item(board::WorkItem& w, const GeneralWorkResult& r) {
  switch (r.state) {
    case GeneralWorkState::Completed: {
      w.state = board::WorkState::Done;
      // Takes the time of the result and not the current time, so an item settled late still shows
      // when its work ended.
      w.done_ms = r.at_ms;
      w.blocked.reset();
      w.step("user", "finished: " + (r.answer ? record::clip(*r.answer, kSettleLineChars) : ""));
      return;
    }
    // The item keeps its state; only the blocker and a history line tell of the failure.
    case GeneralWorkState::Failed:
    case GeneralWorkState::Interrupted: {
      const std::string why = r.error ? *r.error : std::string("the conversation was interrupted");
      // The error, within the bound every blocker keeps: it is a model service's or a
      // program's text, and the board's listing and the item's event copy the blocker whole.
      w.blocked = record::clip(why, board::kBlockerChars);
      w.step("user", record::clip(why, kSettleLineChars));
      return;
    }
    case GeneralWorkState::Cancelled:
      // Puts the item back among the work to do and clears the finish time and blocker, so no
      // trace of an earlier ending contradicts the new state.
      w.state = board::WorkState::Todo;
      w.done_ms.reset();
      w.blocked.reset();
      w.step("user", "cancelled");
      return;
    case GeneralWorkState::Pending:
    case GeneralWorkState::Starting:
    case GeneralWorkState::Running:
    case GeneralWorkState::Deleted:
      return;
  }
}

}  // namespace

// Stores the turn's result once and moves the work item with it. Later calls return the result and
// leave the item alone, so the call can be repeated. An empty return means that the turn has no
// result yet.
Result<std::optional<GeneralWorkResult>> settle_general_work(core::Inner& core,
                                                             std::string_view receipt) {
  std::optional<GeneralWorkResult> out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction& tx, WorkData& data, WorkEvents& events) -> Status {
        // Starts from an empty value so that, if the callback is run again, nothing from the
        // earlier run is returned.
        out.reset();
        const auto submission = VOK_TRY(read_submission(tx, receipt));
        if (!submission)
          return std::unexpected(OrchError::not_allowed("no work submission with that identity"));
        // A stored result means that this step was already done. Settling again would add a second
        // history line and could overwrite a state the item was given since.
        if (VOK_TRY(tx.get_record(kResultKind, receipt))) {
          out = VOK_TRY(result(tx, submission->receipt));
          return {};
        }
        out = VOK_TRY(result(tx, submission->receipt));
        if (!out) return {};
        VOK_TRY(tx.insert_record(kResultKind, receipt, VOK_TRY(json::to_value(*out))));
        board::WorkItem* item = VOK_TRY(data.item(submission->receipt.work));
        if (!item) return {};
        // One unfinished task keeps the item from being moved: the result is stored, but the item
        // must not read as done while other work on it goes on.
        for (const std::string& id : item->tasks) {
          const record::TaskRecord* t = VOK_TRY(data.task(id));
          if (t && record::is_unfinished(t->state)) return {};
        }
        board::WorkItem changed = *item;
        settle_item(changed, *out);
        VOK_TRY(data.put_item(changed));
        events.push_back(board::changed(changed, "user"));
        return {};
      }));
  return out;
}

// Returns true only if this call cancelled the turn. A turn that is past Starting gives false
// without an error, and so does one whose conversation already holds a turn at that index.
Result<bool> cancel_unstarted_general_work(core::Inner& core, std::string_view receipt) {
  bool cancelled = false;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction& tx, WorkData& data, WorkEvents& events) -> Status {
        cancelled = false;
        const auto submission = VOK_TRY(read_submission(tx, receipt));
        if (!submission)
          return std::unexpected(OrchError::not_allowed("the admitted message is unavailable"));
        const WorkReceipt& r = submission->receipt;
        const GeneralWorkState now = VOK_TRY(state(tx, r));
        if (now != GeneralWorkState::Pending && now != GeneralWorkState::Starting) return {};
        // A pending or starting state has read the slot: the receipt carries its index.
        const std::uint32_t index = *r.turn;
        // The conversation is checked as well as the state: a turn recorded at this index shows
        // that the work was carried out, so a Cancelled result would contradict it.
        if (VOK_TRY(tx.get_session_turn(r.conversation, index))) return {};
        const GeneralWorkResult kept{
            r.id,         r.conversation, index, GeneralWorkState::Cancelled,
            std::nullopt, std::nullopt,   {},    record::now_ms()};
        VOK_TRY(tx.insert_record(kResultKind, r.id, VOK_TRY(json::to_value(kept))));
        const auto slot = VOK_TRY(read_slot(tx, r.conversation, index));
        if (!slot)
          return std::unexpected(OrchError::not_allowed("the admitted General turn is missing"));
        // Only a slot without an owner is deleted. One that has been claimed is left for its
        // owner, and the Cancelled result stored above tells how the turn ended.
        if (!slot->owner) VOK_TRY(tx.delete_record(kSlotKind, slot_id(r.conversation, index)));
        board::WorkItem* item = VOK_TRY(data.item(r.work));
        if (!item) return std::unexpected(OrchError::not_allowed("the work item is unavailable"));
        board::WorkItem changed = *item;
        // Adds a history line and leaves the item's state as it was, since the work never began.
        changed.step("user", "cancelled before starting");
        VOK_TRY(data.put_item(changed));
        events.push_back(board::changed(changed, "user"));
        cancelled = true;
        return {};
      }));
  return cancelled;
}

}  // namespace vok_orchestrate::general
