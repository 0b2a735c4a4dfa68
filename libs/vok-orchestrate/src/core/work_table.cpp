// The kept boards and items and their commit order; see work_table.hpp.

#include "vok_orchestrate/core/work_table.hpp"

#include <algorithm>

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
  std::string id = item.id;
  items_.insert_or_assign(std::move(id), std::move(item));
}

void WorkTable::apply(const board::WorkData& data) {
  const std::lock_guard held(mutex_);
  boards_ = data.boards;
  for (const auto& [id, w] : data.changed()) items_.insert_or_assign(id, w);
  for (const auto& id : data.removed()) items_.erase(id);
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
  const std::lock_guard held(mutex_);
  return board::board_rows(items_, done_rows);
}

std::string WorkTable::summary() const {
  const std::lock_guard held(mutex_);
  return board::summary(boards_, items_);
}

std::map<std::string, std::uint64_t> WorkTable::activity() const {
  std::map<std::string, std::uint64_t> out;
  const std::lock_guard held(mutex_);
  for (const auto& [id, w] : items_) {
    std::uint64_t& at = out[w.board];
    at = std::max(at, w.updated_ms);
  }
  return out;
}

bool WorkTable::has_lost_items() const {
  const std::lock_guard held(mutex_);
  return std::ranges::any_of(
      items_, [&](const auto& entry) { return !boards_.contains(entry.second.board); });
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
