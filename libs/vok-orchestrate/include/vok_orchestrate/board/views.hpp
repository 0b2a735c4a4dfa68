// The work board's derived views, pure functions over copies of boards and items: the three
// orders (latest-first boards, board order of items, rank order within a column), the counts
// and summary texts, and an item's one-line text (`line`).
//
// Every order is a stable sort. The summary names the first six boards, each goal as stored
// between double quotes, nothing in it escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"

namespace vok_orchestrate::board {

// The boards, the most recently active first (a board's creation or any of its items' last
// change), ties by descending id.
std::vector<Board> latest_first(std::vector<Board> boards, const std::vector<WorkItem>& items);
// The same order from each board's latest item change (`activity`, by board id, as the core
// keeps it), without the items.
std::vector<Board> latest_by_activity(std::vector<Board> boards,
                                      const std::map<std::string, std::uint64_t>& activity);
// To do, then doing, each by rank and then creation; then done, the latest finished first
// and those without a finish time last.
std::vector<WorkItem> ordered(std::vector<WorkItem> items);
// What the person's board report shows of the items: every item not done, and of each
// board's done items the latest `done_rows`, all in board order, beside the count of each
// board's done items. Taken from the items as the core keeps them (by id) without copying any
// other: the report costs what it shows, however many items are done.
struct BoardRows {
  std::vector<WorkItem> items;
  std::map<std::string, std::size_t> done;  // by board id; a board without any is left out
};
BoardRows board_rows(const std::map<std::string, WorkItem>& items, std::size_t done_rows);
// Whether `a` comes before `b` in the board report's rows: board order, ties by id (the order
// `ordered` gives items taken by id). A strict total order over items of distinct ids.
bool row_before(const WorkItem* a, const WorkItem* b);
// Whether `a` ranks before `b` within a column: by rank alone.
bool rank_order(const WorkItem* a, const WorkItem* b);

// "{todo} to do, {doing} in progress, {done} done" and ", {n} blocked" when open items are
// blocked.
std::string counts(const std::vector<const WorkItem*>& items);
// "There are no boards yet." or "Boards: {parts}." for the first six boards in the given
// order, and "{n} older".
std::string summary(const std::vector<Board>& boards, const std::vector<WorkItem>& items);
// The same summary of the boards and items as the core keeps them (by id), latest first, in
// one pass over the items and without copying them.
std::string summary(const std::map<std::string, Board>& boards,
                    const std::map<std::string, WorkItem>& items);
// "{id} [{state}, {owner}] {title} (blocked: {blocker})", the owner "user" written as "the
// person" and the blocker clipped to 120 characters.
std::string line(const WorkItem& item);

}  // namespace vok_orchestrate::board
