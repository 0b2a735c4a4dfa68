// The kept boards and items and their commit order; see work_table.hpp.

#include "vok_orchestrate/core/work_table.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::core {

// Keeps boards and work items in the live state, in step with the store, and answers reads about
// them. transact_work runs a body in a store transaction, applies the outcome to the live state
// and then emits the events, all within in_order. WorkTable takes the live lock in its methods and
// hands out copies, so nothing it returns depends on the lock. WorkEntries does no locking of its
// own; it keeps indexes by board and of open items beside the items, and each change must update
// both together.
void WorkTable::put_board(board::Board board) {
  auto state = live_->lock();
  std::string id = board.id;
  state->boards.insert_or_assign(std::move(id), std::move(board));
}

void WorkTable::put_item(board::WorkItem item) {
  live_->lock()->items.keep(std::move(item));
}

// Boards are replaced whole, items only where the data names them as changed or removed. One lock
// covers both, so no reader sees the new boards with the old items.
void WorkTable::apply(const board::WorkData& data) {
  auto state = live_->lock();
  state->boards = data.boards;
  for (const auto& [id, w] : data.changed()) state->items.keep(w);
  for (const auto& id : data.removed()) state->items.forget(id);
}

std::optional<board::WorkItem> WorkTable::item(std::string_view id) const {
  auto state = live_->lock();
  const auto& items = state->items.by_id();
  const auto it = items.find(std::string(id));
  if (it == items.end()) return std::nullopt;
  return it->second;
}

std::vector<board::WorkItem> WorkTable::items() const {
  std::vector<board::WorkItem> out;
  auto state = live_->lock();
  const auto& items = state->items.by_id();
  out.reserve(items.size());
  for (const auto& [id, w] : items) out.push_back(w);
  return out;
}

std::vector<board::Board> WorkTable::boards() const {
  std::vector<board::Board> out;
  auto state = live_->lock();
  out.reserve(state->boards.size());
  for (const auto& [id, b] : state->boards) out.push_back(b);
  return out;
}

board::BoardRows WorkTable::rows(std::size_t done_rows) const {
  // The temporary lock lives until the end of the full expression, so the rows are built before it
  // is released.
  return live_->lock()->items.rows(done_rows);
}

std::string WorkTable::summary() const {
  auto state = live_->lock();
  return board::summary(state->boards, state->items.by_id());
}

std::map<std::string, std::uint64_t> WorkTable::activity() const {
  return live_->lock()->items.activity();
}

bool WorkTable::has_lost_items() const {
  auto state = live_->lock();
  return state->items.lost_from(state->boards);
}

// ---- the items in the state ----

void WorkEntries::keep(board::WorkItem item) {
  const auto [it, added] = items_.try_emplace(item.id);
  // The old value must leave the indexes before it is overwritten, as unindex finds its entries by
  // the old board and update time. An item moved from board "a" to "b" would otherwise stay listed
  // under "a". A new entry is still blank and was never indexed.
  if (!added) unindex(it->second);
  it->second = std::move(item);
  index(it->second);
}

void WorkEntries::forget(const std::string& id) {
  const auto it = items_.find(id);
  if (it == items_.end()) return;
  // The indexes hold pointers to the stored item, so they must let go of it before the erase
  // destroys it.
  unindex(it->second);
  items_.erase(it);
}

// Stores the address of `item`, so the argument must be the element inside items_, never a local
// copy. Done items are grouped by board, while all others share one set across boards.
void WorkEntries::index(const board::WorkItem& item) {
  BoardItems& of = by_board_[item.board];
  of.updated.insert(item.updated_ms);
  if (item.state == board::WorkState::Done)
    of.done.insert(&item);
  else
    open_.insert(&item);
}

void WorkEntries::unindex(const board::WorkItem& item) {
  const auto at = by_board_.find(item.board);
  if (at == by_board_.end()) return;
  BoardItems& of = at->second;
  // Erasing through the iterator takes away one entry at most, where erasing by value could drop
  // equal times that belong to other items of the board.
  if (const auto u = of.updated.find(item.updated_ms); u != of.updated.end()) of.updated.erase(u);
  of.done.erase(&item);
  open_.erase(&item);
  // A board's entry goes with its last item. activity reads the last update time without checking
  // that there is one, and lost_from takes each key as a board that items still name.
  if (of.updated.empty()) by_board_.erase(at);
}

board::BoardRows WorkEntries::rows(std::size_t done_rows) const {
  // What board::board_rows gives of the items, read from the indexes.
  board::BoardRows out;
  std::vector<const board::WorkItem*> shown(open_.begin(), open_.end());
  for (const auto& [board, of] : by_board_) {
    if (of.done.empty()) continue;
    // Counts all done items of the board, not just those shown: with 5 done and done_rows at 2,
    // the count is 5 and two rows are added.
    out.done.emplace(board, of.done.size());
    std::size_t kept = 0;
    for (auto it = of.done.begin(); it != of.done.end() && kept < done_rows; ++it, ++kept)
      shown.push_back(*it);
  }
  // The rows were gathered set by set, so they need one common order. Pointers are sorted and the
  // items copied once, afterwards.
  std::ranges::sort(shown, RowBefore());
  out.items.reserve(shown.size());
  for (const board::WorkItem* w : shown) out.items.push_back(*w);
  return out;
}

std::map<std::string, std::uint64_t> WorkEntries::activity() const {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [board, of] : by_board_) out.emplace(board, *of.updated.rbegin());
  return out;
}

bool WorkEntries::lost_from(const std::map<std::string, board::Board>& boards) const {
  // The items are kept by the board they name: one look a board, not one an item.
  return std::ranges::any_of(by_board_,
                             [&](const auto& entry) { return !boards.contains(entry.first); });
}

Status transact_work(Inner& core, const board::WorkBody& body) {
  return core.work().in_order([&]() -> Status {
    board::WorkEvents events;
    std::optional<board::WorkData> kept;
    VOK_TRY(core.store().records().transact(
        core.project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          // Cleared at the start of the callback, so a run that did not commit leaves no events or
          // data behind for another run.
          events.clear();
          kept.reset();
          board::WorkData data = VOK_TRY(board::WorkData::load(tx));
          VOK_TRY(body(tx, data, events));
          kept.emplace(std::move(data));
          return {};
        }));
    // Reached only when the transaction succeeded, so `kept` is set and the live state never takes
    // on work that failed to commit. Events go out after this, so a listener that reads the table
    // finds the change in place.
    core.work().apply(*kept);
    for (auto& e : events) core.events().emit(std::move(e));
    return {};
  });
}

}  // namespace vok_orchestrate::core

namespace vok_orchestrate::board {

event::EventKind changed(const WorkItem& w, std::string_view by) {
  return event::kind::Work{w, std::string(by)};
}

}  // namespace vok_orchestrate::board
