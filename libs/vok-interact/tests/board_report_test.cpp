// The board report and the wording of control outcomes, as whole documents: each report
// written as JSON and compared with its golden text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_interact/orchestration/board_report.hpp"
#include "vok_interact/orchestration/control.hpp"
#include "vok_interact/orchestration/wording.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {
namespace {

namespace orch = vok_orchestrate;
using orch::board::WorkItem;
using orch::board::WorkState;

std::string report_json(const vok_turn::report::Report& r) {
  return *vok_core::json::to_text(r);
}

// Sets only the id and the goal, the two values that make up a board's heading in the expected
// texts.
orch::board::Board report_board(std::string id, std::string goal) {
  orch::board::Board b;
  b.id = std::move(id);
  b.goal = std::move(goal);
  return b;
}

// Leaving out the owner gives nullopt, which is not the same as an owner that is an empty string:
// the table shows "-" for the first and an empty cell for the second.
WorkItem report_item(std::string id, std::string board, WorkState state, std::string title,
                     std::optional<std::string> owner = std::nullopt,
                     std::optional<std::string> blocked = std::nullopt) {
  WorkItem w;
  w.id = std::move(id);
  w.board = std::move(board);
  w.state = state;
  w.title = std::move(title);
  w.owner = std::move(owner);
  w.blocked = std::move(blocked);
  return w;
}

// An item whose board is not in the list does not count as content: the report still says that
// there are no boards.
TEST(BoardReport, WithoutBoardsSaysHowToStartOne) {
  EXPECT_EQ(
      report_json(board_report({}, {report_item("w-1", "b-1", WorkState::Todo, "lost")})),
      R"j({"title":"Boards","blocks":[{"type":"text","text":"There are no boards yet. Add an )j"
      R"j(item with /board add <title>, or ask in words.","tone":"muted"}]})j");
}

TEST(BoardReport, GroupsEachBoardsItemsByColumnInTables) {
  // Each text is built one character over the longest that fits. The title of 71 is expected as 69
  // letters and an ellipsis, 70 in all, and the reason of 51 as 49 and an ellipsis, 50 in all.
  const std::string long_title(71, 't');
  const std::string long_reason(51, 'r');
  // The items are mixed on purpose: states out of column order, one item on a board that is not
  // listed, and owners "user" and "User". Only the exact "user" is shown as "you"; the other is
  // taken for a name. The run of spaces in "Check   the pages" must shrink to one.
  std::vector<WorkItem> items = {
      report_item("w-d1", "b-1", WorkState::Done, "done one"),
      report_item("w-t1", "b-1", WorkState::Todo, "Draft the guide", "user"),
      report_item("w-x", "b-9", WorkState::Todo, "on no listed board"),
      report_item("w-g1", "b-1", WorkState::Doing, long_title, "bob", long_reason),
      report_item("w-t2", "b-1", WorkState::Todo, "Check   the pages", "User"),
      report_item("w-t3", "b-1", WorkState::Todo, "unowned"),
  };
  // Adds six more done items, which makes seven with w-d1. Their owner is an empty string, so
  // their owner cells are empty where that of w-d1 is "-".
  for (int i = 2; i <= 7; ++i)
    items.push_back(report_item("w-d" + std::to_string(i), "b-1", WorkState::Done,
                                "done " + std::to_string(i), std::string()));
  const std::string clipped_title = std::string(69, 't') + "…";
  const std::string clipped_reason = std::string(49, 'r') + "…";
  const std::string header =
      R"j("columns":[{"title":"item","align":"left"},{"title":"owner","align":"left"},)j"
      R"j({"title":"title","align":"left"}])j";
  // Five rows for seven items: the table stops after the first five, while the heading expected
  // below still says "Done (7)".
  const std::string done_rows = R"j({"cells":[{"text":"w-d1"},{"text":"-"},{"text":"done one"}]},)j"
                                R"j({"cells":[{"text":"w-d2"},{"text":""},{"text":"done 2"}]},)j"
                                R"j({"cells":[{"text":"w-d3"},{"text":""},{"text":"done 3"}]},)j"
                                R"j({"cells":[{"text":"w-d4"},{"text":""},{"text":"done 4"}]},)j"
                                R"j({"cells":[{"text":"w-d5"},{"text":""},{"text":"done 5"}]})j";
  // The second board has no items and must still get its heading, followed by a muted line in
  // place of tables. Columns without items get no heading. The closing line with the commands
  // appears once, after all boards.
  EXPECT_EQ(report_json(board_report(
                {report_board("b-1", "Ship the guide"), report_board("b-2", "Tidy up")}, items)),
            R"j({"title":"Boards","blocks":[)j"
            R"j({"type":"heading","text":"Ship the guide · b-1"},)j"
            R"j({"type":"heading","text":"To do (3)"},)j"
            R"j({"type":"table",)j" +
                header +
                R"j(,"rows":[)j"
                R"j({"cells":[{"text":"w-t1"},{"text":"you"},{"text":"Draft the guide"}]},)j"
                R"j({"cells":[{"text":"w-t2"},{"text":"User"},{"text":"Check the pages"}]},)j"
                R"j({"cells":[{"text":"w-t3"},{"text":"-"},{"text":"unowned"}]}]},)j"
                R"j({"type":"heading","text":"In progress (1)"},)j"
                R"j({"type":"table",)j" +
                header +
                R"j(,"rows":[)j"
                R"j({"cells":[{"text":"w-g1"},{"text":"bob"},{"text":")j" +
                clipped_title + "  (blocked: " + clipped_reason +
                R"j()","tone":"warning"}]}]},)j"
                R"j({"type":"heading","text":"Done (7)"},)j"
                R"j({"type":"table",)j" +
                header + R"j(,"rows":[)j" + done_rows +
                R"j(]},)j"
                R"j({"type":"heading","text":"Tidy up · b-2"},)j"
                R"j({"type":"text","text":"Nothing on it yet.","tone":"muted"},)j"
                R"j({"type":"text","text":"/board add <title> · done <item> · move <item> )j"
                R"j(todo|doing|done · give <item> <agent> · remove <item>","tone":"muted"}]})j");
}

// What the orchestrator keeps for the report (each board's latest done items and the count of
// them all) gives the report of every item in board order.
TEST(BoardReport, TheRowsKeptForItGiveTheReportOfEveryItem) {
  std::map<std::string, WorkItem> kept;
  // Spreads 40 items over three boards by `i % 3`: four to do (0 to 3), two in progress (4 and 5)
  // and 34 done. Starting the ids at 100 keeps them all three digits long, so the map's text order
  // is also the order of creation.
  for (int i = 0; i < 40; ++i) {
    WorkItem w = report_item("w-" + std::to_string(100 + i), "b-" + std::to_string(i % 3),
                             i < 4 ? WorkState::Todo : (i < 6 ? WorkState::Doing : WorkState::Done),
                             "item " + std::to_string(i), i % 2 == 0 ? "user" : "bob");
    // Rising times give every item a different one, so which done items are the latest is never a
    // tie.
    w.done_ms = static_cast<std::uint64_t>(i);
    kept.emplace(w.id, std::move(w));
  }
  std::vector<WorkItem> all;
  for (const auto& [id, w] : kept) all.push_back(w);
  // Board b-2 has items but is not listed, and b-3 is listed but has none, so both mismatches pass
  // through the two ways of building the report.
  const std::vector<orch::board::Board> boards = {
      report_board("b-0", "First"), report_board("b-1", "Second"), report_board("b-3", "Empty")};
  // The reference report comes from every item in board order. The one compared with it below gets
  // only the rows that `board_rows` keeps, so equal texts show that nothing in the report depends
  // on the rows dropped.
  const std::string whole = report_json(board_report(boards, orch::board::ordered(all)));
  EXPECT_EQ(report_json(board_report(boards, orch::board::board_rows(kept, kBoardDoneRows))),
            whole);
  // The 11 is board b-1: its done items are 7, 10 and so on up to 37. Board b-0 has 12, from 6 to
  // 39. Finding 11 shows that the count covers more than the rows listed.
  EXPECT_NE(whole.find(R"j("Done (11)")j"), std::string::npos) << whole;
  // The heading counts them all; the rows left out are not listed.
  EXPECT_EQ(whole.find(R"j(more")j"), std::string::npos) << whole;
}

// One outcome of each kind with its full JSON. None of them has a title, so the text begins
// directly with the blocks.
TEST(ControlOutcomeReport, EachKindIsWordedInItsBlocks) {
  orch::record::AgentRecord agent;
  agent.name = "bob";
  // The owner "user" is worded "the person" in this one-line form, where the board's table says
  // "you". The reason for being blocked is added in brackets.
  WorkItem item = report_item("w-1", "b-1", WorkState::Doing, "Draft", "user", "no paper");
  // Message appears twice because its flag changes the wording: true means the text reached a
  // running task, false that it is kept for the next one. Of the three ids in Execution only the
  // first is shown. Stopping is the one case with a warning tone, as the work has not ended yet.
  const std::vector<std::pair<ControlOutcome, std::string>> cases = {
      {{ControlOutcome::Agent{agent}},
       R"j({"blocks":[{"type":"text","text":"bob is ready","tone":"success"}]})j"},
      {{ControlOutcome::Task{"t-1"}},
       R"j({"blocks":[{"type":"text","text":"started task t-1","tone":"success"},)j"
       R"j({"type":"text","text":"Follow it with /agents t-1","tone":"muted"}]})j"},
      {{ControlOutcome::Execution{"x-1", "w-9", "c-9"}},
       R"j({"blocks":[{"type":"text","text":"started execution x-1","tone":"success"}]})j"},
      {{ControlOutcome::Message{"bob", true}},
       R"j({"blocks":[{"type":"text","text":"sent into bob's running task","tone":"success"}]})j"},
      {{ControlOutcome::Message{"bob", false}},
       R"j({"blocks":[{"type":"text","text":"kept for bob's next task","tone":"success"}]})j"},
      {{ControlOutcome::Item{item}},
       R"j({"blocks":[{"type":"text","text":"w-1 [doing, the person] Draft (blocked: no paper)",)j"
       R"j("tone":"success"}]})j"},
      {{ControlOutcome::Board{report_board("b-1", "Ship it")}},
       R"j({"blocks":[{"type":"text","text":"Ship it · b-1","tone":"success"}]})j"},
      {{ControlOutcome::Text{"bob paused"}},
       R"j({"blocks":[{"type":"text","text":"bob paused","tone":"success"}]})j"},
      {{ControlOutcome::Stopping{"t-1"}},
       R"j({"blocks":[{"type":"text","text":"t-1 is still stopping","tone":"warning"}]})j"},
  };
  for (const auto& [outcome, want] : cases) EXPECT_EQ(report_json(outcome.report()), want);
}

TEST(OrchestrationWording, DurationsBelowASecondAreMilliseconds) {
  // 999 and 1000 stand on either side of the change from whole milliseconds to seconds with one
  // decimal. 61'250 is 61.25 seconds, halfway between two tenths, and is expected as 61.2. It also
  // shows that a time over a minute stays in seconds.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0ms"}, {999, "999ms"}, {1000, "1.0s"}, {2500, "2.5s"}, {61'250, "61.2s"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(duration(ms), want) << ms;
}

}  // namespace
}  // namespace vok_interact::orchestration
