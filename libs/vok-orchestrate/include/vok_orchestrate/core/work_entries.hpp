// WorkEntries: the project's work items as a part of the state (`State::items`), by id, with
// what the board report and the boards' order read kept beside them, updated with every write:
// the items not done, each board's done items in the report's order and the change times of
// each board's items. The report and the order cost what they show, however many items are
// done: they never pass over every item.
//
// Not thread safe: it is a part of `State`, behind the state mutex; `WorkTable` is the
// component's way to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_item.hpp"

namespace vok_orchestrate::core {

class WorkEntries {
 public:
  WorkEntries() = default;
  // The indexes point into the items: an entry is never copied.
  WorkEntries(const WorkEntries&) = delete;
  WorkEntries& operator=(const WorkEntries&) = delete;

  // Keeps `item` under its id, replacing the one kept, and forgets the one of `id`.
  void keep(board::WorkItem item);
  void forget(const std::string& id);

  const std::map<std::string, board::WorkItem>& by_id() const { return items_; }
  // What the board report shows of the items (board/views.hpp's `board_rows`), read from the
  // indexes.
  board::BoardRows rows(std::size_t done_rows) const;
  // The newest `updated_ms` of the items of each board that has any.
  std::map<std::string, std::uint64_t> activity() const;
  // Whether an item names a board `boards` lacks.
  bool lost_from(const std::map<std::string, board::Board>& boards) const;

 private:
  // The report's order, ties by id (two items never share one, so none hides another).
  struct RowBefore {
    bool operator()(const board::WorkItem* a, const board::WorkItem* b) const {
      return board::row_before(a, b);
    }
  };
  // The items of one board (by the board id an item names, a board kept or not).
  struct BoardItems {
    std::set<const board::WorkItem*, RowBefore> done;  // its done items in the report's order
    std::multiset<std::uint64_t> updated;              // every item's `updated_ms`
  };
  void index(const board::WorkItem& item);
  void unindex(const board::WorkItem& item);

  // The items by id: their nodes never move, so the indexes below point into them.
  std::map<std::string, board::WorkItem> items_;
  std::set<const board::WorkItem*> open_;  // the items not done
  std::map<std::string, BoardItems, std::less<>> by_board_;
};

}  // namespace vok_orchestrate::core
