// The work board's orders, counts, summary and item lines (see views.hpp).
#include "vok_orchestrate/board/views.hpp"

#include <algorithm>
#include <cstddef>
#include <map>

#include <fmt/format.h>

#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::board {

namespace {

// Sorts boards and items for display and turns them into short texts, without changing any stored
// record. One comparison, column first and then position within the column, underlies the item
// lists. Board lists go by latest activity, the later of a board's creation and its items'
// updates. Tallies feed both the plain counts and the summary sentence, which names a limited
// number of boards and counts the rest.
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

// Orders by column first. In Done the latest finish comes first and items without a finish time
// come last; in the other columns the lowest rank comes first, then the oldest item.
bool board_order(const WorkItem& a, const WorkItem& b) {
  const int ca = column_of(a.state);
  const int cb = column_of(b.state);
  if (ca != cb) return ca < cb;
  if (a.state == WorkState::Done) {
    if (a.done_ms && b.done_ms) return *a.done_ms > *b.done_ms;
    return a.done_ms.has_value() && !b.done_ms.has_value();
  }
  // Both directions are tested instead of equality, so a NaN rank falls through to the creation
  // time.
  if (a.rank < b.rank) return true;
  if (b.rank < a.rank) return false;
  return a.created_ms < b.created_ms;  // equal ranks, or ranks that do not compare
}

}  // namespace

std::vector<Board> latest_first(std::vector<Board> boards, const std::vector<WorkItem>& items) {
  std::map<std::string, std::uint64_t> activity;
  for (const WorkItem& w : items) {
    // A board's first lookup creates its entry as 0, so the max below works for the first item
    // too.
    std::uint64_t& at = activity[w.board];
    at = std::max(at, w.updated_ms);
  }
  return latest_by_activity(std::move(boards), activity);
}

std::vector<Board> latest_by_activity(std::vector<Board> boards,
                                      const std::map<std::string, std::uint64_t>& activity) {
  std::map<std::string, std::uint64_t> latest;
  // Each board starts from its creation time. A board without items thus has an entry, and the
  // at() calls in the sort can't throw.
  for (const Board& b : boards) latest.insert_or_assign(b.id, b.created_ms);
  // Activity for an id that isn't in the list is ignored.
  for (const auto& [board, at] : activity)
    if (auto it = latest.find(board); it != latest.end()) it->second = std::max(it->second, at);
  std::ranges::stable_sort(boards, [&](const Board& a, const Board& b) {
    const std::uint64_t la = latest.at(a.id);
    const std::uint64_t lb = latest.at(b.id);
    if (la != lb) return la > lb;
    // Equal times are settled by the larger id, so the order doesn't depend on the input.
    return a.id > b.id;
  });
  return boards;
}

// The sort is stable, so items that board_order treats as equal keep the order they came in.
std::vector<WorkItem> ordered(std::vector<WorkItem> items) {
  std::ranges::stable_sort(items, board_order);
  return items;
}

// Adds the id as a last tie-break. board_rows needs it because partial_sort and sort aren't stable
// and could otherwise order equal items differently.
bool row_before(const WorkItem* a, const WorkItem* b) {
  if (board_order(*a, *b)) return true;
  if (board_order(*b, *a)) return false;
  return a->id < b->id;
}

// Returns all unfinished items but at most done_rows finished ones for each board. The vectors
// hold pointers into the items argument, and the rows are copied only at the end.
BoardRows board_rows(const std::map<std::string, WorkItem>& items, std::size_t done_rows) {
  const auto before = row_before;
  std::vector<const WorkItem*> shown;
  std::map<std::string, std::vector<const WorkItem*>> done;
  for (const auto& [id, w] : items)
    if (w.state == WorkState::Done)
      done[w.board].push_back(&w);
    else
      shown.push_back(&w);
  BoardRows out;
  for (auto& [board, finished] : done) {
    // Records the full count before the cut: with 12 finished items and done_rows 5, the count is
    // 12 and five rows are shown.
    out.done.emplace(board, finished.size());
    const std::size_t kept = std::min(done_rows, finished.size());
    // Only the first kept places need to be in order, so the remaining finished items are left
    // unsorted.
    std::ranges::partial_sort(finished, finished.begin() + static_cast<std::ptrdiff_t>(kept),
                              before);
    shown.insert(shown.end(), finished.begin(),
                 finished.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  // The finished rows were appended board by board, so everything is sorted once more into one
  // sequence across boards.
  std::ranges::sort(shown, before);
  out.items.reserve(shown.size());
  for (const WorkItem* w : shown) out.items.push_back(*w);
  return out;
}

// Compares rank alone, which is enough for peers in one column, as WorkData::rank uses it.
bool rank_order(const WorkItem* a, const WorkItem* b) {
  return a->rank < b->rank;
}

namespace {

// The counts of one board's items.
struct Tally {
  std::size_t todo = 0, doing = 0, done = 0, blocked = 0;

  void add(const WorkItem& w) {
    switch (w.state) {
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
    // Blocked items are counted on top of their column, so the first three counts alone add up to
    // the number of items. A finished item isn't counted as blocked.
    if (w.state != WorkState::Done && w.blocked) ++blocked;
  }

  std::string text() const {
    std::string out = fmt::format("{} to do, {} in progress, {} done", todo, doing, done);
    if (blocked != 0) out += fmt::format(", {} blocked", blocked);
    return out;
  }
};

// "Boards: …." over the boards in the order given, each with its tally.
std::string summary_text(const std::vector<std::pair<const Board*, Tally>>& shown,
                         std::size_t boards) {
  // boards is the total, not the number shown, so the text can tell how many were left out.
  if (boards == 0) return "There are no boards yet.";
  std::string parts;
  for (const auto& [board, tally] : shown) {
    if (!parts.empty()) parts += "; ";
    // The goal as stored, between double quotes.
    parts += "\"" + board->goal + "\" (" + tally.text() + ")";
  }
  // With 8 boards six are listed and "; 2 older" follows, which is right only if the callers pass
  // the latest ones.
  if (boards > kSummaryBoards) parts += fmt::format("; {} older", boards - kSummaryBoards);
  return "Boards: " + parts + ".";
}

}  // namespace

std::string counts(const std::vector<const WorkItem*>& items) {
  Tally tally;
  for (const WorkItem* w : items) tally.add(*w);
  return tally.text();
}

// Takes the boards as already ordered, for instance by latest_first, and describes the first six.
// The items are scanned once for each board shown.
std::string summary(const std::vector<Board>& boards, const std::vector<WorkItem>& items) {
  std::vector<std::pair<const Board*, Tally>> shown;
  for (std::size_t i = 0; i < boards.size() && i < kSummaryBoards; ++i) {
    Tally tally;
    for (const WorkItem& w : items)
      if (w.board == boards[i].id) tally.add(w);
    shown.emplace_back(&boards[i], tally);
  }
  return summary_text(shown, boards.size());
}

std::string summary(const std::map<std::string, Board>& boards,
                    const std::map<std::string, WorkItem>& items) {
  // One pass over the items gives each board's tally and latest change; the boards are then
  // ordered as `latest_first` orders them.
  struct Seen {
    const Board* board;
    std::uint64_t latest;
    Tally tally;
  };
  // The keys are views of the ids held in the boards argument, which stays unchanged during the
  // call.
  std::map<std::string_view, Seen> seen;
  for (const auto& [id, b] : boards) seen.emplace(b.id, Seen{&b, b.created_ms, {}});
  for (const auto& [id, w] : items) {
    const auto it = seen.find(w.board);
    // An item whose board isn't in the map adds to no tally.
    if (it == seen.end()) continue;
    it->second.latest = std::max(it->second.latest, w.updated_ms);
    it->second.tally.add(w);
  }
  std::vector<const Seen*> order;
  order.reserve(seen.size());
  for (const auto& [id, s] : seen) order.push_back(&s);
  const std::size_t shown_count = std::min(order.size(), kSummaryBoards);
  // Only the boards to be shown are put in order; the older ones matter just for their number.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown_count),
                    order.end(), [](const Seen* a, const Seen* b) {
                      if (a->latest != b->latest) return a->latest > b->latest;
                      return a->board->id > b->board->id;
                    });
  std::vector<std::pair<const Board*, Tally>> shown;
  for (std::size_t i = 0; i < shown_count; ++i)
    shown.emplace_back(order[i]->board, order[i]->tally);
  return summary_text(shown, boards.size());
}

// Gives, for example, "w-1b9d6bcd [doing, the person] Fix login (blocked: waiting)". The owner and
// blocker parts appear only when set, and the blocker is cut to 120 characters for this line.
std::string line(const WorkItem& w) {
  std::string text = w.id + " [" + std::string(as_str(w.state));
  if (w.owner) text += ", " + (*w.owner == "user" ? std::string("the person") : *w.owner);
  text += "] " + w.title;
  if (w.blocked) text += " (blocked: " + record::clip(*w.blocked, kLineBlockerChars) + ")";
  return text;
}

}  // namespace vok_orchestrate::board
