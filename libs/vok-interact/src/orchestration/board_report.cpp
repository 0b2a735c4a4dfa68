// The board report (see board_report.hpp).
#include "vok_interact/orchestration/board_report.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

#include <fmt/format.h>

#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {

namespace {

namespace board = vok_orchestrate::board;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Table;
using vok_turn::report::Tone;

// Lays out boards and their items as one report. Both entry points pass a done count per board to
// a shared builder, which goes through the boards in the order given and puts each board's items
// under the state groups, keeping the order the items came in. The headings take their numbers
// from those counts, while the rows come from the items at hand, so the two can differ for
// finished work.
constexpr std::size_t kBoardTitleChars = 70;
constexpr std::size_t kBoardBlockedChars = 50;

struct BoardGroup {
  board::WorkState state;
  std::string_view label;
  // SIZE_MAX means no limit of its own, since the number shown is the smallest of this and the
  // items present.
  std::size_t rows;  // at most this many shown
};
constexpr BoardGroup kBoardGroups[] = {{board::WorkState::Todo, "To do", SIZE_MAX},
                                       {board::WorkState::Doing, "In progress", SIZE_MAX},
                                       {board::WorkState::Done, "Done", kBoardDoneRows}};

// The report of the items to show (`items`, in the order shown) and each board's count of
// done items (`done`), of which `items` may hold only the first.

std::string board_owner_cell(const std::optional<std::string>& owner) {
  if (!owner) return "-";
  if (*owner == "user") return "you";
  return *owner;
}

Row board_item_row(const board::WorkItem& item) {
  std::string title = vok_turn::fmt::clip(item.title, kBoardTitleChars);
  // The reason is clipped apart from the title and added after it, so a title cut at its limit
  // still shows why the item is blocked.
  if (item.blocked)
    title += fmt::format("  (blocked: {})", vok_turn::fmt::clip(*item.blocked, kBoardBlockedChars));
  return Row{.cells = {Cell(item.id), Cell(board_owner_cell(item.owner)),
                       Cell(std::move(title), item.blocked ? Tone::Warning : Tone::Normal)},
             .tone = Tone::Normal,
             .command = std::nullopt};
}

vok_turn::report::Report report_of(const std::vector<board::Board>& boards,
                                   const std::vector<board::WorkItem>& items,
                                   const std::map<std::string, std::size_t>& done) {
  vok_turn::report::Report r("Boards");
  if (boards.empty()) {
    r.say(Tone::Muted,
          "There are no boards yet. Add an item with /board add <title>, or ask in words.");
    return r;
  }
  for (const board::Board& b : boards) {
    r.heading(fmt::format("{} · {}", b.goal, b.id));
    std::vector<const board::WorkItem*> own;
    for (const board::WorkItem& item : items)
      if (item.board == b.id) own.push_back(&item);
    const auto finished = done.find(b.id);
    // A board absent from the map has no done items.
    const std::size_t done_count = finished != done.end() ? finished->second : 0;
    // Both tests are needed: a board whose finished items were counted but not passed in is not an
    // empty one.
    if (own.empty() && done_count == 0) r.say(Tone::Muted, "Nothing on it yet.");
    for (const BoardGroup& group : kBoardGroups) {
      std::vector<const board::WorkItem*> in;
      for (const board::WorkItem* item : own)
        if (item->state == group.state) in.push_back(item);
      // With 40 done items counted and 5 of them passed in, the heading reads "Done (40)" above at
      // most 5 rows.
      const std::size_t count = group.state == board::WorkState::Done ? done_count : in.size();
      if (count == 0) continue;
      r.heading(fmt::format("{} ({})", group.label, count));
      // The count also bounds the rows, so a Done group never lists more items than its heading
      // states. When the items are missing but counted, this is 0 and the heading stands without a
      // table.
      const std::size_t rows = std::min({in.size(), group.rows, count});
      if (rows > 0) {
        Table table = Table::with_header({"item", "owner", "title"});
        for (std::size_t i = 0; i < rows; ++i) table.push(board_item_row(*in[i]));
        r.table(std::move(table));
      }
    }
  }
  r.say(Tone::Muted,
        "/board add <title> · done <item> · move <item> todo|doing|done · give <item> <agent> · "
        "remove <item>");
  return r;
}

}  // namespace

vok_turn::report::Report board_report(const std::vector<board::Board>& boards,
                                      const std::vector<board::WorkItem>& items) {
  // Here the items passed in are the whole basis of the count, so the Done heading equals the
  // number of done items among them.
  std::map<std::string, std::size_t> done;
  for (const board::WorkItem& item : items)
    if (item.state == board::WorkState::Done) ++done[item.board];
  return report_of(boards, items, done);
}

vok_turn::report::Report board_report(const std::vector<board::Board>& boards,
                                      const board::BoardRows& rows) {
  return report_of(boards, rows.items, rows.done);
}

}  // namespace vok_interact::orchestration
