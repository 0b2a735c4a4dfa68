// Loading the work board with the rest of a project: items whose board is gone reattached,
// the item of a task whose change was cut short following that task's end, and General work
// that ended while no process ran settled, each once.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_core/invocation.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/work_table.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using record::TaskState;

record::AgentRecord load_work_agent() {
  record::AgentRecord a;
  a.name = "writer";
  a.project = "p";
  a.scope = "p-writer";
  a.spec = spec::AgentSpec(a.name);
  a.created_ms = 1;
  return a;
}

TEST(LoadWork, AnItemWhoseBoardIsGoneIsMovedOntoABoardThatExists) {
  GeneralFixture f;
  const board::Board kept = f.board("Ship it");
  const board::WorkItem home = f.item(kept, "stays");
  board::WorkItem lost = board::WorkItem::make("p", "b-gone", "user", "lost");
  f.put_record(board::kWorkKind, lost.id, lost);

  ASSERT_TRUE(core::Loading{*f.c.core}.load(false));
  const auto moved = f.get<board::WorkItem>(board::kWorkKind, lost.id);
  ASSERT_TRUE(moved);
  ASSERT_NE(moved->board, "b-gone");
  const auto repair = f.get<board::Board>(board::kBoardKind, moved->board);
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->goal, "Board");
  EXPECT_EQ(f.get<board::WorkItem>(board::kWorkKind, home.id)->board, kept.id);
  // The core's own copy is the one stored.
  EXPECT_EQ(f.c.core->work().item(lost.id), *moved);
}

// Loading opens the repair's write transaction only when the kept table shows an item whose
// board is not kept.
TEST(LoadWork, TheTableTellsWhetherAnItemsBoardIsMissing) {
  struct Case {
    const char* what;
    std::vector<std::string> boards;       // the goals of the boards kept
    std::vector<std::string> item_boards;  // for each item, the goal of its board ("" is none)
    bool lost;
  };
  const std::vector<Case> cases = {
      {"nothing kept", {}, {}, false},
      {"a board without items", {"a"}, {}, false},
      {"every item on a kept board", {"a", "b"}, {"a", "b", "b"}, false},
      {"one item of many on a board that is gone", {"a", "b"}, {"a", "", "b"}, true},
      {"an item and no board", {}, {""}, true},
  };
  for (const Case& c : cases) {
    const core::LiveTable live;
    core::WorkTable table(live);
    std::map<std::string, std::string> ids;
    for (const std::string& goal : c.boards) {
      const board::Board b = board::Board::make("p", "user", goal, std::nullopt);
      ids[goal] = b.id;
      table.put_board(b);
    }
    for (const std::string& goal : c.item_boards)
      table.put_item(
          board::WorkItem::make("p", goal.empty() ? "b-gone" : ids.at(goal), "user", "w"));
    EXPECT_EQ(table.has_lost_items(), c.lost) << c.what;
  }
}

TEST(LoadWork, TheItemOfATaskCutShortFollowsItsEnd) {
  GeneralFixture f;
  ASSERT_TRUE(record::save_agent(f.store(), load_work_agent()));
  board::WorkItem w = f.item(f.board(), "write the notes");
  w.state = board::WorkState::Doing;
  w.tasks = {"t-cut"};
  f.put_record(board::kWorkKind, w.id, w);
  TaskRecord t = core_task("t-cut");
  t.state = TaskState::Running;
  t.attempts = 1;
  t.started_ms = 1;
  t.item = w.id;
  ASSERT_TRUE(record::save_task(f.store(), t));
  auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                           vok_core::json::Value::object());
  call.status = vok_core::InvocationStatus::Running;  // and no process runs it
  ASSERT_TRUE(f.store().invocations().create("p-writer", call));

  ASSERT_TRUE(core::Loading{*f.c.core}.load(false));
  const auto failed = f.get<TaskRecord>(record::kTaskKind, "t-cut");
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->state, TaskState::Failed);
  const auto followed = f.get<board::WorkItem>(board::kWorkKind, w.id);
  ASSERT_TRUE(followed);
  ASSERT_TRUE(followed->blocked);
  EXPECT_TRUE(failed->error->starts_with(*followed->blocked)) << *followed->blocked;
  EXPECT_EQ(followed->log.back().text, "t-cut failed: " + *followed->blocked);
  EXPECT_EQ(f.c.core->work().item(w.id), *followed);
  EXPECT_TRUE(f.has(admission::kSettledKind, w.id + "/t-cut"));
}

// A task whose mutating change was running when its process stopped, on the item `item`, with
// that change recorded in the agent's scope: loading fails it as cut short.
void load_work_cut_short(GeneralFixture& f, const std::string& id, const board::WorkItem& item) {
  board::WorkItem w = item;
  w.state = board::WorkState::Doing;
  w.tasks = {id};
  f.put_record(board::kWorkKind, w.id, w);
  TaskRecord t = core_task(id);
  t.state = TaskState::Running;
  t.attempts = 1;
  t.started_ms = 1;
  t.item = w.id;
  ASSERT_TRUE(record::save_task(f.store(), t));
  auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                           vok_core::json::Value::object());
  call.status = vok_core::InvocationStatus::Running;  // and no process runs it
  ASSERT_TRUE(f.store().invocations().create("p-writer", call));
}

// Each task the load fails as cut short is announced, then its item follows its end, before the
// next one is: the item's change is not left until every task is announced.
TEST(LoadWork, EachCutShortTaskIsAnnouncedThenItsItemFollowsInTurn) {
  GeneralFixture f;
  ASSERT_TRUE(record::save_agent(f.store(), load_work_agent()));
  const board::Board b = f.board();
  const board::WorkItem first = f.item(b, "first");
  const board::WorkItem second = f.item(b, "second");
  load_work_cut_short(f, "t-1", first);
  load_work_cut_short(f, "t-2", second);

  ASSERT_TRUE(core::Loading{*f.c.core}.load(false));
  std::vector<std::string> seen;
  for (const event::OrchEvent& e : VOK_MUST(f.c.core->events().events_after(0, 1000))) {
    if (const auto* done = std::get_if<event::kind::TaskFinished>(&e.kind))
      seen.push_back("finished " + done->task);
    if (const auto* work = std::get_if<event::kind::Work>(&e.kind))
      seen.push_back("item " + work->item.id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"finished t-1", "item " + first.id, "finished t-2",
                                            "item " + second.id}));
}

// The work board's repair belongs to the record pass: a store that refuses it fails the load
// before any task it settled is saved or announced. An item that does not read is no such
// refusal: it is logged and the load goes on (a project is not refused whole over one damaged
// record).
TEST(LoadWork, ARefusedBoardRepairFailsTheLoadBeforeAnyTaskIsAnnounced) {
  {
    GeneralFixture f;
    ASSERT_TRUE(record::save_agent(f.store(), load_work_agent()));
    load_work_cut_short(f, "t-cut", board::WorkItem::make("p", "b-gone", "user", "lost"));
    ASSERT_EQ(vok_test::run_sql(f.c.folder.dir / "meta.db",
                                "CREATE TRIGGER refuse_board BEFORE INSERT ON records "
                                "WHEN NEW.kind = 'orch_board' "
                                "BEGIN SELECT RAISE(ABORT, 'boards refused'); END;"),
              "");
    const auto loaded = core::Loading{*f.c.core}.load(false);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("boards refused"), std::string::npos)
        << loaded.error().message();
    EXPECT_EQ(f.get<TaskRecord>(record::kTaskKind, "t-cut")->state, TaskState::Running);
    for (const event::OrchEvent& e : VOK_MUST(f.c.core->events().events_after(0, 1000)))
      EXPECT_FALSE(std::holds_alternative<event::kind::TaskFinished>(e.kind));
  }
  {
    GeneralFixture f;
    board::WorkItem lost = board::WorkItem::make("p", "b-gone", "user", "lost");
    f.put_record(board::kWorkKind, lost.id, lost);
    f.put(board::kWorkKind, "w-damaged", vok_core::json::Value::object());
    EXPECT_TRUE(core::Loading{*f.c.core}.load(false));
  }
}

TEST(LoadWork, GeneralWorkThatEndedUnsettledIsSettledAndPendingWorkIsLeft) {
  GeneralFixture f;
  const board::WorkItem done = f.item(f.board(), "answered");
  const std::string answered_chat = f.chat(done.id);
  const admission::WorkReceipt answered = f.admit(answered_chat, done.id);
  f.turn(answered_chat, 0, "the week, summed up");
  const board::WorkItem open = f.item(f.board("Other"), "pending");
  const admission::WorkReceipt pending = f.admit(f.chat(open.id), open.id);

  ASSERT_TRUE(core::Loading{*f.c.core}.load(false));
  const auto kept = f.get<general::GeneralWorkResult>(general::kResultKind, answered.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, general::GeneralWorkState::Completed);
  const auto moved = f.get<board::WorkItem>(board::kWorkKind, done.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->state, board::WorkState::Done);
  EXPECT_EQ(moved->log.back().text, "finished: the week, summed up");
  EXPECT_FALSE(f.has(general::kResultKind, pending.id));
  EXPECT_EQ(*f.get<board::WorkItem>(board::kWorkKind, open.id), open);
}

}  // namespace
}  // namespace vok_orchestrate::testing
