// WorkData: the project's work as one store transaction sees it, with the board rules that
// transaction works by: finding or making the board of a goal, reattaching items whose board
// is gone, placing an item in its column, applying a requested change, and whether an item
// may be taken up by an agent.
//
// `load` reads every board, work item, task and agent of the project, so one record that does
// not decode fails the transaction whichever record it is. What the transaction writes through
// here is kept in the maps, so its later steps see it, and remembered (`changed`, `removed`),
// so the core's work table can be brought up to date after the commit (core/work_table.hpp,
// `transact_work`).
//
// A WorkData lives for one transaction; it is never kept across transactions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_change.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::board {

class WorkData {
 public:
  // Reads every board, item, task and agent of the transaction's project.
  static Result<WorkData> load(vok_store::records::RecordTransaction& tx);

  std::map<std::string, Board> boards;                // by board id
  std::map<std::string, WorkItem> items;              // by item id
  std::map<std::string, record::TaskRecord> tasks;    // by task id
  std::map<std::string, record::AgentRecord> agents;  // by agent name

  // ---- lookups in the maps ----
  // The item, or null when there is none (or it was removed here).
  Result<WorkItem*> item(std::string_view id);
  // The items standing on `board`, in id order.
  Result<std::vector<WorkItem*>> items_on(std::string_view board);
  Result<const record::TaskRecord*> task(std::string_view id);
  Result<const record::AgentRecord*> agent(std::string_view name);
  // The latest activity of `board`: its creation or its newest item's change.
  Result<std::uint64_t> latest_activity(const Board& board);
  // The first board in latest-first order, or null when the project has none.
  Result<const Board*> latest_board();

  // ---- writes, into the transaction and kept here ----
  Status put_item(const WorkItem& item);
  Result<WorkItem> insert_item(WorkItem item);
  Status remove_item(std::string_view id);
  Status put_board(const Board& board);
  Status remove_board(std::string_view id);

  // ---- the board rules ----
  // The board of `goal` (`Board::is_goal`), or a new one made and inserted.
  Result<Board> ensure_board(std::string_view by, std::string_view goal,
                             std::optional<std::string> chat);
  // Moves every item whose board is gone onto the board "Board" (reused when it exists).
  Status repair_boards(std::string_view project);
  // The rank `item` takes among the other items of its board and state, before `before`
  // when that names one of them, else last.
  Result<double> rank(const WorkItem& item, const std::optional<std::string>& before);
  // Applies title, note, owner and blocked of `change` to `item` in memory.
  Status apply(WorkItem& item, std::string_view by, const WorkChange& change);
  // The newest unfinished task of the item that belongs to an agent other than `agent`.
  Result<std::optional<record::TaskRecord>> blocking_task(const WorkItem& item,
                                                          std::string_view agent);
  Status claimable(const WorkItem& item, std::string_view agent);

  // What was written through here, for the core's cache.
  const std::map<std::string, WorkItem>& changed() const { return changed_; }
  const std::set<std::string>& removed() const { return removed_; }

 private:
  explicit WorkData(vok_store::records::RecordTransaction& tx) : tx_(&tx) {}

  vok_store::records::RecordTransaction* tx_;
  std::map<std::string, WorkItem> changed_;
  std::set<std::string> removed_;
};

}  // namespace vok_orchestrate::board
