// A schedule keeps its newest 50 finished runs: older ones leave the live table and the store,
// open runs and runs that others still need stay, a later save of a forgotten run writes
// nothing back, the tick's start prunes, and two cores on one store and a restart agree.
#include "vok_orchestrate/scheduling/prune.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "schedule_fixture.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/record/stored.hpp"

namespace vok_orchestrate::testing {
namespace {

using schedule::ScheduleRecord;

// A run of `schedule` made at `created` that ended `state`, held by `core` and stored.
record::TaskRecord add_run(Scheduled& s, core::Inner& core, const std::string& schedule,
                           const std::string& id, std::uint64_t created,
                           record::TaskState state = record::TaskState::Done) {
  record::TaskRecord t = core_task(id);
  t.schedule = schedule;
  t.item = "w-" + id;  // every admitted run has a work item of its own
  t.state = state;
  t.created_ms = created;
  if (record::is_finished(state)) t.finished_ms = created + 1;
  t.usage.prompt_tokens = 1;
  s.folder.save(t);
  EXPECT_TRUE(core.tasks().add_task(t));
  return t;
}

std::set<std::string> live_runs(const core::Inner& core, const std::string& schedule) {
  std::set<std::string> out;
  core.live().each_task([&](const record::TaskRecord& t) {
    if (t.schedule == schedule) out.insert(t.id);
  });
  return out;
}

std::set<std::string> stored_runs(Scheduled& s, const std::string& schedule) {
  std::set<std::string> out;
  for (const record::TaskRecord& t : s.tasks_of(schedule)) out.insert(t.id);
  return out;
}

// Sixty finished runs, made a minute apart in an order that is not their age: "r-00" oldest.
std::vector<std::string> sixty_finished(Scheduled& s, core::Inner& core,
                                        const std::string& schedule) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(fmt::format("r-{:02}", i));
  const record::TaskState ends[] = {record::TaskState::Done, record::TaskState::Failed,
                                    record::TaskState::Cancelled};
  for (int k = 0; k < 60; ++k) {
    const int i = (k * 37) % 60;  // 37 is prime to 60: every run once, shuffled
    add_run(s, core, schedule, ids[i], kStart + static_cast<std::uint64_t>(i) * kMinute,
            ends[i % 3]);
  }
  return ids;
}

TEST(SchedulePrune, KeepsTheNewestFiftyFinishedRunsAndNeverAnOpenOneOrOneOthersNeed) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  const std::vector<std::string> ids = sixty_finished(s, *s.core, r.id);
  // Older than all of them, and never candidates.
  add_run(s, *s.core, r.id, "open-running", kStart - 5, record::TaskState::Running);
  add_run(s, *s.core, r.id, "open-waiting", kStart - 4, record::TaskState::Waiting);
  record::TaskRecord parent = add_run(s, *s.core, r.id, "has-children", kStart - 3);
  ASSERT_TRUE(s.core->tasks().update_task(
      parent.id, [](record::TaskRecord& t) { t.children.push_back("child"); }));
  record::TaskRecord handed = core_task("handed-off");
  handed.schedule = r.id;
  handed.handoff_key = "k";
  handed.state = record::TaskState::Done;
  handed.created_ms = kStart - 2;
  s.folder.save(handed);
  ASSERT_TRUE(s.core->tasks().add_task(handed));
  // Another schedule's old runs are not this one's to forget.
  add_run(s, *s.core, "s-other", "other", kStart - 1);

  // A copy of the oldest run, as a save that was under way would write it.
  const auto before = s.core->tasks().task("r-00");
  ASSERT_TRUE(before);
  scheduling::prune_runs(*s.core, r.id);

  std::set<std::string> expected(ids.begin() + 10, ids.end());
  expected.insert({"open-running", "open-waiting", "has-children", "handed-off"});
  EXPECT_EQ(live_runs(*s.core, r.id), expected);
  EXPECT_EQ(stored_runs(s, r.id), expected);
  EXPECT_TRUE(s.core->tasks().task("other"));
  // The graph's totals count only what is held.
  const auto picture = s.core->live().picture("p", {}, kStart, 20);
  EXPECT_EQ(picture.usage.prompt_tokens, 50u + 3u + 1u);  // the handed-off run used nothing
  // The late save of a forgotten run writes nothing back.
  ASSERT_TRUE(s.core->tasks().save_task(*before, 1'000));
  EXPECT_FALSE(s.folder.stored("r-00"));

  // Fifty finished: nothing more goes.
  scheduling::prune_runs(*s.core, r.id);
  EXPECT_EQ(stored_runs(s, r.id), expected);

  // A restart reads what is left.
  core::Handle again = s.make_core(s.folder);
  ASSERT_TRUE(again);
  ASSERT_TRUE(core::Loading{*again}.load(false));
  EXPECT_EQ(live_runs(*again, r.id), expected);
  again->waits().wait_drivers();
}

TEST(SchedulePrune, RunsOfABoardItemTheScheduleNamesStay) {
  Scheduled s;
  When w;
  w.every_minutes = 30;
  auto made = scheduling::schedule_with(
      *s.core, "writer", spec::TaskSpec("sum up notes/").with_item("w-board"), w, {});
  ASSERT_TRUE(made) << made.error().message();
  std::set<std::string> all;
  for (int i = 0; i < 55; ++i) {
    record::TaskRecord t =
        add_run(s, *s.core, made->id, fmt::format("b-{:02}", i), kStart + i * kMinute);
    ASSERT_TRUE(
        s.core->tasks().update_task(t.id, [](record::TaskRecord& u) { u.item = "w-board"; }));
    all.insert(t.id);
  }
  scheduling::prune_runs(*s.core, made->id);
  EXPECT_EQ(stored_runs(s, made->id), all);
}

TEST(SchedulePrune, StartingARunPrunesAndTwoCoresOnOneStoreAgree) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  core::Handle other = s.make_core(s.folder);
  ASSERT_TRUE(other);
  const std::vector<std::string> ids = sixty_finished(s, *s.core, r.id);
  for (const std::string& id : ids) ASSERT_TRUE(other->tasks().add_task(*s.folder.stored(id)));

  // The tick starts the due run and forgets the ten oldest, here and in the store.
  s.now->store(*r.next_ms);
  s.tick();
  const ScheduleRecord after = s.stored(r.id);
  ASSERT_TRUE(after.last_task);
  std::set<std::string> expected(ids.begin() + 10, ids.end());
  expected.insert(*after.last_task);
  EXPECT_EQ(live_runs(*s.core, r.id), expected);
  EXPECT_EQ(stored_runs(s, r.id), expected);

  // The other core still holds all sixty; its own pruning forgets the same ten and touches
  // nothing the first one kept or started.
  EXPECT_EQ(live_runs(*other, r.id).size(), 60u);
  scheduling::tick_schedules(*other, s.calendar());  // reads the schedule; nothing is due
  scheduling::prune_runs(*other, r.id);
  EXPECT_EQ(live_runs(*other, r.id), std::set<std::string>(ids.begin() + 10, ids.end()));
  EXPECT_EQ(stored_runs(s, r.id), expected);
  other->waits().wait_drivers();
}

}  // namespace
}  // namespace vok_orchestrate::testing
