// The work board's orders, counts, summary and item lines (see views.hpp).
#include "vok_orchestrate/board/views.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::board {

namespace {

constexpr std::size_t kSummaryBoards = 6;
constexpr std::size_t kLineBlockerChars = 120;

int column_of(WorkState s) {
  switch (s) {
    case WorkState::Todo:
      return 0;
    case WorkState::Doing:
      return 1;
    case WorkState::Done:
      break;
  }
  return 2;
}

bool board_order(const WorkItem& a, const WorkItem& b) {
  const int ca = column_of(a.state);
  const int cb = column_of(b.state);
  if (ca != cb) return ca < cb;
  if (a.state == WorkState::Done) {
    if (a.done_ms && b.done_ms) return *a.done_ms > *b.done_ms;
    return a.done_ms.has_value() && !b.done_ms.has_value();
  }
  if (a.rank < b.rank) return true;
  if (b.rank < a.rank) return false;
  return a.created_ms < b.created_ms;  // equal ranks, or ranks that do not compare
}

}  // namespace

std::vector<Board> latest_first(std::vector<Board> boards, const std::vector<WorkItem>& items) {
  std::map<std::string, std::uint64_t> latest;
  for (const Board& b : boards) latest.insert_or_assign(b.id, b.created_ms);
  for (const WorkItem& w : items)
    if (auto it = latest.find(w.board); it != latest.end())
      it->second = std::max(it->second, w.updated_ms);
  std::ranges::stable_sort(boards, [&](const Board& a, const Board& b) {
    const std::uint64_t la = latest.at(a.id);
    const std::uint64_t lb = latest.at(b.id);
    if (la != lb) return la > lb;
    return a.id > b.id;
  });
  return boards;
}

std::vector<WorkItem> ordered(std::vector<WorkItem> items) {
  std::ranges::stable_sort(items, board_order);
  return items;
}

bool rank_order(const WorkItem* a, const WorkItem* b) {
  return a->rank < b->rank;
}

std::string counts(const std::vector<const WorkItem*>& items) {
  std::size_t todo = 0, doing = 0, done = 0, blocked = 0;
  for (const WorkItem* w : items) {
    switch (w->state) {
      case WorkState::Todo:
        ++todo;
        break;
      case WorkState::Doing:
        ++doing;
        break;
      case WorkState::Done:
        ++done;
        break;
    }
    if (w->state != WorkState::Done && w->blocked) ++blocked;
  }
  std::string text = fmt::format("{} to do, {} in progress, {} done", todo, doing, done);
  if (blocked != 0) text += fmt::format(", {} blocked", blocked);
  return text;
}

std::string summary(const std::vector<Board>& boards, const std::vector<WorkItem>& items) {
  if (boards.empty()) return "There are no boards yet.";
  std::string parts;
  for (std::size_t i = 0; i < boards.size() && i < kSummaryBoards; ++i) {
    std::vector<const WorkItem*> on;
    for (const WorkItem& w : items)
      if (w.board == boards[i].id) on.push_back(&w);
    if (!parts.empty()) parts += "; ";
    // The goal as a JSON string: quoted, its own quotes and control characters escaped.
    parts += vok_core::json::to_text(boards[i].goal).value_or("\"\"");
    parts += " (" + counts(on) + ")";
  }
  if (boards.size() > kSummaryBoards)
    parts += fmt::format("; {} older", boards.size() - kSummaryBoards);
  return "Boards: " + parts + ".";
}

std::string line(const WorkItem& w) {
  std::string text = w.id + " [" + std::string(as_str(w.state));
  if (w.owner) text += ", " + (*w.owner == "user" ? std::string("the person") : *w.owner);
  text += "] " + w.title;
  if (w.blocked) text += " (blocked: " + record::clip(*w.blocked, kLineBlockerChars) + ")";
  return text;
}

}  // namespace vok_orchestrate::board
