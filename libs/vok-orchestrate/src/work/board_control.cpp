// The work board's operations (see control.hpp).
#include "vok_orchestrate/work/board_control.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::board {

namespace json = vok_core::json;
using vok_store::records::RecordTransaction;

namespace {

// Changes the project's boards and items inside core::transact_work callbacks, and reads them back
// through core.work(). A callback looks up its target in WorkData, refuses by returning an error,
// or writes the result and pushes the events that tell of it. Removals first ask live_work whether
// a running automation run still needs the item, and a person's status change asks the wider
// still_executing. take_up stands apart: it moves a live task from one item to another through
// core.live() and core.tasks(), with no work transaction of its own.
constexpr std::size_t kArchiveUserBytes = 256;

bool control_blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

OrchError no_board(std::string_view id) {
  return OrchError::not_allowed(fmt::format("no board `{}`", id));
}
OrchError no_item(std::string_view id) {
  return OrchError::not_allowed(fmt::format("no board item `{}`", id));
}

// Whether an automation run's phase still runs.
Result<bool> control_run_active(RecordTransaction& tx, const std::string& run) {
  // A run with no record is an error here, not false. live_work looks the record up first to avoid
  // that error, while still_executing passes it on.
  const auto stored = VOK_TRY(tx.get_record("automation_run", run));
  if (!stored)
    return std::unexpected(OrchError::not_allowed("the automation execution is missing"));
  const auto phase = stored->find("phase");
  // A phase that is absent or not a string counts as not running, as does any text but these
  // three. A run waiting for approval still counts as active.
  return phase != stored->end() && phase->is_string() &&
         (*phase == "pending" || *phase == "running" || *phase == "waiting_approval");
}

// The automation run the item's removal would strand, if it still runs: the run's settlement
// and its cancellation write its item, and cannot without it. A task of the item is no such
// work: its end finds the item gone and leaves it be.
Result<std::optional<std::string>> live_work(RecordTransaction& tx, const WorkItem& w) {
  // The first lookup makes a missing run record mean no live work, so an item whose run is gone
  // can still be removed. The order matters: control_run_active would answer that same gap with an
  // error.
  if (w.run && VOK_TRY(tx.get_record("automation_run", *w.run)) &&
      VOK_TRY(control_run_active(tx, *w.run)))
    return *w.run;
  return std::nullopt;
}

OrchError still_worked_on(std::string_view item, std::string_view work) {
  return OrchError::not_allowed(
      fmt::format("{} is still being worked on ({}); cancel that work first", item, work));
}

// Whether the person's change of an item's column must wait for its execution.
Result<bool> still_executing(RecordTransaction& tx, WorkData& data, const WorkItem& w) {
  // Looks at three sources in turn: the item's tasks, its automation run, and the submissions that
  // name it. The first unfinished one settles the answer. A task id that data.task does not find
  // is passed over.
  for (const std::string& id : w.tasks) {
    const record::TaskRecord* t = VOK_TRY(data.task(id));
    if (t && record::is_unfinished(t->state)) return true;
  }
  if (w.run && VOK_TRY(control_run_active(tx, *w.run))) return true;
  for (const auto& value :
       VOK_TRY(tx.queries().matching(admission::kSubmissionKind, "receipt.work", w.id))) {
    const auto s = VOK_TRY(json::from_value<admission::Submission>(value));
    // Checks the item id again on the decoded record, and skips submissions whose target is not
    // general, since the state asked for below is that of general work.
    if (s.receipt.work != w.id || !s.target.is_general()) continue;
    const auto now = VOK_TRY(general::state(tx, s.receipt));
    // Work that is pending or starting holds the item just as running work does. Any other state
    // lets the loop go on to the next submission.
    if (now == general::GeneralWorkState::Pending || now == general::GeneralWorkState::Starting ||
        now == general::GeneralWorkState::Running)
      return true;
  }
  return false;
}

// A new item on the change's board, else on the latest board, else on a new board "Board",
// inside the caller's work transaction.
Result<WorkItem> control_add_item(core::Inner& core, WorkData& data, WorkEvents& events,
                                  std::string_view by, std::string_view title,
                                  const WorkChange& change) {
  std::string board_id;
  // A blank board counts as none given, so "  " falls through to the latest board. An unknown id
  // is refused instead of creating a board under that name.
  if (change.board && !control_blank(*change.board)) {
    const std::string trimmed(vok_core::text::trim_white_space(*change.board));
    if (!data.boards.contains(trimmed)) return std::unexpected(no_board(*change.board));
    board_id = trimmed;
  } else if (const Board* latest = VOK_TRY(data.latest_board())) {
    board_id = latest->id;
  } else {
    const Board made = VOK_TRY(data.ensure_board(by, "Board", std::nullopt));
    // Pushed ahead of the item's own event, so the list names the new board before the item that
    // sits on it.
    events.push_back(event::kind::Board{made, std::string(by)});
    board_id = made.id;
  }
  WorkItem w = WorkItem::make(core.project(), board_id, std::string(by),
                              vok_core::text::trim_white_space(title));
  w.state = change.state.value_or(WorkState::Todo);
  // The state was assigned directly, so an item that starts as Done gets its finishing time here.
  if (w.state == WorkState::Done) w.done_ms = record::now_ms();
  // Asked for once board and state are set on the item, because the rank is worked out from the
  // item as it stands.
  w.rank = VOK_TRY(data.rank(w, change.before));
  // apply gets a change with just the note, owner and blocked fields filled from the request.
  // Board, state and position are settled above and are not handed over a second time.
  WorkChange rest;
  rest.note = change.note;
  rest.owner = change.owner;
  rest.blocked = change.blocked;
  VOK_TRY(data.apply(w, by, rest));
  // The event and the caller use the item insert_item returns, since w has been moved from.
  WorkItem out = VOK_TRY(data.insert_item(std::move(w)));
  events.push_back(changed(out, by));
  return out;
}

}  // namespace

Result<Board> add_board(core::Inner& core, std::string_view by, std::string_view goal,
                        std::optional<std::string> chat) {
  if (control_blank(goal)) return std::unexpected(OrchError::not_allowed("a board needs a goal"));
  Board out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction&, WorkData& data, WorkEvents& events) -> Status {
        // A goal that a board already has returns that board, with no event and without using
        // `chat`. Asking twice for one goal therefore gives the same board both times.
        for (const auto& [id, b] : data.boards)
          if (b.is_goal(goal)) {
            out = b;
            return {};
          }
        out = VOK_TRY(data.ensure_board(by, goal, chat));
        events.push_back(event::kind::Board{out, std::string(by)});
        return {};
      }));
  return out;
}

Result<Board> change_board(core::Inner& core, std::string_view by, std::string_view id,
                           std::string_view goal) {
  if (control_blank(goal)) return std::unexpected(OrchError::not_allowed("a board needs a goal"));
  Board out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction&, WorkData& data, WorkEvents& events) -> Status {
        // The board's own id is skipped, so it may be given the goal it already has. This runs
        // before the lookup: an unknown id with a goal in use is refused for the goal, not for the
        // id.
        for (const auto& [other, b] : data.boards)
          if (other != id && b.is_goal(goal))
            return std::unexpected(
                OrchError::not_allowed(fmt::format("another board has the goal \"{}\"", goal)));
        const auto it = data.boards.find(std::string(id));
        if (it == data.boards.end()) return std::unexpected(no_board(id));
        Board b = it->second;
        b.goal = record::clip(goal, kGoalChars);
        VOK_TRY(data.put_board(b));
        events.push_back(event::kind::Board{b, std::string(by)});
        out = std::move(b);
        return {};
      }));
  return out;
}

Result<Board> remove_board(core::Inner& core, std::string_view id) {
  Board out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction& tx, WorkData& data, WorkEvents& events) -> Status {
        const auto it = data.boards.find(std::string(id));
        if (it == data.boards.end()) return std::unexpected(no_board(id));
        // Copied before the removal, because the last event and the caller still need the id and
        // goal once the board is gone.
        out = it->second;
        std::vector<WorkItem> items;
        // Copies the items themselves, so the removal loop does not depend on pointers into data
        // that remove_item is changing.
        for (const WorkItem* w : VOK_TRY(data.items_on(id))) items.push_back(*w);
        // All items are checked before the first is removed. With three items and a live run on
        // the third, the refusal comes while all three are still in place.
        for (const WorkItem& w : items)
          if (const auto work = VOK_TRY(live_work(tx, w)))
            return std::unexpected(still_worked_on(w.id, *work));
        for (const WorkItem& w : items) {
          VOK_TRY(data.remove_item(w.id));
          events.push_back(event::kind::WorkRemoved{w.id, w.title});
        }
        VOK_TRY(data.remove_board(id));
        events.push_back(event::kind::BoardRemoved{out.id, out.goal});
        return {};
      }));
  return out;
}

Result<WorkItem> add_work(core::Inner& core, std::string_view by, std::string_view title,
                          WorkChange change) {
  if (control_blank(title)) return std::unexpected(OrchError::not_allowed("an item needs a title"));
  WorkItem out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction&, WorkData& data, WorkEvents& events) -> Status {
        // Starts from an empty list, so it holds just this pass's events: one for a board if one
        // had to be made, and one for the item.
        events.clear();
        out = VOK_TRY(control_add_item(core, data, events, by, title, change));
        return {};
      }));
  return out;
}

Result<WorkItem> change_work(core::Inner& core, std::string_view by, std::string_view id,
                             WorkChange change) {
  WorkItem out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction& tx, WorkData& data, WorkEvents& events) -> Status {
        const WorkItem* found = VOK_TRY(data.item(id));
        if (!found) return std::unexpected(no_item(id));
        WorkItem w = *found;
        // Only changes made as "user" wait for running work; other callers may set the state
        // meanwhile. Naming the state the item already has, or changing other fields, skips the
        // check.
        if (by == "user" && change.state && *change.state != w.state &&
            VOK_TRY(still_executing(tx, data, w)))
          return std::unexpected(OrchError::not_allowed(
              "wait for this execution to finish before changing its status"));
        bool moved = false;
        if (change.board && !control_blank(*change.board)) {
          const std::string trimmed(vok_core::text::trim_white_space(*change.board));
          // Naming the board the item is already on is no move: no step is recorded, and the rank
          // is not renewed on that account.
          if (trimmed != w.board) {
            const auto to = data.boards.find(trimmed);
            if (to == data.boards.end()) return std::unexpected(no_board(trimmed));
            w.board = trimmed;
            w.step(by, "moved it to the board \"" + to->second.goal + "\"");
            moved = true;
          }
        }
        if (change.state) w.set_state(by, *change.state);
        // Comes after the board and state are set, for the same reason as in control_add_item. A
        // change of the note alone keeps the item's place.
        if (change.state || change.before || moved) w.rank = VOK_TRY(data.rank(w, change.before));
        VOK_TRY(data.apply(w, by, change));
        w.updated_ms = record::now_ms();
        VOK_TRY(data.put_item(w));
        events.push_back(changed(w, by));
        out = std::move(w);
        return {};
      }));
  return out;
}

Result<WorkItem> remove_work(core::Inner& core, std::string_view id) {
  WorkItem out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction& tx, WorkData& data, WorkEvents& events) -> Status {
        const WorkItem* found = VOK_TRY(data.item(id));
        if (!found) return std::unexpected(no_item(id));
        // The event and the return value come from this copy, as `found` must not be relied on
        // after remove_item.
        out = *found;
        if (const auto work = VOK_TRY(live_work(tx, out)))
          return std::unexpected(still_worked_on(out.id, *work));
        VOK_TRY(data.remove_item(id));
        events.push_back(event::kind::WorkRemoved{out.id, out.title});
        return {};
      }));
  return out;
}

Result<WorkItem> archive_work(core::Inner& core, std::string_view user, std::string_view id,
                              bool archived) {
  // The limit counts bytes, not characters: 256 bytes pass and 257 are refused.
  if (user.empty() || user.size() > kArchiveUserBytes)
    return std::unexpected(OrchError::not_allowed("a user identity is required"));
  WorkItem out;
  VOK_TRY(core::transact_work(
      core, [&](RecordTransaction&, WorkData& data, WorkEvents& events) -> Status {
        const WorkItem* found = VOK_TRY(data.item(id));
        if (!found) return std::unexpected(no_item(id));
        WorkItem w = *found;
        // Erasing first keeps a user in the list at most once. Archiving twice for "u1" goes from
        // ["u1"] to [] and back to ["u1"]. Unarchiving for a user who is not listed leaves the
        // list as it was, yet the item is still written and an event pushed.
        std::erase(w.archived_by, std::string(user));
        if (archived) w.archived_by.emplace_back(user);
        VOK_TRY(data.put_item(w));
        events.push_back(changed(w, user));
        out = std::move(w);
        return {};
      }));
  return out;
}

// This reader and those below ask core.work() directly and open no work transaction here.
std::vector<WorkItem> board_items(core::Inner& core) {
  return ordered(core.work().items());
}

BoardRows board_rows(core::Inner& core, std::size_t done_rows) {
  return core.work().rows(done_rows);
}

std::string board_summary(core::Inner& core) {
  return core.work().summary();
}

std::vector<Board> boards(core::Inner& core) {
  return latest_by_activity(core.work().boards(), core.work().activity());
}

std::optional<WorkItem> work_item(core::Inner& core, std::string_view id) {
  return core.work().item(id);
}

// Hands the owner's first unfinished task serving one of `works` over to `work`, and returns the
// task's updated copy. An empty optional means no task was handed over; an error means the
// hand-over could not be saved.
Result<std::optional<record::TaskRecord>> take_up(core::Inner& core, std::string_view owner,
                                                  const std::vector<std::string>& works,
                                                  std::string_view work) {
  // A task that names no item serves none, so it is never taken up.
  const auto serves = [&](const record::TaskRecord& t) {
    return t.work && std::ranges::find(works, *t.work) != works.end();
  };
  const auto fits = [&](const record::TaskRecord& t) {
    return serves(t) && t.owner == owner && record::is_unfinished(t.state);
  };
  for (const record::TaskRecord& candidate : core.tasks().all()) {
    if (!fits(candidate)) continue;
    // Looked at again: it may have ended or been handed on since the copies were taken.
    auto handed = core.live().hand_work(candidate.id, fits, work);
    // A hand-over that does not come about ends the search; later candidates are not tried.
    if (!handed) return std::nullopt;
    // The live task is changed first and saved second, with the version the hand-over gave. If
    // saving fails, the hand-over is undone, so the live task does not stay on an item its saved
    // record does not name.
    if (auto saved = core.tasks().save_task(handed->copy, handed->version); !saved) {
      core.live().undo_hand(candidate.id, *handed);
      return std::unexpected(saved.error());
    }
    return std::move(handed->copy);
  }
  return std::nullopt;
}

}  // namespace vok_orchestrate::board
