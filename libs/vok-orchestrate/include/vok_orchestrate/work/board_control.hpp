// The work board's operations: adding, changing and removing boards and items, archiving an
// item for one person, the reads the views answer from, and taking up a task for new work.
//
// Every write checks its arguments, then runs as one work transaction of the core
// (`core::transact_work`, without the state mutex): the work table's commit order is held
// across the transaction, the update of the copies in the state (a short hold of the state
// mutex) and the publication of the "board",
// "board_removed", "work" and "work_removed" events it collected. A refusal or a store failure
// changes nothing and publishes nothing. The reads answer from the table's copies only.
//
// Actors: "user" is the person, "chat" a conversation's own agent, any other name an agent.
//
// Removal refuses an item whose automation run still runs: the run's settlement and its
// cancellation write the item, and would find it gone for good. Cancel the run first. An item
// an agent's task works on is removed all the same, and the task is not touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_change.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::board {

// The board of `goal`, found (unchanged, nothing published) or made.
Result<Board> add_board(core::Inner& core, std::string_view by, std::string_view goal,
                        std::optional<std::string> chat);
Result<Board> change_board(core::Inner& core, std::string_view by, std::string_view id,
                           std::string_view goal);
// Removes the board and its items; refused while the automation run of one of them runs.
Result<Board> remove_board(core::Inner& core, std::string_view id);

// A new item on the change's board, else on the latest board, else on a new board "Board".
Result<WorkItem> add_work(core::Inner& core, std::string_view by, std::string_view title,
                          WorkChange change);
// The person may not change the column of an item whose execution still runs.
Result<WorkItem> change_work(core::Inner& core, std::string_view by, std::string_view id,
                             WorkChange change);
// Refused while live work points at the item.
Result<WorkItem> remove_work(core::Inner& core, std::string_view id);
// Marks (or unmarks) the item archived for `user` (1 to 256 bytes); nothing else changes.
Result<WorkItem> archive_work(core::Inner& core, std::string_view user, std::string_view id,
                              bool archived);

// Every item in board order; every board latest first; one item.
std::vector<WorkItem> board_items(core::Inner& core);
std::vector<Board> boards(core::Inner& core);
// What the board report shows of the items (views.hpp's `board_rows`).
BoardRows board_rows(core::Inner& core, std::size_t done_rows);
std::optional<WorkItem> work_item(core::Inner& core, std::string_view id);
// The boards' summary (views.hpp's `summary`), read under the state mutex without copying
// the items: what the board tool's description says, at the same cost for any number of items.
std::string board_summary(core::Inner& core);

// Hands the first live task of `owner` serving one of `works` over to `work`: its record's
// `work` becomes `work`, looked at again under the state mutex (still there, still live, still
// serving one of `works`), and saved. None when no task qualifies. A failed save is reported
// and the in-memory change undone.
Result<std::optional<record::TaskRecord>> take_up(core::Inner& core, std::string_view owner,
                                                  const std::vector<std::string>& works,
                                                  std::string_view work);

}  // namespace vok_orchestrate::board
