// The work board's views and operations: the orders, counts, summary and item lines; the
// work data's rank and change rules; adding, changing, removing and archiving boards and
// items with their events and the core's cached copies; removal refused while work runs;
// taking up a task for new work.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>

#include "general_fixture.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::board {
namespace {

using testing::GeneralFixture;

// The change time is set to the creation time, so a test about activity must overwrite
// `updated_ms` afterwards. A done item without `done` has no finish time, a case the orders must
// cope with.
WorkItem control_item(std::string id, std::string board, WorkState state, double rank,
                      std::uint64_t created, std::optional<std::uint64_t> done = std::nullopt) {
  WorkItem w;
  w.id = std::move(id);
  w.board = std::move(board);
  w.state = state;
  w.rank = rank;
  w.created_ms = created;
  w.updated_ms = created;
  w.done_ms = done;
  w.title = "t";
  return w;
}

// Comparing ids alone keeps a failure readable and shows the order at once.
std::vector<std::string> control_ids(const std::vector<WorkItem>& items) {
  std::vector<std::string> out;
  for (const auto& w : items) out.push_back(w.id);
  return out;
}

TEST(BoardViews, OrdersAreStableAndFollowTheirKeys) {
  // The items are deliberately shuffled, with a tie in rank (t1, t2), a done item without a finish
  // time (d1) and a low rank in a later state (g1).
  const std::vector<WorkItem> items = {
      control_item("d1", "b", WorkState::Done, 0, 1, std::nullopt),
      control_item("d2", "b", WorkState::Done, 0, 1, 50),
      control_item("g1", "b", WorkState::Doing, -5, 1),
      control_item("t1", "b", WorkState::Todo, 2, 3),
      control_item("t2", "b", WorkState::Todo, 2, 1),
      control_item("d3", "b", WorkState::Done, 0, 1, 90),
      control_item("t3", "b", WorkState::Todo, 1, 9),
  };
  // State comes before rank, so g1 at -5 still follows the to-do items. t3 leads with rank 1; t2
  // and t1 tie at 2, and the earlier creation (1 before 3) goes first. Done items run from the
  // newest finish: 90, 50, then the one without.
  EXPECT_EQ(control_ids(ordered(items)),
            (std::vector<std::string>{"t3", "t2", "t1", "g1", "d3", "d2", "d1"}));

  // The last number is the board's own time, which decides its place while it has no items.
  Board older{"b-1", "p", "Old", "user", std::nullopt, 10};
  Board newer{"b-2", "p", "New", "user", std::nullopt, 20};
  Board twin{"b-3", "p", "Twin", "user", std::nullopt, 20};
  // The item's change at 30 outweighs the times 10 and 20 of the boards, so it lifts the oldest
  // board to the front.
  WorkItem touched = control_item("w", "b-1", WorkState::Todo, 0, 5);
  touched.updated_ms = 30;
  // Its board b-9 is not in the list, so the high time 99 must neither add a board nor move one.
  WorkItem elsewhere = control_item("x", "b-9", WorkState::Todo, 0, 99);
  const auto by = [](const std::vector<Board>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.id);
    return out;
  };
  // Without items of their own the boards stand by their own times. b-3 goes ahead of b-2 in the
  // tie at 20.
  EXPECT_EQ(by(latest_first({older, newer, twin}, {elsewhere})),
            (std::vector<std::string>{"b-3", "b-2", "b-1"}));
  EXPECT_EQ(by(latest_first({older, newer, twin}, {touched, elsewhere})),
            (std::vector<std::string>{"b-1", "b-3", "b-2"}));
  // From the boards' latest item changes alone, as the core keeps them: the same orders.
  using Activity = std::map<std::string, std::uint64_t>;
  // The map replaces the items: it needs one time for each board, and the entry for the unknown
  // b-9 is again without effect.
  EXPECT_EQ(by(latest_by_activity({older, newer, twin}, Activity{{"b-9", 99}})),
            (std::vector<std::string>{"b-3", "b-2", "b-1"}));
  EXPECT_EQ(by(latest_by_activity({older, newer, twin}, Activity{{"b-1", 30}, {"b-9", 99}})),
            (std::vector<std::string>{"b-1", "b-3", "b-2"}));
  // Changes older than the board move nothing: 5 against 10 for b-1 and 15 against 20 for b-2
  // leave the order of the boards' own times.
  EXPECT_EQ(by(latest_by_activity({older, newer, twin}, Activity{{"b-1", 5}, {"b-2", 15}})),
            (std::vector<std::string>{"b-3", "b-2", "b-1"}));
}

// The summary of the boards and items as the core keeps them (by id) is the one of the latest
// first boards over the same items, without the copies.
TEST(BoardViews, TheSummaryOfTheKeptBoardsIsTheSummaryOfTheLatestFirst) {
  // Eight boards share the times 0, 1 and 2, so there are ties that both ways of ordering must
  // settle alike.
  std::vector<Board> boards;
  for (int i = 1; i <= 8; ++i)
    boards.push_back(Board{"b-" + std::to_string(i), "p", "Goal " + std::to_string(i), "user",
                           std::nullopt, static_cast<std::uint64_t>(i % 3)});
  std::vector<WorkItem> items;
  // The items spread over b-0 to b-8, and no board b-0 exists, so some belong to no board. Their
  // change times run from 0 to 10 and so fall on both sides of the boards' times. Every fourth
  // item is blocked.
  for (int i = 0; i < 40; ++i) {
    WorkItem w = control_item("w-" + std::to_string(i), "b-" + std::to_string(i % 9),
                              static_cast<WorkState>(i % 3), 0, 1, 5);
    w.updated_ms = static_cast<std::uint64_t>((i * 7) % 11);
    if (i % 4 == 0) w.blocked = "x";
    items.push_back(std::move(w));
  }
  // The lambda copies a list into a map by id. `list.front()` stands inside decltype and is not
  // executed, so an empty list is fine.
  const auto kept = [](const auto& list) {
    std::map<std::string, std::decay_t<decltype(list.front())>> out;
    for (const auto& e : list) out.emplace(e.id, e);
    return out;
  };
  // The sizes cover no board, a single one, the six that a summary lists, and eight, where the
  // rest are counted as older.
  for (std::size_t n : {0UL, 1UL, 6UL, 8UL}) {
    const std::vector<Board> some(boards.begin(), boards.begin() + static_cast<std::ptrdiff_t>(n));
    // All forty items are passed each time, even when few boards are, so items of absent boards
    // must not leak into the text.
    EXPECT_EQ(summary(kept(some), kept(items)), summary(latest_first(some, items), items)) << n;
  }
  // The items alone do not bring up a board: without boards the fixed sentence is returned.
  EXPECT_EQ(summary(kept(std::vector<Board>{}), kept(items)), "There are no boards yet.");
}

// The board report's rows of the kept items are the board order of them all with each
// board's done items cut to the latest few, and the count of every done item beside them;
// ties (equal ranks and creations, equal finish times) keep the order by id.
TEST(BoardViews, TheReportsRowsAreTheBoardOrderWithEachBoardsLatestDoneItems) {
  std::map<std::string, WorkItem> kept;
  // 37 and 60 share no factor, so the sixty ids are distinct and come in mixed order: 1 gives w-37
  // and 2 gives w-14. The two digits make the order of the text that of the numbers.
  for (int i = 0; i < 60; ++i) {
    const auto state = static_cast<WorkState>(i % 3);
    std::optional<std::uint64_t> done;
    // Some done items get no finish time, and the others share the few times 0 to 6, so ties and
    // gaps both occur.
    if (state == WorkState::Done && i % 4 != 1) done = static_cast<std::uint64_t>((i * 5) % 7);
    WorkItem w =
        control_item(fmt::format("w-{:02}", (i * 37) % 60), "b-" + std::to_string(i % 4), state,
                     static_cast<double>(i % 5), static_cast<std::uint64_t>(i % 3), done);
    kept.emplace(w.id, std::move(w));
  }
  // The list is taken from the map, hence in id order, which a stable sort then keeps among equal
  // items.
  std::vector<WorkItem> all;
  for (const auto& [id, w] : kept) all.push_back(w);
  const std::vector<WorkItem> order = ordered(all);
  // Each pairing of state and board occurs 60 / 12 = 5 times. So 5 rows just fit a board's done
  // items, 1 cuts them, 0 hides them and 100 is more than there are.
  for (std::size_t rows : {0UL, 1UL, 5UL, 100UL}) {
    std::vector<std::string> expected;
    // The count is raised inside the condition below, before it is compared, so hidden done items
    // are counted too. With 0 rows the first one counts as 1, exceeds 0 and is left out. A board
    // without done items gets no entry.
    std::map<std::string, std::size_t> done;
    for (const WorkItem& w : order) {
      if (w.state != WorkState::Done) {
        expected.push_back(w.id);
      } else if (++done[w.board] <= rows) {
        expected.push_back(w.id);
      }
    }
    const BoardRows shown = board_rows(kept, rows);
    EXPECT_EQ(control_ids(shown.items), expected) << rows;
    EXPECT_EQ(shown.done, done) << rows;
  }
  // With no items there are no counts either, not even entries of zero.
  const BoardRows none = board_rows({}, 5);
  EXPECT_TRUE(none.items.empty());
  EXPECT_TRUE(none.done.empty());
}

// The work table's rows and activity, read from the indexes it keeps beside its items, are
// what the same views give of the items it holds, after each kind of replacement: a move to
// and from done, to another board, a new finish or change time, done items tied on finish.
TEST(WorkTable, RowsAndActivityFollowEveryReplacedItem) {
  // The live table is declared before the work table built from it, so it is destroyed after it.
  const core::LiveTable live;
  core::WorkTable table(live);
  // This plain map is the reference: the views are computed from it afresh at each step and
  // compared with what the table keeps up to date.
  std::map<std::string, WorkItem> held;
  // Each step is checked at four limits, so an index that is wrong further down the done items
  // shows up even if the first row is right.
  const auto expect_views = [&](const std::string& step) {
    for (std::size_t rows : {0UL, 1UL, 2UL, 100UL}) {
      const BoardRows want = board_rows(held, rows);
      const BoardRows got = table.rows(rows);
      EXPECT_EQ(control_ids(got.items), control_ids(want.items)) << step << " " << rows;
      EXPECT_EQ(got.done, want.done) << step << " " << rows;
    }
    std::map<std::string, std::uint64_t> activity;
    // The entry starts at 0 and grows to the latest change of the board's items. A board whose
    // items have all left has no entry, so the table must drop its own.
    for (const auto& [id, w] : held) activity[w.board] = std::max(activity[w.board], w.updated_ms);
    EXPECT_EQ(table.activity(), activity) << step;
  };
  struct Step {
    std::string item, board;
    WorkState state;
    double rank;
    std::uint64_t updated;
    std::optional<std::uint64_t> done;
  };
  // The first five rows add items and later rows mostly replace them, so each old index entry must
  // go before the new one counts. After the last row b-1 holds w-2 and w-6 with activity 18, b-2
  // holds w-3 and w-4 with 17, and b-3 holds w-1 and w-5 with 3.
  const std::vector<Step> steps = {
      {"w-1", "b-1", WorkState::Todo, 1, 10, std::nullopt},
      {"w-2", "b-1", WorkState::Done, 0, 11, 5},
      {"w-3", "b-1", WorkState::Done, 0, 12, 5},  // tied with w-2 on its finish
      {"w-4", "b-2", WorkState::Done, 0, 13, std::nullopt},
      {"w-5", "b-2", WorkState::Doing, 2, 14, std::nullopt},
      {"w-1", "b-1", WorkState::Done, 1, 15, 9},             // done
      {"w-2", "b-1", WorkState::Todo, 0, 16, std::nullopt},  // no longer done
      {"w-3", "b-2", WorkState::Done, 0, 17, 1},             // another board, another finish
      {"w-5", "b-3", WorkState::Doing, 0, 3, std::nullopt},  // an older change time
      {"w-4", "b-2", WorkState::Done, 0, 2, 20},
      {"w-6", "b-1", WorkState::Done, 3, 18, 9},            // tied with w-1
      {"w-1", "b-3", WorkState::Todo, 0, 1, std::nullopt},  // b-1 keeps only its later items
  };
  for (const Step& s : steps) {
    // All the items share the creation time 1, so it cannot decide their order. The change time is
    // set apart because the helper copies it from the creation time.
    WorkItem w = control_item(s.item, s.board, s.state, s.rank, 1, s.done);
    w.updated_ms = s.updated;
    // Reference and table must take the same item before the comparison; `insert_or_assign`
    // replaces an earlier version, where `emplace` would keep it.
    held.insert_or_assign(w.id, w);
    table.put_item(w);
    expect_views(s.item + " on " + s.board);
  }
}

TEST(BoardViews, CountsSummaryAndLines) {
  // The reason is present but empty. That still counts as blocked, because what matters is that a
  // reason is set, not its text.
  WorkItem blocked_todo = control_item("a", "b-1", WorkState::Todo, 0, 1);
  blocked_todo.blocked = "";
  // A done item keeps its old reason, but it is no longer counted as blocked.
  WorkItem blocked_done = control_item("b", "b-1", WorkState::Done, 0, 1, 5);
  blocked_done.blocked = "old";
  const WorkItem todo = control_item("c", "b-1", WorkState::Todo, 0, 1);
  const WorkItem doing = control_item("d", "b-2", WorkState::Doing, 0, 1);
  // Two items are to do and one is done. The single blocked one is the to-do item with the empty
  // reason.
  EXPECT_EQ(counts({&blocked_todo, &blocked_done, &todo}),
            "2 to do, 0 in progress, 1 done, 1 blocked");
  // The blocked part is left out when there is none, while the three states are written even at
  // zero.
  EXPECT_EQ(counts({}), "0 to do, 0 in progress, 0 done");

  EXPECT_EQ(summary({}, {todo}), "There are no boards yet.");
  // Seven boards are one more than the six a summary lists. Their equal times do not matter here,
  // since this form of the summary takes the boards in the order given.
  std::vector<Board> boards;
  for (int i = 1; i <= 7; ++i)
    boards.push_back(
        Board{"b-" + std::to_string(i), "p", "Goal " + std::to_string(i), "user", std::nullopt, 1});
  boards[0].goal = "Ship \"the\" beta";
  // The comparison covers the first 78 characters, exactly the length of the expected start. A
  // change to that wording must change the number as well.
  const std::string text = summary(boards, {blocked_todo, blocked_done, todo, doing});
  // The goal stands as stored between the quotes, its own quotes unescaped.
  EXPECT_EQ(text.substr(0, 78),
            "Boards: \"Ship \"the\" beta\" (2 to do, 0 in progress, 1 done, 1 blocked); \"Goal 2");
  // The seventh board is not named but counted as `1 older`.
  EXPECT_TRUE(text.ends_with("\"Goal 6\" (0 to do, 0 in progress, 0 done); 1 older.")) << text;
  // With exactly six boards the older part disappears, and the full stop follows the last board
  // directly.
  boards.pop_back();
  EXPECT_TRUE(summary(boards, {}).ends_with("\"Goal 6\" (0 to do, 0 in progress, 0 done)."));

  WorkItem w = control_item("w-1a2b3c4d", "b", WorkState::Doing, 0, 1);
  w.title = "Write the release notes";
  EXPECT_EQ(line(w), "w-1a2b3c4d [doing] Write the release notes");
  // The owner `user` stands for the person and is written that way; the reason for the block
  // follows the title.
  w.owner = "user";
  w.blocked = "waiting for the final build";
  EXPECT_EQ(line(w),
            "w-1a2b3c4d [doing, the person] Write the release notes (blocked: waiting for the "
            "final build)");
  // The special owner is matched with its case, so `User` is printed like any other name.
  w.owner = "User";
  // A reason of 200 characters is cut to 120 and marked with an ellipsis, and the closing bracket
  // still follows.
  w.blocked = std::string(200, 'x');
  EXPECT_EQ(line(w), "w-1a2b3c4d [doing, User] Write the release notes (blocked: " +
                         std::string(120, 'x') + "…)");
}

TEST(BoardControl, AddingBoardsAndItemsRanksAndEvents) {
  GeneralFixture f;
  // The subscription comes before the first change, so the events of the board that is made on the
  // way are caught too.
  auto feed = f.c.core->events().subscribe();
  // The goal is trimmed before the check, so one made of spaces counts as empty.
  EXPECT_EQ(add_board(*f.c.core, "user", "  ", std::nullopt).error().message(),
            "a board needs a goal");

  // The first item of a project makes the board "Board".
  const WorkItem first = *add_work(*f.c.core, "user", "  First  ", {});
  // Adding one item published two events. The board's comes first, so a listener knows the board
  // before the item that refers to it.
  auto events = f.drain(feed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::kind::Board>(events[0]).board.goal, "Board");
  EXPECT_EQ(std::get<event::kind::Work>(events[1]).item, first);
  // The title is stored without its outer spaces, and the first item on a board gets rank 0.
  EXPECT_EQ(first.title, "First");
  EXPECT_EQ(first.rank, 0);
  // An item without a named board joins the existing one, at the end: the last rank 0 plus 1 gives
  // 1.
  const WorkItem second = *add_work(*f.c.core, "user", "Second", {});
  EXPECT_EQ(second.board, first.board);
  EXPECT_EQ(second.rank, 1);
  // Placing an item before the first one takes that rank minus 1, so 0 gives -1 and no other item
  // needs a new rank.
  WorkChange before_first;
  before_first.before = first.id;
  EXPECT_EQ(add_work(*f.c.core, "user", "Third", before_first)->rank, -1);
  // Between two neighbours the new rank is their middle: First has 0 and Second has 1, hence 0.5.
  WorkChange before_second;
  before_second.before = second.id;
  EXPECT_EQ(add_work(*f.c.core, "user", "Fourth", before_second)->rank, 0.5);

  // The same goal in other spacing and case finds the board and publishes nothing.
  f.drain(feed);
  // `  board ` matches `Board` once it is trimmed and compared without case. The existing board is
  // returned as it is, so the chat `c-1` passed here is not stored on it.
  const Board found = *add_board(*f.c.core, "chat", "  board ", "c-1");
  EXPECT_EQ(found.id, first.board);
  EXPECT_EQ(found.chat, std::nullopt);
  EXPECT_TRUE(f.drain(feed).empty());

  // The board's id is trimmed before the lookup. An item may be created in the done state, and
  // then gets its finish time at once and still has a single log line.
  WorkChange on;
  on.board = " " + found.id + " ";
  on.state = WorkState::Done;
  const WorkItem done = *add_work(*f.c.core, "user", "Done already", on);
  EXPECT_TRUE(done.done_ms);
  EXPECT_EQ(done.log.size(), 1u);
  // The error quotes the id just as it was given, with its spaces, although the lookup trims it.
  WorkChange unknown;
  unknown.board = " b-none ";
  EXPECT_EQ(add_work(*f.c.core, "user", "x", unknown).error().message(), "no board ` b-none `");
  EXPECT_EQ(add_work(*f.c.core, "user", " ", {}).error().message(), "an item needs a title");

  // The cached copies and the store agree.
  EXPECT_EQ(boards(*f.c.core).size(), 1u);
  // Five items were accepted: First, Second, Third, Fourth and Done already. The refused calls
  // left nothing behind.
  EXPECT_EQ(board_items(*f.c.core).size(), 5u);
  // The cached item must equal the stored one in every field, not just exist.
  EXPECT_EQ(work_item(*f.c.core, done.id), f.get<WorkItem>(kWorkKind, done.id));
  EXPECT_EQ(work_item(*f.c.core, "w-none"), std::nullopt);
}

TEST(BoardControl, ChangingItemsOwnersAndTheExecutionGuard) {
  GeneralFixture f;
  // The agent must exist first, because an owner other than the person is looked up among the
  // agents.
  f.c.spawn("Ada");
  const WorkItem w = *add_work(*f.c.core, "user", "Item", {});
  struct Case {
    std::string owner;
    std::optional<std::string> want;
    std::string error;
  };
  // Three words mean the person and are stored as `user`. Names are trimmed, and an empty owner
  // clears the field. `User` is taken for an agent's name, as the case must match. For the failing
  // rows `want` is not used.
  const Case cases[] = {
      {"you", "user", ""},
      {"user", "user", ""},
      {"person", "user", ""},
      {" Ada ", "Ada", ""},
      {"", std::nullopt, ""},
      {"User", {}, "no agent named `User`"},
      {"Nobody", {}, "no agent named `Nobody`"},
  };
  // All the cases change the same item in turn. A refused change leaves it alone, so the empty
  // owner of the fifth case is what remains after the loop.
  for (const Case& c : cases) {
    WorkChange change;
    change.owner = c.owner;
    auto got = change_work(*f.c.core, "user", w.id, change);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.owner << ": " << got.error().message();
      EXPECT_EQ(got->owner, c.want) << c.owner;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.owner;
    }
  }

  // A running task of the item: the owner stays (its own value passes), the person may not
  // move the item, an agent may.
  record::TaskRecord older = testing::core_task("t-old");
  // The running task is the first in the item's list and the finished one the last, so the guard
  // has to look at more than the latest task.
  older.owner = "Ada";
  older.state = record::TaskState::Running;
  f.c.folder.save(older);
  record::TaskRecord newer = testing::core_task("t-new");
  newer.state = record::TaskState::Done;
  f.c.folder.save(newer);
  // The stored item is read and changed rather than built anew, so its other fields stay valid
  // when it is put back.
  WorkItem held = *f.get<WorkItem>(kWorkKind, w.id);
  held.tasks = {"t-old", "t-new"};
  f.put_record(kWorkKind, w.id, held);
  WorkChange to_user;
  to_user.owner = "user";
  // The refusal names the owner and id of the running task, which is what the person needs to
  // cancel it.
  EXPECT_EQ(change_work(*f.c.core, "user", w.id, to_user).error().message(),
            "Ada is working on it (t-old); cancel that task first");
  // The item has no owner at this point, so the empty owner is the value it already holds and
  // passes despite the running task.
  WorkChange same;
  same.owner = "";
  EXPECT_TRUE(change_work(*f.c.core, "user", w.id, same));
  // The same change is refused for `user` and accepted for the agent `Ada`, so who asks decides,
  // not the new state.
  WorkChange finish;
  finish.state = WorkState::Done;
  EXPECT_EQ(change_work(*f.c.core, "user", w.id, finish).error().message(),
            "wait for this execution to finish before changing its status");
  EXPECT_TRUE(change_work(*f.c.core, "Ada", w.id, finish));

  // Moving to another board logs it and ranks it there.
  const Board other = *add_board(*f.c.core, "user", "Other", std::nullopt);
  // The task is still running and the item is already done, yet the agent may move it. The new log
  // line names the board by its goal, not by its id.
  WorkChange move;
  move.board = other.id;
  const WorkItem moved = *change_work(*f.c.core, "Ada", w.id, move);
  EXPECT_EQ(moved.board, other.id);
  EXPECT_EQ(moved.log.back().text, "moved it to the board \"Other\"");
  // An unknown item is an error even when the change is empty.
  EXPECT_EQ(change_work(*f.c.core, "user", "w-none", {}).error().message(),
            "no board item `w-none`");
}

// An item an agent's task works on is removed all the same, its task left as it was; one whose
// automation run still runs is not, since the run's settlement writes it.
TEST(BoardControl, RemovalWaitsOnlyForARunningRunThenRemovesWithItsEvents) {
  GeneralFixture f;
  const Board b = *add_board(*f.c.core, "user", "Goal", std::nullopt);
  WorkChange on;
  on.board = b.id;
  const WorkItem a = *add_work(*f.c.core, "user", "A", on);
  const WorkItem c = *add_work(*f.c.core, "user", "C", on);
  record::TaskRecord t = testing::core_task("t-live");
  f.c.folder.save(t);
  WorkItem held = *f.get<WorkItem>(kWorkKind, a.id);
  // Item A is tied to a task and item C to a run. The two ties are set directly in the store, as
  // no work is really started here.
  held.tasks = {"t-live"};
  f.put_record(kWorkKind, a.id, held);
  WorkItem run_item = *f.get<WorkItem>(kWorkKind, c.id);
  run_item.run = "run-1";
  f.put_record(kWorkKind, c.id, run_item);
  // What counts is the `phase` of the run's record: `running` holds the item, and `failed` further
  // down lets it go.
  f.put("automation_run", "run-1", vok_core::json::Value{{"id", "run-1"}, {"phase", "running"}});

  // The subscription follows the setup, so the feed holds the events of the removals alone.
  auto feed = f.c.core->events().subscribe();
  const std::string refused = c.id + " is still being worked on (run-1); cancel that work first";
  EXPECT_EQ(remove_work(*f.c.core, c.id).error().message(), refused);
  // The board is refused with the message of the item that holds it, so the caller learns which
  // work to cancel.
  EXPECT_EQ(remove_board(*f.c.core, b.id).error().message(), refused);
  // The refusal is all or nothing: A could be removed, but it stays as long as C keeps the board,
  // and no event tells of a half-done removal.
  EXPECT_TRUE(f.has(kWorkKind, a.id));
  EXPECT_TRUE(f.has(kWorkKind, c.id));
  EXPECT_TRUE(f.drain(feed).empty());

  const auto removed_a = remove_work(*f.c.core, a.id);
  ASSERT_TRUE(removed_a) << removed_a.error().message();
  EXPECT_EQ(removed_a->id, a.id);
  // The event carries the title, which can no longer be looked up once the item is gone.
  const auto first = f.drain(feed);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<event::kind::WorkRemoved>(first[0]).title, "A");
  EXPECT_FALSE(f.has(kWorkKind, a.id));
  // Removing the item leaves the task's state untouched; its work is not cancelled by it.
  EXPECT_EQ(f.get<record::TaskRecord>(record::kTaskKind, "t-live")->state, t.state);

  // The run has ended, so both the item and its board are free. That it failed makes no
  // difference.
  f.put("automation_run", "run-1", vok_core::json::Value{{"id", "run-1"}, {"phase", "failed"}});
  const Board removed = *remove_board(*f.c.core, b.id);
  EXPECT_EQ(removed.id, b.id);
  const auto events = f.drain(feed);
  // A is already gone, so two events are left: that of item C and then that of the board, so items
  // go before the board that held them.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::kind::WorkRemoved>(events[0]).item, c.id);
  EXPECT_EQ(std::get<event::kind::BoardRemoved>(events[1]).goal, "Goal");
  EXPECT_FALSE(f.has(kWorkKind, c.id));
  // The cached lists must be empty too, not just the store.
  EXPECT_TRUE(board_items(*f.c.core).empty());
  EXPECT_TRUE(boards(*f.c.core).empty());
}

// The core's board rows and board order follow items added, finished and removed through
// its work transactions, as the views give them of every item it holds.
TEST(BoardControl, TheKeptRowsFollowAddedFinishedAndRemovedItems) {
  GeneralFixture f;
  const Board first = *add_board(*f.c.core, "user", "First", std::nullopt);
  const Board second = *add_board(*f.c.core, "user", "Second", std::nullopt);
  std::vector<std::string> added;
  // Even numbers go to the first board and odd ones to the second, so items 0, 2 and 4 stand
  // against 1, 3 and 5.
  for (int i = 0; i < 6; ++i) {
    WorkChange on;
    on.board = (i % 2 == 0 ? first : second).id;
    added.push_back(add_work(*f.c.core, "user", fmt::format("item {}", i), on)->id);
  }
  WorkChange finish;
  finish.state = WorkState::Done;
  // After this both boards have done items. The removals then take one that is done (2) and one
  // that is not (3), since the two are kept in different rows.
  for (int i : {0, 1, 2, 4}) ASSERT_TRUE(change_work(*f.c.core, "user", added[i], finish));
  ASSERT_TRUE(remove_work(*f.c.core, added[2]));
  ASSERT_TRUE(remove_work(*f.c.core, added[3]));
  std::map<std::string, WorkItem> held;
  // The reference is built from the core's own items. Four are left: 0, 1 and 4 are done, and 5 is
  // still to do.
  for (const WorkItem& w : board_items(*f.c.core)) held.emplace(w.id, w);
  ASSERT_EQ(held.size(), 4u);
  for (std::size_t rows : {0UL, 1UL, 5UL}) {
    // The first call computes the rows from the map, the second reads those the core keeps. With 1
    // row the first board shows one of its two done items but still counts both.
    const BoardRows want = board_rows(held, rows);
    const BoardRows got = board_rows(*f.c.core, rows);
    EXPECT_EQ(control_ids(got.items), control_ids(want.items)) << rows;
    EXPECT_EQ(got.done, want.done) << rows;
  }
  // The core's boards are copied and sorted again by the view over the same items. Unless the
  // core's order is already right, the two id lists differ.
  std::vector<Board> kept;
  for (const Board& b : boards(*f.c.core)) kept.push_back(b);
  std::vector<WorkItem> items;
  for (const auto& [id, w] : held) items.push_back(w);
  const auto ids = [](const std::vector<Board>& list) {
    std::vector<std::string> out;
    for (const Board& b : list) out.push_back(b.id);
    return out;
  };
  EXPECT_EQ(ids(boards(*f.c.core)), ids(latest_first(kept, items)));
}

TEST(BoardControl, ChangingBoardsAndArchiving) {
  GeneralFixture f;
  const Board one = *add_board(*f.c.core, "user", "One", std::nullopt);
  const Board two = *add_board(*f.c.core, "user", "Two", std::nullopt);
  // The goal is checked before the board: the id is unknown too, but the clash with `Two` is what
  // gets reported, and the next call then shows the missing board.
  EXPECT_EQ(change_board(*f.c.core, "user", "b-none", " two ").error().message(),
            "another board has the goal \" two \"");
  EXPECT_EQ(change_board(*f.c.core, "user", "b-none", "Three").error().message(),
            "no board `b-none`");
  // The goal is stored trimmed. The case after it shows that a board may keep its own goal, so it
  // does not clash with itself.
  EXPECT_EQ(change_board(*f.c.core, "user", two.id, "  Two again ")->goal, "Two again");
  EXPECT_EQ(change_board(*f.c.core, "user", one.id, "One")->goal, "One");

  WorkChange on;
  on.board = one.id;
  const WorkItem w = *add_work(*f.c.core, "user", "Item", on);
  // The feed starts after the item was added, so the count below is of archiving alone.
  auto feed = f.c.core->events().subscribe();
  // A user identity must have 1 to 256 characters: the empty one and 257 fail, while 256 passes
  // below.
  EXPECT_EQ(archive_work(*f.c.core, "", w.id, true).error().message(),
            "a user identity is required");
  EXPECT_EQ(archive_work(*f.c.core, std::string(257, 'u'), w.id, true).error().message(),
            "a user identity is required");
  EXPECT_TRUE(archive_work(*f.c.core, std::string(256, 'u'), w.id, true));
  EXPECT_TRUE(archive_work(*f.c.core, "ann", w.id, true));
  // Archiving twice for the same user keeps a single entry, and the users stay in the order in
  // which they archived the item.
  const WorkItem twice = *archive_work(*f.c.core, "ann", w.id, true);
  EXPECT_EQ(twice.archived_by, (std::vector<std::string>{std::string(256, 'u'), "ann"}));
  // Archiving is a mark for one user and no work on the item, so neither the change time nor the
  // log moves. A new change time would also lift its board in the latest-first order.
  EXPECT_EQ(twice.updated_ms, w.updated_ms);
  EXPECT_EQ(twice.log, w.log);
  // Taking the item back removes that one user; for the other it stays archived.
  EXPECT_EQ(archive_work(*f.c.core, "ann", w.id, false)->archived_by,
            (std::vector<std::string>{std::string(256, 'u')}));
  // Four successful calls give four events, even for the repeated one that changed nothing. The
  // two refused calls give none.
  const auto events = f.drain(feed);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<event::kind::Work>(events[3]).by, "ann");
}

TEST(BoardControl, WorkDataRepairsItemsWhoseBoardIsGone) {
  GeneralFixture f;
  const Board gone = f.board("Gone");
  const WorkItem a = f.item(gone, "A");
  const WorkItem b = f.item(gone, "B");
  // The board's record is removed straight from the store, past the operation that would have
  // removed its items, which leaves both items pointing at a missing board.
  ASSERT_TRUE(f.store().records().remove(kBoardKind, gone.id));
  // The repair runs in a work transaction, so the new board and the items moved to it are stored
  // together or not at all.
  Status done = core::transact_work(*f.c.core, [&](auto&, WorkData& data, WorkEvents&) -> Status {
    return data.repair_boards("p");
  });
  ASSERT_TRUE(done) << done.error().message();
  const auto ra = f.get<WorkItem>(kWorkKind, a.id);
  const auto rb = f.get<WorkItem>(kWorkKind, b.id);
  ASSERT_TRUE(ra && rb);
  // Both items land on one shared new board, not on one each.
  EXPECT_EQ(ra->board, rb->board);
  EXPECT_NE(ra->board, gone.id);
  const auto repair = f.get<Board>(kBoardKind, ra->board);
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->goal, "Board");
  EXPECT_EQ(repair->by, "user");
  // The repair adds no log line, unlike a move to another board by a change.
  EXPECT_EQ(ra->log, a.log);
}

// Loads the work data of project "p" in one transaction of `f`'s store.
Result<WorkData> load_work(GeneralFixture& f) {
  // The result of the callback is passed out of the transaction, so a load that fails reaches the
  // tests as an error rather than as partial data.
  return f.store().records().transact(
      "p", [](vok_store::records::RecordTransaction& tx) -> Result<WorkData> {
        return VOK_TRY(WorkData::load(tx));
      });
}

TEST(BoardControl, WorkDataHoldsEveryBoardItemTaskAndAgentOfTheProject) {
  GeneralFixture f;
  const Board on = f.board("Ship it");
  const WorkItem w = f.item(on, "A");
  // The agent and a task it owns are added so that all four maps have an entry to find.
  f.c.spawn("helper");
  const record::TaskRecord t = f.c.task("t-1", "helper");
  const auto data = load_work(f);
  ASSERT_TRUE(data) << data.error().message();
  // Boards, items and tasks are found by their ids.
  EXPECT_TRUE(data->boards.contains(on.id));
  ASSERT_TRUE(data->items.contains(w.id));
  EXPECT_EQ(data->items.at(w.id).title, "A");
  ASSERT_TRUE(data->tasks.contains(t.id));
  EXPECT_EQ(data->tasks.at(t.id).owner, "helper");
  ASSERT_TRUE(data->agents.contains("helper"));  // keyed by the agent's name
  EXPECT_EQ(data->agents.at("helper").name, "helper");
}

TEST(BoardControl, WorkDataFailsToLoadOnAnyRecordThatDoesNotDecode) {
  const std::string_view kinds[] = {kBoardKind, kWorkKind, record::kTaskKind, record::kAgentKind};
  // Each kind gets a fresh fixture, so one damaged record is present at a time and the failure can
  // be traced to it. The trace adds the kind to the message.
  for (const std::string_view kind : kinds) {
    SCOPED_TRACE(kind);
    GeneralFixture f;
    f.item(f.board("Ship it"), "A");
    // The record is valid JSON, but it lacks most fields and has an unknown state. It therefore
    // fails in decoding, not in parsing.
    f.put(kind, "damaged", vok_core::json::Value::object({{"id", "damaged"}, {"state", "bogus"}}));
    const auto data = load_work(f);
    // One damaged record fails the whole load, although the valid board and item beside it could
    // be read. Work rules thus do not run on data with gaps.
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().is<OrchError::Json>()) << data.error().message();
  }
}

TEST(TakeUp, HandsTheFirstLiveTaskOfTheAgentOver) {
  GeneralFixture f;
  // The helper sets the same values twice, in the stored record and in the core's live table,
  // because the test looks at both places afterwards.
  const auto task = [&](std::string id, std::string owner, std::optional<std::string> work,
                        record::TaskState state, std::uint64_t created) {
    record::TaskRecord t = f.c.task(id, owner);
    t.work = std::move(work);
    t.state = state;
    t.created_ms = created;
    f.c.folder.save(t);
    f.c.core->tasks().update_task(id, [&](record::TaskRecord& r) {
      r.work = t.work;
      r.state = t.state;
      r.created_ms = created;
    });
  };
  // Each of these four misses one condition: the agent, the work item, having a work item at all,
  // and being still live.
  task("t-other-agent", "Bo", "w-1", record::TaskState::Queued, 1);
  task("t-other-work", "Ada", "w-9", record::TaskState::Queued, 2);
  task("t-no-work", "Ada", std::nullopt, record::TaskState::Queued, 3);
  task("t-done", "Ada", "w-1", record::TaskState::Done, 4);
  // Finding no task is a success with an empty value. The star unwraps the outer result, and the
  // inner optional is what is compared.
  EXPECT_EQ(*board::take_up(*f.c.core, "Ada", {"w-1"}, "w-new"), std::nullopt);

  // Both new tasks match the two items asked for. t-first is the earlier in creation (5 before 6)
  // and in the list of items, and it is the one expected.
  task("t-first", "Ada", "w-1", record::TaskState::Queued, 5);
  task("t-second", "Ada", "w-2", record::TaskState::Running, 6);
  auto feed = f.c.core->events().subscribe();
  const auto got = board::take_up(*f.c.core, "Ada", {"w-1", "w-2"}, "w-new");
  // Two things are checked: that the call did not fail, and that it found a task.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, "t-first");
  EXPECT_EQ((*got)->work, "w-new");
  // The new item must be in the stored record as well as in the returned one, or a restart would
  // lose the handover.
  EXPECT_EQ(f.c.folder.stored("t-first")->work, "w-new");
  // One task is handed over for each call, so the other match keeps its item.
  EXPECT_EQ(f.c.core->tasks().task("t-second")->work, "w-2");
  // Handing a task over publishes no event, so the feed stays empty.
  EXPECT_TRUE(f.drain(feed).empty());
}

TEST(TakeUp, AFailedSaveIsReportedAndUndone) {
  GeneralFixture f;
  record::TaskRecord t = f.c.task("t-1", "Ada");
  // The work item is set before the triggers exist, since they would refuse a later save.
  f.c.core->tasks().update_task("t-1", [](record::TaskRecord& r) { r.work = "w-1"; });
  // The triggers abort both updates and inserts on the records table, so the save fails whichever
  // statement it uses. An empty string means that the SQL itself ran without error.
  ASSERT_EQ(vok_test::run_sql(f.c.folder.dir / "meta.db",
                              "CREATE TRIGGER take_up_refuse BEFORE UPDATE ON records "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                              "CREATE TRIGGER take_up_refuse_new BEFORE INSERT ON records "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  const auto got = board::take_up(*f.c.core, "Ada", {"w-1"}, "w-new");
  ASSERT_FALSE(got);
  // The text raised by the trigger must come through in the error, so the caller sees the cause of
  // the failure.
  EXPECT_NE(got.error().message().find("refused"), std::string::npos) << got.error().message();
  // The live task is back on its old item, so memory and store still agree and the call can be
  // tried again.
  EXPECT_EQ(f.c.core->tasks().task("t-1")->work, "w-1");
}

}  // namespace
}  // namespace vok_orchestrate::board
