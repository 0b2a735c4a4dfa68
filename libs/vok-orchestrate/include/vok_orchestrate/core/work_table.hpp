// WorkTable: the project's boards and work items as last committed, kept so that views and
// checks read them without the store, and the order in which their changes commit.
//
// The boards and items are a part of the state (`State::boards`, `State::items`,
// core/work_entries.hpp), behind the one state mutex, which every operation here takes only
// for its own read or write. The commit order (`in_order`, `order`) is the table's own mutex,
// held across every store transaction that writes boards or items and across the events it
// sends, so the copies in the state and the feed follow the commits in order; it comes before
// the state mutex in the lock order (a section that holds the state across such a transaction
// takes the order first).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/core/work_entries.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/event/event_kind.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::board {

// The "work" event of `item` changed by `by`.
event::EventKind changed(const WorkItem& item, std::string_view by);

// The events a work transaction collects, published in order after its commit.
using WorkEvents = std::vector<event::EventKind>;

// The body of a board change (`core::transact_work`): one store transaction over the work
// data, collecting the events to send after its commit.
using WorkBody =
    std::function<Status(vok_store::records::RecordTransaction&, WorkData&, WorkEvents&)>;

}  // namespace vok_orchestrate::board

namespace vok_orchestrate::core {

class LiveTable;

class WorkTable {
 public:
  explicit WorkTable(const LiveTable& live) : live_(&live) {}

  // Runs `change` (a store transaction that writes boards or items, the update of the copies
  // kept here and the sending of its events) with the commit order held; answers what it
  // answers. `change` must not call `in_order` again, and runs with the state mutex free.
  template <class Change>
  decltype(auto) in_order(Change&& change) {
    const std::lock_guard order(order_);
    return std::forward<Change>(change)();
  }
  // The commit order, held by a section of the state that commits boards or items itself:
  // taken before the state mutex; its copies then go into the state it holds.
  [[nodiscard]] std::unique_lock<std::mutex> order() { return std::unique_lock(order_); }

  // Keeps the committed copy of a board or an item (replacing the one of its id).
  void put_board(board::Board board);
  void put_item(board::WorkItem item);
  // Keeps what a committed board change wrote: every board as it read them, and its written
  // and removed items.
  void apply(const board::WorkData& data);

  // The item of that id, if kept.
  std::optional<board::WorkItem> item(std::string_view id) const;
  // Every item, by id.
  std::vector<board::WorkItem> items() const;
  // What the board report shows of the items (board/views.hpp's `board_rows`), taken under
  // the lock without copying the others.
  board::BoardRows rows(std::size_t done_rows) const;
  // Every board, by id.
  std::vector<board::Board> boards() const;
  // The boards' summary text (board/views.hpp).
  std::string summary() const;
  // The newest `updated_ms` of the items of each board that has any.
  std::map<std::string, std::uint64_t> activity() const;
  // Whether an item kept here names a board not kept here (a board went missing): only then
  // has loading items to move onto a board that exists.
  bool has_lost_items() const;

 private:
  const LiveTable* live_;
  std::mutex order_;
};

// Runs `body` as one store transaction of the core's project over its work data, in the
// commit order of the core's work table, and then keeps what it wrote in the table and sends
// the events it collected (so events follow the commits in order). A failure changes neither
// the store, nor the table, nor the event log. The body hands its answer out through what it
// captures; it must not change boards or items through the table itself.
Status transact_work(Inner& core, const board::WorkBody& body);

}  // namespace vok_orchestrate::core
