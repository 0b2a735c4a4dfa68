// The kept boards and items and their commit order; see work_table.hpp.

#include "vok_orchestrate/core/work_table.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::core {

void WorkTable::put_board(board::Board board) {
  const std::lock_guard held(mutex_);
  std::string id = board.id;
  boards_.insert_or_assign(std::move(id), std::move(board));
}

void WorkTable::put_item(board::WorkItem item) {
  const std::lock_guard held(mutex_);
  const std::string id = item.id;
  keep(id, std::move(item));
}

void WorkTable::apply(const board::WorkData& data) {
  const std::lock_guard held(mutex_);
  boards_ = data.boards;
  for (const auto& [id, w] : data.changed()) keep(id, w);
  for (const auto& id : data.removed()) forget(id);
}

void WorkTable::keep(const std::string& id, board::WorkItem item) {
  const auto [it, added] = items_.try_emplace(id);
  if (!added) unindex(it->second);
  it->second = std::move(item);
  index(it->second);
}

void WorkTable::forget(const std::string& id) {
  const auto it = items_.find(id);
  if (it == items_.end()) return;
  unindex(it->second);
  items_.erase(it);
}

void WorkTable::index(const board::WorkItem& item) {
  BoardItems& of = by_board_[item.board];
  of.updated.insert(item.updated_ms);
  if (item.state == board::WorkState::Done)
    of.done.insert(&item);
  else
    open_.insert(&item);
}

void WorkTable::unindex(const board::WorkItem& item) {
  const auto at = by_board_.find(item.board);
  if (at == by_board_.end()) return;
  BoardItems& of = at->second;
  if (const auto u = of.updated.find(item.updated_ms); u != of.updated.end()) of.updated.erase(u);
  of.done.erase(&item);
  open_.erase(&item);
  if (of.updated.empty()) by_board_.erase(at);
}

std::optional<board::WorkItem> WorkTable::item(std::string_view id) const {
  const std::lock_guard held(mutex_);
  const auto it = items_.find(std::string(id));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<board::WorkItem> WorkTable::items() const {
  std::vector<board::WorkItem> out;
  const std::lock_guard held(mutex_);
  out.reserve(items_.size());
  for (const auto& [id, w] : items_) out.push_back(w);
  return out;
}

std::vector<board::Board> WorkTable::boards() const {
  std::vector<board::Board> out;
  const std::lock_guard held(mutex_);
  out.reserve(boards_.size());
  for (const auto& [id, b] : boards_) out.push_back(b);
  return out;
}

board::BoardRows WorkTable::rows(std::size_t done_rows) const {
  // What board::board_rows gives of `items_`, read from the indexes.
  board::BoardRows out;
  const std::lock_guard held(mutex_);
  std::vector<const board::WorkItem*> shown(open_.begin(), open_.end());
  for (const auto& [board, of] : by_board_) {
    if (of.done.empty()) continue;
    out.done.emplace(board, of.done.size());
    std::size_t kept = 0;
    for (auto it = of.done.begin(); it != of.done.end() && kept < done_rows; ++it, ++kept)
      shown.push_back(*it);
  }
  std::ranges::sort(shown, RowBefore());
  out.items.reserve(shown.size());
  for (const board::WorkItem* w : shown) out.items.push_back(*w);
  return out;
}

std::string WorkTable::summary() const {
  const std::lock_guard held(mutex_);
  return board::summary(boards_, items_);
}

std::map<std::string, std::uint64_t> WorkTable::activity() const {
  std::map<std::string, std::uint64_t> out;
  const std::lock_guard held(mutex_);
  for (const auto& [board, of] : by_board_) out.emplace(board, *of.updated.rbegin());
  return out;
}

bool WorkTable::has_lost_items() const {
  const std::lock_guard held(mutex_);
  // The items are kept by the board they name: one look a board, not one an item.
  return std::ranges::any_of(by_board_,
                             [&](const auto& entry) { return !boards_.contains(entry.first); });
}

Status transact_work(Inner& core, const board::WorkBody& body) {
  return core.work().in_order([&]() -> Status {
    board::WorkEvents events;
    std::optional<board::WorkData> kept;
    VOK_TRY(core.store().records().transact(
        core.project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          events.clear();
          kept.reset();
          board::WorkData data = VOK_TRY(board::WorkData::load(tx));
          VOK_TRY(body(tx, data, events));
          kept.emplace(std::move(data));
          return {};
        }));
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
