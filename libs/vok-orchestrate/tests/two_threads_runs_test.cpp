// Automation runs beside the work of tasks and boards, each pair run from two threads at once
// against a real store: runs admitted while tasks are admitted and items added, runs settled
// while their items are changed and tasks admitted, and a schedule's occurrences ticked while
// tasks are admitted and items added. The runs take the run table's commit order and the tasks
// the state mutex; both write items in the work table's. Afterwards nothing is lost or
// doubled, the feed follows the log, and the tables hold what the store reloads. Under the tsan
// preset the same runs also catch data races and lock-order inversions.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "two_threads_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/work/board_control.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;

// Operations per thread: enough for the two to interleave many times, few enough for the
// sanitizers' builds to run them in well under a second each.
constexpr int kRunRounds = 30;
// Occurrences ticked: each runs its automation to its end before the next is due.
constexpr int kTicks = 12;

// The task side of every pair: `rounds` tasks admitted for "writer", each followed by an item
// added to `board`; the receipts and the added items' ids.
struct TaskSide {
  std::vector<admission::WorkReceipt> admitted;
  std::vector<std::string> added;

  void run(core::Inner& core, const std::string& board, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const auto r = admission::admit_work(core, admission::WorkTarget::agent("writer"),
                                           spec::TaskSpec("job " + std::to_string(i)), "manual",
                                           "t-" + std::to_string(i));
      ASSERT_TRUE(r) << r.error().message();
      admitted.push_back(*r);
      board::WorkChange on;
      on.board = board;
      const auto w = board::add_work(core, "user", "item " + std::to_string(i), on);
      ASSERT_TRUE(w) << w.error().message();
      added.push_back(w->id);
    }
  }

  // Every task admitted is live as stored, on its own item, and every item added is kept.
  void expect_kept(core::Inner& core, const CoreFolder& folder, int rounds) const {
    ASSERT_EQ(admitted.size(), static_cast<std::size_t>(rounds));
    std::set<std::string> tasks;
    for (const auto& r : admitted) {
      ASSERT_TRUE(r.task);
      tasks.insert(*r.task);
      const auto live = core.tasks().task(*r.task);
      ASSERT_TRUE(live) << *r.task;
      const auto stored = folder.stored(*r.task);
      ASSERT_TRUE(stored) << *r.task;
      EXPECT_EQ(json::dump(*json::to_value(*live)), json::dump(*json::to_value(*stored)));
      const auto item = core.work().item(r.work);
      ASSERT_TRUE(item) << r.work;
      EXPECT_EQ(item->tasks, std::vector<std::string>{*r.task});
    }
    EXPECT_EQ(tasks.size(), static_cast<std::size_t>(rounds));
    for (const auto& id : added) EXPECT_TRUE(core.work().item(id)) << id;
  }
};

// A board of the person's for the task side's items.
std::string two_threads_board(core::Inner& core) {
  const auto made = board::add_board(core, "user", "Ship it", std::nullopt);
  EXPECT_TRUE(made) << made.error().message();
  return made ? made->id : std::string();
}

// The runs announced by the feed's "automation" events.
std::set<std::string> two_threads_announced_runs(const std::vector<event::OrchEvent>& events) {
  std::set<std::string> out;
  for (const auto& e : events)
    if (const auto* a = std::get_if<event::kind::Automation>(&e.kind); a && a->run)
      out.insert(*a->run);
  return out;
}

TEST(TwoThreads, AutomationAdmissionsAndTaskAdmissionsKeepEveryRunTaskAndItem) {
  Automated a;
  a.save(result_draft());
  const std::string board = two_threads_board(*a.core);
  auto feed = a.core->events().subscribe();
  std::vector<RunRecord> runs;
  TaskSide side;
  two_threads_run(
      [&] {
        for (int i = 0; i < kRunRounds; ++i) {
          const std::string request = "r-" + std::to_string(i);
          a.prepare(request);
          const auto got = runs::admit_frozen_run(*a.core, a.manual(request));
          ASSERT_TRUE(got) << got.error().message();
          ASSERT_TRUE(got->admitted) << request;
          runs.push_back(got->run);
        }
      },
      [&] { side.run(*a.core, board, kRunRounds); });
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRunRounds));
  side.expect_kept(*a.core, a.folder, kRunRounds);

  // Each run is stored once with its own item, which the table keeps as stored.
  std::set<std::string> ids;
  std::set<std::string> items;
  for (const RunRecord& run : runs) {
    ids.insert(run.id);
    items.insert(run.work);
    EXPECT_EQ(a.run(run.id).phase, RunPhase::pending);
    const auto item = a.core->work().item(run.work);
    ASSERT_TRUE(item) << run.work;
    EXPECT_EQ(item->run, run.id);
    EXPECT_EQ(item->state, board::WorkState::Doing);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRunRounds));
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kRunRounds));
  const auto kept = two_threads_kept_items(*a.core);
  EXPECT_EQ(kept.size(), 3U * kRunRounds);
  EXPECT_EQ(kept, two_threads_stored_items(*a.folder.store));

  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  EXPECT_EQ(two_threads_work(events).size(), 3U * kRunRounds);
  EXPECT_EQ(two_threads_announced_runs(events), ids);
  TestDriver driver;
  const auto again = two_threads_reload(a, driver);
  ASSERT_TRUE(again);
  EXPECT_EQ(two_threads_kept_items(*again), kept);
}

TEST(TwoThreads, RunSettlementsAndItemChangesLoseNeither) {
  Automated a;
  a.save(result_draft());
  const std::string board = two_threads_board(*a.core);
  std::vector<RunRecord> runs;
  for (int i = 0; i < kRunRounds; ++i) {
    runs.push_back(a.admitted("r-" + std::to_string(i)));
    const auto claimed = runs::claim_run(*a.core, runs.back().id);
    ASSERT_TRUE(claimed && claimed->taken) << runs.back().id;
  }
  auto feed = a.core->events().subscribe();
  TaskSide side;
  two_threads_run(
      [&] {
        for (const RunRecord& run : runs) {
          const auto settled = runs::finish_run(*a.core, run.id, RunPhase::completed, std::nullopt);
          ASSERT_TRUE(settled) << settled.error().message();
        }
      },
      [&] {
        // Each run's item gets a note while the runs settle, between the tasks admitted.
        for (int i = 0; i < kRunRounds; ++i) {
          board::WorkChange note;
          note.note = "note " + std::to_string(i);
          const auto changed = board::change_work(*a.core, "user", runs[i].work, note);
          ASSERT_TRUE(changed) << changed.error().message();
        }
        side.run(*a.core, board, kRunRounds);
      });
  side.expect_kept(*a.core, a.folder, kRunRounds);

  // Every run settled, and its item holds both the settlement and the note.
  for (int i = 0; i < kRunRounds; ++i) {
    const RunRecord now = a.run(runs[i].id);
    EXPECT_EQ(now.phase, RunPhase::completed);
    EXPECT_TRUE(now.owner);  // kept until the run is let go of, which this test never does
    const auto item = a.core->work().item(runs[i].work);
    ASSERT_TRUE(item) << runs[i].work;
    EXPECT_EQ(item->state, board::WorkState::Done) << runs[i].work;
    EXPECT_EQ(item->note, "note " + std::to_string(i)) << runs[i].work;
  }
  const auto kept = two_threads_kept_items(*a.core);
  EXPECT_EQ(kept.size(), 3U * kRunRounds);
  EXPECT_EQ(kept, two_threads_stored_items(*a.folder.store));

  // The last announcement of each run's item is the item as kept.
  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  std::map<std::string, std::string> last;
  for (const auto& w : two_threads_work(events)) last[w.id] = json::dump(*json::to_value(w));
  for (const RunRecord& run : runs) EXPECT_EQ(last[run.work], kept.at(run.work)) << run.work;
  TestDriver driver;
  const auto again = two_threads_reload(a, driver);
  ASSERT_TRUE(again);
  EXPECT_EQ(two_threads_kept_items(*again), kept);
}

TEST(TwoThreads, ScheduleTicksAndTaskAdmissionsKeepEveryOccurrenceTaskAndItem) {
  ScheduledAutomation a;
  const std::string board = two_threads_board(*a.core);
  auto feed = a.core->events().subscribe();
  std::vector<std::uint64_t> slots;
  std::vector<std::string> ran;
  TaskSide side;
  two_threads_run(
      [&] {
        for (int i = 0; i < kTicks; ++i) {
          const ScheduleRecord before = a.stored(a.sched.id);
          ASSERT_TRUE(before.next_ms);
          slots.push_back(*before.next_ms);
          a.now->store(*before.next_ms);
          a.tick();
          const ScheduleRecord after = a.stored(a.sched.id);
          ASSERT_TRUE(after.last_task) << "tick " << i;
          ASSERT_NE(after.last_task, before.last_task) << "tick " << i;
          const RunRecord done = a.wait_phase(*after.last_task, RunPhase::completed);
          ASSERT_EQ(done.phase, RunPhase::completed) << "tick " << i;
          ran.push_back(done.id);
        }
      },
      [&] { side.run(*a.core, board, kRunRounds); });
  a.core->run_drivers().wait_idle();
  side.expect_kept(*a.core, a.folder, kRunRounds);

  // One run per occurrence, each of its own slot, each on an item done.
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kTicks));
  EXPECT_EQ(std::set<std::string>(ran.begin(), ran.end()).size(), static_cast<std::size_t>(kTicks));
  for (int i = 0; i < kTicks; ++i) {
    const RunRecord run = a.run(ran[i]);
    EXPECT_EQ(std::get<automation::origin::Schedule>(run.origin).slot_ms, slots[i]);
    const auto item = a.core->work().item(run.work);
    ASSERT_TRUE(item) << run.work;
    EXPECT_EQ(item->state, board::WorkState::Done) << run.work;
  }
  EXPECT_EQ(a.stored(a.sched.id).counted, ran.back());
  const auto kept = two_threads_kept_items(*a.core);
  EXPECT_EQ(kept.size(), 2U * kRunRounds + kTicks);
  EXPECT_EQ(kept, two_threads_stored_items(*a.folder.store));

  const auto events = two_threads_events(feed);
  expect_two_threads_feed_in_log_order(events);
  EXPECT_EQ(two_threads_announced_runs(events), std::set<std::string>(ran.begin(), ran.end()));
  TestDriver driver;
  const auto again = two_threads_reload(a, driver);
  ASSERT_TRUE(again);
  EXPECT_EQ(two_threads_kept_items(*again), kept);
}

}  // namespace
}  // namespace vok_orchestrate::testing
