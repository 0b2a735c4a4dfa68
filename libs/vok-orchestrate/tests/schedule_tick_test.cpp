// The schedules on a core over a real store: creation and control, the tick with its clock
// fixed (due, late, skipped, failing, admission retries, an unreadable record), one task per
// occurrence across two cores on one store, and the end of a scheduled task.
#include "vok_orchestrate/scheduling/tick.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "schedule_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/graph_build.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/result_chat.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/roles/schedules.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/store.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::testing {
namespace {

using schedule::Calendar;
using schedule::ScheduleRecord;
using schedule::When;
using scheduling::ScheduleChange;

TEST(ScheduleControl, CreatesStoresAndAnnouncesAndRefusesWhatCannotRun) {
  Scheduled s;
  const ScheduleRecord r = s.every(30, ScheduleChange{.retries = 9});
  EXPECT_EQ(r.retries, 5u);
  EXPECT_EQ(r.next_ms, kStart + 30 * kMinute);
  EXPECT_EQ(s.stored(r.id), r);
  EXPECT_EQ(s.core->schedule_table().get(r.id), r);
  EXPECT_TRUE(has(s.events(), kScheduledEvent));

  When past;
  past.at = "07:00";
  past.date = "2026-01-05";
  past.once = true;
  auto refused =
      scheduling::schedule_with(*s.core, "writer", spec::TaskSpec("late"), past, ScheduleChange{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("has passed; give a time still to come"),
            std::string::npos)
      << refused.error().message();
  When often;
  often.cron = "*/2 * * * *";
  EXPECT_FALSE(
      scheduling::schedule_with(*s.core, "writer", spec::TaskSpec("x"), often, ScheduleChange{}));
  EXPECT_EQ(scheduling::schedule_with(*s.core, "nobody", spec::TaskSpec("x"),
                                      When{.every_minutes = 10}, ScheduleChange{})
                .error()
                .message(),
            "no agent named `nobody`");
  EXPECT_EQ(s.core->schedule_table().size(), 1u);
  EXPECT_FALSE(has(s.events(), kScheduledEvent));
}

TEST(ScheduleControl, PauseResumeAndRemoveEachChangeTheStoreTheTableAndTheFeed) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  s.events();
  const auto paused = scheduling::pause_schedule(*s.core, r.id);
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_TRUE(paused->paused);
  EXPECT_FALSE(paused->next_ms);
  EXPECT_EQ(paused->version, r.version + 1);
  EXPECT_EQ(s.stored(r.id), *paused);
  EXPECT_TRUE(has(s.events(), kChangedEvent));

  s.now->store(kStart + 95 * kMinute);
  const auto resumed = scheduling::resume_schedule(*s.core, r.id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_FALSE(resumed->paused);
  EXPECT_EQ(resumed->next_ms, kStart + 125 * kMinute);  // 30 minutes after now
  EXPECT_EQ(resumed->version, r.version + 2);

  EXPECT_EQ(scheduling::pause_schedule(*s.core, "s-none").error().message(),
            "no schedule `s-none`; the schedules are " + r.id);
  const auto removed = scheduling::unschedule(*s.core, r.id);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(has(s.events(), kUnscheduledEvent));
  EXPECT_FALSE(s.core->schedule_table().get(r.id));
  EXPECT_EQ(scheduling::unschedule(*s.core, r.id).error().message(),
            "no schedule `" + r.id + "`; nothing is scheduled");

  // An automation's schedule is its automation's to change.
  ScheduleRecord a =
      ScheduleRecord::create("p", "", spec::TaskSpec("x"), When{.every_minutes = 10}, s.calendar());
  a.target = "a-1";
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, a.id, "p",
                                            *vok_core::json::to_value(a)));
  s.tick();
  EXPECT_EQ(scheduling::pause_schedule(*s.core, a.id).error().message(),
            "edit this schedule through its automation");
  EXPECT_EQ(scheduling::unschedule(*s.core, a.id).error().message(),
            "stop this schedule through its automation");
}

TEST(ScheduleControl, AChangeKeepsWhatItDoesNotNameAndAPausedOneWaitsForItsResume) {
  Scheduled s;
  When nine;
  nine.at = "09:00";
  nine.tz = "Europe/Paris";
  auto made = scheduling::schedule_with(*s.core, "writer", spec::TaskSpec("sum up"), nine,
                                        ScheduleChange{});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(scheduling::change_schedule(*s.core, made->id, ScheduleChange{.objective = "   "})
                .error()
                .message(),
            "a task needs an objective");
  EXPECT_EQ(s.stored(made->id).version, made->version);  // a refused change writes nothing
  auto changed = scheduling::change_schedule(
      *s.core, made->id, ScheduleChange{.context = "  ", .when = When{.at = "10:00"}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->task.objective, "sum up");
  EXPECT_EQ(changed->task.context, "");
  EXPECT_EQ(changed->when.tz, "Europe/Paris");  // a rule without a zone keeps the schedule's
  EXPECT_EQ(changed->says, "every day at 10:00");
  EXPECT_EQ(changed->version, made->version + 1);
  ASSERT_TRUE(scheduling::pause_schedule(*s.core, made->id));
  auto paused = scheduling::change_schedule(*s.core, made->id,
                                            ScheduleChange{.when = When{.every_minutes = 45}});
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_FALSE(paused->next_ms);
  EXPECT_FALSE(paused->when.tz);  // an interval keeps no zone
  const auto resumed = scheduling::resume_schedule(*s.core, made->id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->next_ms, kStart + 45 * kMinute);
}

TEST(ScheduleControl, TheUnknownScheduleErrorListsEveryId) {
  Scheduled s;
  for (int i = 0; i < 12; ++i) s.every(30);
  const std::string text = scheduling::no_schedule(*s.core, "s-x").message();
  EXPECT_EQ(text.find(" more"), std::string::npos) << text;
  EXPECT_EQ(std::ranges::count(text, ','), 11) << text;
}

// A schedule is written while the state is held, whether a control operation changes it or the
// tick keeps it: no holder of the state (a listing, the tick's choice of what is due, a task's
// admission) sees the store and the schedule table apart meanwhile.
TEST(ScheduleControl, AScheduleIsWrittenWhileTheStateIsHeld) {
  struct Case {
    const char* name;
    std::function<bool(Scheduled&, const ScheduleRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"a pause",
       [](Scheduled& s, const ScheduleRecord& r) {
         return scheduling::pause_schedule(*s.core, r.id).has_value();
       }},
      {"a change",
       [](Scheduled& s, const ScheduleRecord& r) {
         return scheduling::change_schedule(*s.core, r.id, ScheduleChange{.overlap = true})
             .has_value();
       }},
      {"a schedule kept",
       [](Scheduled& s, const ScheduleRecord& r) {
         ScheduleRecord skipped = r;
         ++skipped.skipped;
         scheduling::keep_schedule(*s.core, skipped);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduled s;
    const ScheduleRecord r = s.every(30);
    // The change's first write waits until this thread has looked at the state.
    std::atomic<std::thread::id> changing;
    std::promise<void> writing;
    std::promise<void> looked;
    std::shared_future<void> seen = looked.get_future().share();
    bool first = true;  // the changing thread's own
    s.on_write->set([&] {
      if (std::this_thread::get_id() != changing.load() || !std::exchange(first, false)) return;
      writing.set_value();
      seen.wait();
    });
    bool changed = false;
    std::thread change([&] {
      changing = std::this_thread::get_id();
      changed = c.change(s, r);
      if (std::exchange(first, false)) writing.set_value();  // it wrote nothing
    });
    writing.get_future().wait();
    const bool held = s.core->live().held();
    // Not held, the table still shows the schedule as it was before the write.
    const auto shown = held ? std::nullopt : s.core->schedule_table().get(r.id);
    looked.set_value();
    change.join();
    s.on_write->set({});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(held);
    EXPECT_FALSE(shown) << "the table showed version " << shown->version
                        << " while the store was being written";
    EXPECT_EQ(s.core->schedule_table().get(r.id), s.stored(r.id));
    EXPECT_EQ(s.stored(r.id).version, r.version + 1);
  }
}

TEST(ScheduleTick, DueOccurrenceStartsOneTaskAndMovesOn) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  s.tick();  // not due yet
  EXPECT_TRUE(s.tasks_of(r.id).empty());
  const std::uint64_t slot = *r.next_ms;
  s.now->store(slot);  // due exactly now
  s.tick();
  auto tasks = s.tasks_of(r.id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].slot, slot);
  EXPECT_EQ(tasks[0].max_attempts, 3u);
  EXPECT_EQ(tasks[0].context, "This is the run scheduled for Mon 08:30.");
  const ScheduleRecord after = s.stored(r.id);
  EXPECT_EQ(after.runs, 1u);
  EXPECT_EQ(after.last_ms, slot);
  EXPECT_EQ(after.last_task, tasks[0].id);
  EXPECT_EQ(after.next_ms, slot + 30 * kMinute);
  EXPECT_EQ(s.core->schedule_table().get(r.id), after);
  s.tick();  // the same time again: nothing more
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
}

TEST(ScheduleTick, ARunOfAScheduleSetFromAChatReportsIntoThatChat) {
  Scheduled s;
  const std::string chat = s.chat();
  When w;
  w.every_minutes = 30;
  auto made = scheduling::schedule_with(
      *s.core, "writer", spec::TaskSpec("sum up notes/").with_report_to(chat), w, {});
  ASSERT_TRUE(made) << made.error().message();
  s.now->store(*made->next_ms);
  s.tick();
  auto tasks = s.tasks_of(made->id);
  ASSERT_EQ(tasks.size(), 1u);
  // The run works in a conversation of its own, and its result goes to the chat.
  EXPECT_NE(tasks[0].conversation, chat);
  EXPECT_EQ(tasks[0].report_to, chat);
}

TEST(ScheduleTick, ARunOnAnItemThatHasAConversationWorksInANewOne) {
  Scheduled s;
  const auto earlier = admission::admit_work(*s.core, admission::WorkTarget::agent("writer"),
                                             spec::TaskSpec("draft the notes"), "manual", "k-1");
  ASSERT_TRUE(earlier) << earlier.error().message();
  When w;
  w.every_minutes = 30;
  auto made = scheduling::schedule_with(
      *s.core, "writer", spec::TaskSpec("sum up notes/").with_item(earlier->work), w, {});
  ASSERT_TRUE(made) << made.error().message();
  s.now->store(*made->next_ms);
  s.tick();
  auto tasks = s.tasks_of(made->id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].item, earlier->work);
  // Each run answers in a conversation of its own; the item keeps the one it had.
  ASSERT_TRUE(tasks[0].conversation);
  EXPECT_NE(*tasks[0].conversation, earlier->conversation);
  const auto item = s.core->work().item(earlier->work);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->conversation, earlier->conversation);
}

TEST(ScheduleTick, AnOccurrenceAdmittedBeforeIsAnsweredFromTheStoreAndNeverCarriesPictures) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  const std::uint64_t slot = *r.next_ms;
  s.now->store(slot);
  s.tick();
  const auto tasks = s.tasks_of(r.id);
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(tasks[0].submission);
  const admission::ScheduleOccurrence occurrence{
      .schedule = r.id, .slot = slot, .now = slot, .timer = true, .calendar = s.calendar()};
  // The same occurrence again, from a schedule changed since: its stored receipt, not a refusal.
  const auto again = admission::try_admit_occurrence(
      *s.core, admission::WorkTarget::agent("writer"), spec::TaskSpec("another objective"),
      r.id + "/" + std::to_string(slot), occurrence);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->receipt);
  EXPECT_EQ(again->receipt->id, *tasks[0].submission);
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);

  spec::TaskSpec pictured("look at it");
  pictured.images = {"shot.png"};
  const auto refused = admission::try_admit_occurrence(
      *s.core, admission::WorkTarget::agent("nobody"), pictured, r.id + "/pictured", occurrence);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "a schedule cannot carry pictures");
}

TEST(ScheduleTick, AChatARunReportsToIsThisProjectsOrAnAgentsOwn) {
  Scheduled s;
  const std::string scope = s.core->agents().agent("writer")->scope;
  ASSERT_NE(scope, "p");
  const std::string unavailable =
      "the schedule's result conversation is unavailable in this project";
  struct Case {
    std::string chat;
    bool passes;
  };
  const std::vector<Case> cases = {{s.chat(), true},
                                   {s.chat(scope), true},  // the agent's own project
                                   {s.chat("q"), false},
                                   {"c-none", false}};
  for (const Case& c : cases) {
    const Status checked = core::check_result_chat(*s.core, c.chat);
    EXPECT_EQ(checked.has_value(), c.passes) << c.chat;
    if (!c.passes && !checked) {
      EXPECT_EQ(checked.error().message(), unavailable);
    }
  }

  // A run whose chat is not available is not admitted: the attempt is recorded to retry.
  When w;
  w.every_minutes = 30;
  auto made = scheduling::schedule_with(
      *s.core, "writer", spec::TaskSpec("sum up notes/").with_report_to("c-none"), w, {});
  ASSERT_TRUE(made) << made.error().message();
  s.now->store(*made->next_ms);
  s.tick();
  EXPECT_TRUE(s.tasks_of(made->id).empty());
  const ScheduleRecord after = s.stored(made->id);
  EXPECT_EQ(after.admission_error, unavailable);
  EXPECT_EQ(after.admission_failures, 1u);
  EXPECT_EQ(after.runs, 0u);
}

TEST(ScheduleTick, AnOccurrenceStartedByTwoCoresOnOneStoreMakesOneTask) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  core::Handle other = s.make_core(s.folder);
  ASSERT_TRUE(other);
  const std::uint64_t slot = *r.next_ms;
  s.now->store(slot + kMinute);
  ScheduleRecord first = r;
  ScheduleRecord second = r;  // both read the schedule before either admitted
  const auto a = scheduling::start_run(*s.core, first, slot, s.calendar(), true);
  ASSERT_TRUE(a) << a.error().message();
  const auto b = scheduling::start_run(*other, second, slot, s.calendar(), true);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
  EXPECT_EQ(s.stored(r.id).runs, 1u);
  EXPECT_FALSE(other->tasks().task(*a));  // the other core runs nothing of it
  other->waits().wait_drivers();
}

// A core of project "p" on the store folder `root` at the time `now` (UTC), with its agents.
struct FolderCore {
  std::shared_ptr<vok_store::Store> store;
  TestDriver driver;
  core::Handle core;
  FolderCore(const std::filesystem::path& root, std::uint64_t now)
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(root))) {
    const auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    const Calendar at{.now_ms = static_cast<std::int64_t>(now),
                      .local = vok_core::time::Zone::locate("UTC")};
    core = *core::Inner::make(core::CoreSettings{.engine = engine,
                                                 .project = "p",
                                                 .driver = driver.driver(),
                                                 .models = std::make_shared<AgentsResolver>(),
                                                 .calendar = [at] { return at; }});
    auto agents = record::load_agents(*store, std::string("p"));
    EXPECT_TRUE(agents);
    if (agents)
      for (auto& agent : agents->records) core->agents().add_agent(std::move(agent));
  }
  ~FolderCore() { core->waits().wait_drivers(); }
};

TEST(ScheduleProcesses, AProcessKilledWhileItsOccurrenceRunsLeavesOneTaskForTheSlot) {
  vok_test::TempDir dir;
  ScheduleRecord read_before;  // the schedule as a process read it before the other admitted
  {
    FolderCore first(dir.path(), kStart);
    ASSERT_TRUE(first.core->agents().spawn_record(spec::AgentSpec("writer"), {}, {}, {}, {}));
    auto made = scheduling::schedule_with(*first.core, "writer", spec::TaskSpec("sum up"),
                                          When{.every_minutes = 30}, ScheduleChange{});
    ASSERT_TRUE(made) << made.error().message();
    read_before = *made;
  }
  const std::uint64_t slot = *read_before.next_ms;
  // The other process ticks the occurrence and is killed while its task runs.
  vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_ticker"),
                               {dir.path().string(), "p", std::to_string(slot)});
  // Its task's driver and its tick each say so, in either order.
  std::string line = other.line();
  std::string second = other.line();
  if (!line.starts_with("running ")) std::swap(line, second);
  ASSERT_TRUE(line.starts_with("running ")) << line << " / " << second;
  EXPECT_EQ(second, "ticked");
  other.kill();
  const std::string task = line.substr(8);

  FolderCore next(dir.path(), slot + kMinute);
  // Its copy from before the admission starts nothing new: the occurrence has its task.
  ScheduleRecord copy = read_before;
  const auto again =
      scheduling::start_run(*next.core, copy, slot, next.core->schedule_table().calendar(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, task);
  EXPECT_FALSE(next.core->tasks().task(task));  // not started here
  scheduling::tick_schedules(*next.core, next.core->schedule_table().calendar());
  const auto tasks = record::load_tasks(*next.store, std::string("p"));
  ASSERT_TRUE(tasks);
  std::size_t for_slot = 0;
  for (const record::TaskRecord& t : tasks->records)
    if (t.schedule == read_before.id) {
      EXPECT_EQ(t.slot, slot);
      ++for_slot;
    }
  EXPECT_EQ(for_slot, 1u);
  const auto stored = next.core->schedule_table().get(read_before.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->runs, 1u);
  EXPECT_EQ(stored->last_task, task);
  EXPECT_EQ(stored->next_ms, slot + 30 * kMinute);
}

// Fifty schedules fall due at once in a process that is killed after the given number of
// their tasks started, its dispatch cut short there (the occurrence after it may be anywhere
// in its admission). The next process's tick admits the rest: every schedule has run its
// occurrence exactly once, with the task the killed process started where it started one.
TEST(ScheduleProcesses, AKillThatCutsTheDispatchOfManyDueSchedulesLeavesEachOneRunOnce) {
  constexpr std::size_t kSchedules = 50;
  for (const std::size_t started : {std::size_t{1}, std::size_t{17}, std::size_t{49}}) {
    SCOPED_TRACE(started);
    vok_test::TempDir dir;
    std::vector<std::string> ids;
    std::uint64_t slot = 0;
    {
      FolderCore first(dir.path(), kStart);
      ASSERT_TRUE(first.core->agents().spawn_record(spec::AgentSpec("writer"), {}, {}, {}, {}));
      for (std::size_t i = 0; i < kSchedules; ++i) {
        auto made = scheduling::schedule_with(*first.core, "writer",
                                              spec::TaskSpec("sum up part " + std::to_string(i)),
                                              When{.every_minutes = 30}, ScheduleChange{});
        ASSERT_TRUE(made) << made.error().message();
        ids.push_back(made->id);
        slot = *made->next_ms;
      }
    }
    vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_ticker"),
                                 {dir.path().string(), "p", std::to_string(slot)});
    std::vector<std::string> ran;
    while (ran.size() < started) {
      const std::string line = other.line();
      ASSERT_TRUE(line.starts_with("running ")) << line;
      ran.push_back(line.substr(8));
    }
    other.kill();

    FolderCore next(dir.path(), slot + kMinute);
    scheduling::tick_schedules(*next.core, next.core->schedule_table().calendar());
    const auto tasks = record::load_tasks(*next.store, std::string("p"));
    ASSERT_TRUE(tasks);
    std::map<std::string, std::vector<std::string>> of;  // schedule to its tasks
    for (const record::TaskRecord& t : tasks->records)
      if (t.schedule) {
        EXPECT_EQ(t.slot, slot);
        of[*t.schedule].push_back(t.id);
      }
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      ASSERT_EQ(of[id].size(), 1u);
      const auto stored = next.core->schedule_table().get(id);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->runs, 1u);
      EXPECT_EQ(stored->last_task, of[id][0]);
      EXPECT_EQ(stored->next_ms, slot + 30 * kMinute);
    }
    for (const std::string& task : ran)
      EXPECT_TRUE(std::ranges::any_of(of, [&](const auto& e) { return e.second[0] == task; }))
          << task;
  }
}

// A stop cuts the tick short between two occurrences: those it did not begin keep their slot,
// still due, and the next tick runs each of them; no occurrence runs twice. Stopped before it
// begins, a tick starts nothing.
TEST(ScheduleTick, AStopEndsTheTickBetweenOccurrencesAndTheNextTickRunsTheRestOnce) {
  constexpr std::size_t kSchedules = 20;
  Scheduled s;
  std::vector<ScheduleRecord> made;
  for (std::size_t i = 0; i < kSchedules; ++i) made.push_back(s.every(30));
  const std::uint64_t slot = *made.front().next_ms;
  s.now->store(slot);
  vok_os::sync::CancelToken before;
  before.cancel();
  scheduling::tick_schedules(*s.core, s.calendar(), before);
  for (const ScheduleRecord& r : made) {
    EXPECT_TRUE(s.tasks_of(r.id).empty());
    EXPECT_EQ(s.stored(r.id).next_ms, slot);
  }

  // The first task to start stops the tick; the tick may have begun others by then.
  vok_os::sync::CancelToken stop;
  s.driver.fallback([stop, gated = s.gate.script()](core::Inner& core, const std::string& task,
                                                    const vok_os::sync::CancelToken& cancel) {
    stop.cancel();
    return gated(core, task, cancel);
  });
  scheduling::tick_schedules(*s.core, s.calendar(), stop);
  std::size_t begun = 0;
  for (const ScheduleRecord& r : made) {
    const auto tasks = s.tasks_of(r.id);
    ASSERT_LE(tasks.size(), 1u);
    begun += tasks.size();
    EXPECT_EQ(s.stored(r.id).runs, tasks.size());
    EXPECT_EQ(s.stored(r.id).next_ms, tasks.empty() ? slot : slot + 30 * kMinute);
  }
  EXPECT_GE(begun, 1u);

  s.tick();
  for (const ScheduleRecord& r : made) {
    const auto tasks = s.tasks_of(r.id);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].slot, slot);
    const ScheduleRecord after = s.stored(r.id);
    EXPECT_EQ(after.runs, 1u);
    EXPECT_EQ(after.last_task, tasks[0].id);
    EXPECT_EQ(s.core->schedule_table().get(r.id), after);
  }
}

TEST(ScheduleTick, LatenessFollowsTheMissedRunPolicy) {
  struct Case {
    schedule::IfMissed policy;
    std::uint64_t late;
    bool runs;
    bool says_late;
  };
  using schedule::IfMissed;
  const std::vector<Case> cases = {
      {IfMissed::skip, 900'000, true, false},
      {IfMissed::skip, 900'001, false, false},
      {IfMissed::once, 2 * 60 * kMinute, true, true},
  };
  for (const Case& c : cases) {
    Scheduled s;
    const ScheduleRecord r = s.every(30, ScheduleChange{.if_missed = c.policy});
    s.now->store(*r.next_ms + c.late);
    s.tick();
    const auto tasks = s.tasks_of(r.id);
    const ScheduleRecord after = s.stored(r.id);
    ASSERT_EQ(tasks.size(), c.runs ? 1u : 0u) << c.late;
    EXPECT_EQ(after.missed, c.runs ? 0u : 1u);
    // Whatever fell due meanwhile, the next run is the first after now.
    EXPECT_GT(*after.next_ms, s.now->load());
    EXPECT_LE(*after.next_ms, s.now->load() + 30 * kMinute);
    if (c.runs) {
      EXPECT_EQ(tasks[0].context.find("It starts late, at ") != std::string::npos, c.says_late)
          << tasks[0].context;
      // The schedule's last run is the time it was taken up, not the slot it stood for.
      EXPECT_EQ(after.last_ms, s.now->load());
    }
  }
}

// An occurrence whose task a tick finds already in the live table counts its run at its slot,
// however late the tick comes.
TEST(ScheduleTick, AnOccurrenceThatHasItsTaskCountsItsSlot) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  const std::uint64_t slot = *r.next_ms;
  s.now->store(slot);
  s.tick();
  ASSERT_EQ(s.tasks_of(r.id).size(), 1u);
  // The stored schedule stands at the same slot again (as a copy written before the
  // admission would leave it), and the tick comes ten minutes late.
  ScheduleRecord back = s.stored(r.id);
  back.next_ms = slot;
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, r.id, "p",
                                            *vok_core::json::to_value(back)));
  s.now->store(slot + 10 * kMinute);
  s.tick();
  ASSERT_EQ(s.tasks_of(r.id).size(), 1u);
  const ScheduleRecord after = s.stored(r.id);
  EXPECT_EQ(after.runs, 2u);
  EXPECT_EQ(after.last_ms, slot);  // the occurrence's own time, not the late tick's
  EXPECT_EQ(after.next_ms, slot + 30 * kMinute);
}

// What can change between the tick's preparing an occurrence (its copy of the schedule) and
// the admission: each is refused there, and no task is made.
TEST(ScheduleTick, AnOccurrenceIsAdmittedOnlyForTheScheduleItWasPreparedFrom) {
  constexpr std::string_view kChanged =
      "the scheduled target or occurrence changed before admission";
  struct Case {
    const char* name;
    schedule::IfMissed policy;
    // What happens after the copy is read; answers the slot the occurrence is for.
    std::function<std::uint64_t(Scheduled&, ScheduleRecord& copy)> meanwhile;
    std::string_view refusal;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"nothing changed", schedule::IfMissed::once,
       [](Scheduled&, ScheduleRecord& c) { return *c.next_ms; }, ""},
      {"paused while preparing", schedule::IfMissed::once,
       [](Scheduled& s, ScheduleRecord& c) {
         EXPECT_TRUE(scheduling::pause_schedule(*s.core, c.id));
         return *c.next_ms;
       },
       kChanged},
      {"prepared from the paused schedule itself", schedule::IfMissed::once,
       [](Scheduled& s, ScheduleRecord& c) {
         const std::uint64_t slot = *c.next_ms;
         EXPECT_TRUE(scheduling::pause_schedule(*s.core, c.id));
         c = s.stored(c.id);
         return slot;
       },
       kChanged},
      {"another slot than the next", schedule::IfMissed::once,
       [](Scheduled&, ScheduleRecord& c) { return *c.next_ms + kMinute; }, kChanged},
      {"the earlier run still open", schedule::IfMissed::once,
       [](Scheduled& s, ScheduleRecord& c) {
         s.tick();  // its task waits at the shut gate
         c = s.stored(c.id);
         s.now->store(*c.next_ms);
         return *c.next_ms;
       },
       "a previous scheduled execution is still open"},
      {"on time at 15 minutes", schedule::IfMissed::skip,
       [](Scheduled& s, ScheduleRecord& c) {
         s.now->store(*c.next_ms + 900'000);
         return *c.next_ms;
       },
       ""},
      {"late after preparing", schedule::IfMissed::skip,
       [](Scheduled& s, ScheduleRecord& c) {
         s.now->store(*c.next_ms + 900'001);
         return *c.next_ms;
       },
       "the occurrence expired while preparing its model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduled s;
    const ScheduleRecord r = s.every(30, ScheduleChange{.if_missed = c.policy});
    s.now->store(*r.next_ms);
    ScheduleRecord copy = s.stored(r.id);
    const std::uint64_t slot = c.meanwhile(s, copy);
    const std::size_t before = s.tasks_of(r.id).size();
    const auto started = scheduling::start_run(*s.core, copy, slot, s.calendar(), true);
    if (c.refusal.empty()) {
      EXPECT_TRUE(started) << started.error().message();
      EXPECT_EQ(s.tasks_of(r.id).size(), before + 1);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.refusal);
      EXPECT_EQ(s.tasks_of(r.id).size(), before);
    }
  }
}

TEST(ScheduleTick, AnOccurrenceMetByARunningTaskIsSkippedUnlessOverlapAllowsOne) {
  for (bool overlap : {false, true}) {
    Scheduled s;
    const ScheduleRecord r = s.every(30, ScheduleChange{.overlap = overlap});
    s.now->store(*r.next_ms);
    s.tick();
    s.now->store(*r.next_ms + 30 * kMinute);
    s.tick();  // the first task still runs (its gate is shut)
    const ScheduleRecord after = s.stored(r.id);
    EXPECT_EQ(s.tasks_of(r.id).size(), overlap ? 2u : 1u);
    EXPECT_EQ(after.skipped, overlap ? 0u : 1u);
    s.now->store(*r.next_ms + 60 * kMinute);
    s.tick();  // two running: skipped even with overlap
    EXPECT_EQ(s.tasks_of(r.id).size(), overlap ? 2u : 1u);
  }
}

TEST(ScheduleTick, ThreeFailedRunsInARowPauseTheSchedule) {
  Scheduled s;
  s.driver.fallback([](core::Inner&, const std::string&, const vok_os::sync::CancelToken&) {
    return core::Final{.error = "broken", .state = record::TaskState::Failed};
  });
  const ScheduleRecord r = s.every(30);
  std::uint64_t at = *r.next_ms;
  for (int run = 0; run < 3; ++run) {
    s.now->store(at);
    s.tick();
    const ScheduleRecord now = s.stored(r.id);
    ASSERT_TRUE(now.last_task);
    s.wait_finished(*now.last_task);
    at = *now.next_ms;
  }
  // The third failure pauses the schedule as that run is settled, before its end is released
  // to whoever waits for it.
  const ScheduleRecord after = s.stored(r.id);
  EXPECT_TRUE(after.paused);
  EXPECT_FALSE(after.next_ms);
  EXPECT_EQ(after.failures, 3u);
  EXPECT_TRUE(has(s.events(), kChangedEvent));
  s.now->store(at);
  s.tick();
  EXPECT_EQ(s.tasks_of(r.id).size(), 3u);
}

TEST(ScheduleTick, ThePauseNoteIsAMessageInTheChatThatNamesTheLastRun) {
  Scheduled s;
  s.driver.fallback([](core::Inner&, const std::string&, const vok_os::sync::CancelToken&) {
    return core::Final{.error = "broken", .state = record::TaskState::Failed};
  });
  const std::string chat = s.chat();
  When w;
  w.every_minutes = 30;
  auto made = scheduling::schedule_with(
      *s.core, "writer", spec::TaskSpec("sum up notes/").with_report_to(chat), w, {});
  ASSERT_TRUE(made) << made.error().message();
  std::uint64_t at = *made->next_ms;
  for (int run = 0; run < 3; ++run) {
    s.now->store(at);
    s.tick();
    const ScheduleRecord now = s.stored(made->id);
    ASSERT_TRUE(now.last_task);
    s.wait_finished(*now.last_task);
    at = *now.next_ms;
  }
  const ScheduleRecord after = s.stored(made->id);
  ASSERT_TRUE(after.paused);
  std::vector<event::kind::Posted> notes;
  while (auto got = s.feed->try_recv())
    if (const auto* e = std::get_if<event::OrchEvent>(&*got))
      if (const auto* posted = std::get_if<event::kind::Posted>(&e->kind);
          posted && posted->post.text.starts_with("Paused after"))
        notes.push_back(*posted);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].session, chat);
  EXPECT_EQ(notes[0].task, after.last_task);
  EXPECT_EQ(notes[0].post.text,
            "Paused after 3 runs in a row did not finish. Ask to resume it when the cause is "
            "fixed.");
  EXPECT_EQ(notes[0].post.kind, vok_runtime::session::PostKind::Message);
  EXPECT_EQ(notes[0].post.title, "sum up notes/");
}

// A note whose chat cannot be posted into is logged. A schedule paused because its admission
// keeps failing posts no note (nor announces the pause).
TEST(ScheduleTick, ANoteThatCannotBePostedIsLogged) {
  Scheduled s;
  When once;
  once.at = "09:00";
  once.once = true;
  auto late =
      scheduling::schedule_with(*s.core, "writer", spec::TaskSpec("once").with_report_to("c-none"),
                                once, ScheduleChange{.if_missed = schedule::IfMissed::skip});
  ASSERT_TRUE(late) << late.error().message();
  const auto count_said = [](const vok_os::log::Capture& log) {
    std::size_t said = 0;
    for (const auto& e : log.events())
      if (e.message.starts_with("could not post into the chat: ")) {
        ++said;
        EXPECT_EQ(e.level, vok_os::log::Level::warn);
      }
    return said;
  };
  {
    const vok_os::log::Capture log;
    s.now->store(*late->next_ms + 900'001);
    s.tick();
    EXPECT_EQ(count_said(log), 1u);
  }

  When w;
  w.every_minutes = 30;
  auto made = scheduling::schedule_with(
      *s.core, "writer", spec::TaskSpec("sum up notes/").with_report_to("c-none"), w, {});
  ASSERT_TRUE(made) << made.error().message();
  const std::uint64_t slot = *made->next_ms;
  const vok_os::log::Capture log;
  s.events();
  for (const std::uint64_t at : {slot, slot + 5 * kMinute, slot + 15 * kMinute}) {
    s.now->store(at);
    s.tick();
  }
  ASSERT_TRUE(s.stored(made->id).paused);
  EXPECT_EQ(count_said(log), 0u);
  const auto sent = s.events();
  EXPECT_FALSE(std::ranges::any_of(sent, [](std::size_t k) { return k == 24; }));
  EXPECT_FALSE(has(sent, kChangedEvent));
}

TEST(ScheduleTick, FailedAdmissionsAreRetriedLaterAndPauseAtTheThird) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  s.resolver->refuse = "no model is available";
  const std::uint64_t slot = *r.next_ms;
  s.now->store(slot);
  s.tick();
  ScheduleRecord after = s.stored(r.id);
  EXPECT_EQ(after.admission_failures, 1u);
  EXPECT_EQ(after.admission_slot_ms, slot);
  EXPECT_EQ(after.admission_retry_ms, slot + 5 * kMinute);
  EXPECT_EQ(after.admission_error, "no model is available");
  EXPECT_EQ(after.next_ms, slot);
  s.now->store(slot + 5 * kMinute - 1);  // not due before the retry
  s.tick();
  EXPECT_EQ(s.stored(r.id).admission_failures, 1u);
  s.now->store(slot + 5 * kMinute);
  s.tick();
  EXPECT_EQ(s.stored(r.id).admission_retry_ms, slot + 15 * kMinute);
  s.events();
  s.now->store(slot + 15 * kMinute);
  s.tick();
  after = s.stored(r.id);
  EXPECT_EQ(after.admission_failures, 3u);
  EXPECT_TRUE(after.paused);
  EXPECT_FALSE(after.next_ms);
  EXPECT_EQ(after.admission_retry_ms, slot + 35 * kMinute);
  EXPECT_FALSE(has(s.events(), kChangedEvent));  // this pause is not announced
  // Resumed, the waiting occurrence falls due at once and is admitted.
  s.resolver->refuse.reset();
  const auto resumed = scheduling::resume_schedule(*s.core, r.id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->next_ms, slot);
  s.tick();
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
  EXPECT_EQ(s.stored(r.id).admission_failures, 0u);
}

// An occurrence whose schedule changed while the tick prepared it (paused meanwhile) is
// refused at admission and that refusal is recorded as any failed start is: logged, and
// written on the tick's copy, whose save the store then refuses as that copy is behind.
TEST(ScheduleTick, AnOccurrenceRefusedAsChangedIsLoggedAndRecordedAsAFailedStart) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  s.now->store(*r.next_ms);
  s.resolver->on_resolve = [&](std::string_view) {
    EXPECT_TRUE(scheduling::pause_schedule(*s.core, r.id));
  };
  const vok_os::log::Capture log;
  s.tick();
  s.resolver->on_resolve = {};
  const auto logged = log.events();
  EXPECT_TRUE(std::ranges::any_of(logged, [&](const vok_os::log::Event& e) {
    return e.level == vok_os::log::Level::warn && e.message == "a scheduled run could not start" &&
           e.fields ==
               std::vector<std::pair<std::string, std::string>>{
                   {"schedule", r.id},
                   {"error", "the scheduled target or occurrence changed before admission"}};
  }));
  EXPECT_TRUE(s.tasks_of(r.id).empty());
  const ScheduleRecord after = s.stored(r.id);
  EXPECT_TRUE(after.paused);
  EXPECT_EQ(after.admission_failures, 0u);
}

TEST(ScheduleTick, AnUnreadableScheduleIsListedAndHoldsEveryDispatchBackWhileItIsStored) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  auto bad = vok_core::json::Value::object();
  bad["id"] = "s-broken1";
  bad["when"] = 5;
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, "s-broken1", "p", bad));
  s.now->store(*r.next_ms);
  {
    vok_os::log::Capture capture;
    s.tick();
    const auto logged = capture.events();
    EXPECT_TRUE(std::ranges::any_of(logged, [](const vok_os::log::Event& e) {
      return e.level == vok_os::log::Level::error &&
             e.message == "could not read schedules before dispatch" && e.fields.size() == 1 &&
             e.fields[0].first == "error";
    }));
  }
  // Nothing dispatched, the table as it was, and the damaged one listed.
  EXPECT_TRUE(s.tasks_of(r.id).empty());
  EXPECT_EQ(s.core->schedule_table().get(r.id), r);
  const auto unreadable = s.core->schedule_table().unreadable();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].id, "s-broken1");
  // Gone from the store, it holds nothing back.
  ASSERT_TRUE(s.folder.store->records().remove(schedule::kScheduleKind, "s-broken1"));
  s.tick();
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
  EXPECT_TRUE(s.core->schedule_table().unreadable().empty());
}

TEST(ScheduleTick, EachTickReadsWhatChangedInTheStoreSinceTheLast) {
  Scheduled s;
  const ScheduleRecord a = s.every(30);
  const ScheduleRecord b = s.every(45);
  core::Handle other = s.make_core(s.folder);  // another process on the store
  ASSERT_TRUE(other);
  s.tick();
  const auto table_is_the_store = [&] {
    auto stored = schedule::load_schedules(*s.folder.store, "p");
    ASSERT_TRUE(stored);
    EXPECT_EQ(s.core->schedule_table().all(), stored->records);
    EXPECT_EQ(s.core->schedule_table().unreadable(), stored->unreadable);
  };

  // Paused elsewhere: the next tick has it paused, and the unchanged one as it was.
  ASSERT_TRUE(scheduling::pause_schedule(*other, a.id));
  s.tick();
  EXPECT_TRUE(s.core->schedule_table().get(a.id)->paused);
  table_is_the_store();
  s.tick();  // nothing changed
  table_is_the_store();

  // A text that stops reading, then reads again; one removed elsewhere; one added elsewhere.
  auto bad = vok_core::json::Value::object();
  bad["id"] = b.id;
  bad["when"] = 5;
  const auto written = s.folder.store->records().get(schedule::kScheduleKind, b.id);
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, b.id, "p", bad));
  s.tick();
  // The reading is refused whole: the table keeps what it held, and lists the damaged text.
  EXPECT_EQ(s.core->schedule_table().get(b.id), b);
  ASSERT_EQ(s.core->schedule_table().unreadable().size(), 1u);
  EXPECT_EQ(s.core->schedule_table().unreadable()[0].id, b.id);
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, b.id, "p", **written));
  s.tick();
  EXPECT_EQ(s.core->schedule_table().get(b.id), b);
  table_is_the_store();
  ASSERT_TRUE(scheduling::unschedule(*other, a.id));
  ScheduleRecord added = ScheduleRecord::create("p", "writer", spec::TaskSpec("more"),
                                                When{.every_minutes = 60}, s.calendar());
  added.id = "s-added01";
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, added.id, "p",
                                            *vok_core::json::to_value(added)));
  s.tick();
  EXPECT_FALSE(s.core->schedule_table().get(a.id));
  EXPECT_EQ(s.core->schedule_table().get(added.id), added);
  table_is_the_store();

  // Changed here: the table has the change at once and keeps it at the next tick.
  ASSERT_TRUE(scheduling::pause_schedule(*s.core, b.id));
  s.tick();
  EXPECT_TRUE(s.core->schedule_table().get(b.id)->paused);
  table_is_the_store();
  other->waits().wait_drivers();
}

TEST(ScheduleTick, ASpentScheduleIsRemovedOnceItsLastTaskHasEnded) {
  Scheduled s;
  When once;
  once.at = "09:00";
  once.once = true;
  auto made =
      scheduling::schedule_with(*s.core, "writer", spec::TaskSpec("once"), once, ScheduleChange{});
  ASSERT_TRUE(made) << made.error().message();
  s.now->store(*made->next_ms);
  s.tick();
  const ScheduleRecord after = s.stored(made->id);
  EXPECT_FALSE(after.next_ms);  // spent, kept while its task runs
  ASSERT_TRUE(after.last_task);
  s.gate.open();
  s.wait_finished(*after.last_task);
  scheduling::run_ended(*s.core, *s.core->tasks().task(*after.last_task));
  EXPECT_FALSE(s.core->schedule_table().get(made->id));
  auto gone = s.folder.store->records().get(schedule::kScheduleKind, made->id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A one-off occurrence found late by a schedule that lets a missed run go says so in its chat,
// counts it missed and, with nothing of it running, is removed: nothing more is scheduled.
TEST(ScheduleTick, AOneOffFoundLateThatLetsItGoSaysSoAndIsRemoved) {
  Scheduled s;
  const std::string chat = s.chat();
  When once;
  once.at = "09:00";
  once.once = true;
  auto made =
      scheduling::schedule_with(*s.core, "writer", spec::TaskSpec("once").with_report_to(chat),
                                once, ScheduleChange{.if_missed = schedule::IfMissed::skip});
  ASSERT_TRUE(made) << made.error().message();
  const std::uint64_t slot = *made->next_ms;
  const std::string label = made->when.label(static_cast<std::int64_t>(slot), s.calendar());
  s.events();
  s.now->store(slot + 900'001);
  s.tick();
  EXPECT_TRUE(s.tasks_of(made->id).empty());
  std::vector<std::string> notes;
  while (auto got = s.feed->try_recv())
    if (const auto* e = std::get_if<event::OrchEvent>(&*got))
      if (const auto* posted = std::get_if<event::kind::Posted>(&e->kind))
        notes.push_back(posted->post.text);
  EXPECT_EQ(notes, std::vector<std::string>{"Did not run: nothing was running at " + label +
                                            ", and this schedule lets a missed run go."});
  EXPECT_FALSE(s.core->schedule_table().get(made->id));
  auto gone = s.folder.store->records().get(schedule::kScheduleKind, made->id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// An automation's schedule whose latest run cannot be read shows "failed" and says why once.
TEST(ScheduleRole, AnAutomationScheduleWhoseRunIsGoneShowsFailed) {
  Scheduled s;
  project_roles::CoreSchedules role(s.core);
  ScheduleRecord r;
  r.id = "s-00000001";
  r.target = "a-1";
  EXPECT_EQ(role.schedule_state(r), schedule::ScheduleState::scheduled);
  r.paused = true;
  EXPECT_EQ(role.schedule_state(r), schedule::ScheduleState::paused);
  r.last_task = "ar-gone";
  const vok_os::log::Capture log;
  EXPECT_EQ(role.schedule_state(r), schedule::ScheduleState::failed);
  std::vector<vok_os::log::Event> said;
  for (const auto& e : log.events())
    if (e.message == "could not read the scheduled execution state") said.push_back(e);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, vok_os::log::Level::error);
  EXPECT_NE(std::ranges::find(said[0].fields,
                              std::pair<std::string, std::string>{"schedule", "s-00000001"}),
            said[0].fields.end());
}

TEST(ScheduleRole, ReadsTheTableInControlOrderAndShowsTheState) {
  Scheduled s;
  const ScheduleRecord later = s.every(60);
  const ScheduleRecord sooner = s.every(30);
  ASSERT_TRUE(scheduling::pause_schedule(*s.core, later.id));
  project_roles::CoreSchedules role(s.core);
  const auto all = role.schedules();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, sooner.id);
  EXPECT_EQ(all[1].id, later.id);
  EXPECT_EQ(role.schedule_state(all[1]), schedule::ScheduleState::paused);
  const auto started = role.run_now(sooner.id);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(role.schedule_state(*role.schedule_record(sooner.id)),
            schedule::ScheduleState::running);
  EXPECT_EQ(role.run_now(sooner.id).error().message(),
            "a run is still under way; wait for it to end");
  ASSERT_EQ(role.schedule_runs(sooner.id, 5).size(), 1u);
  EXPECT_TRUE(role.schedule_runs(sooner.id, 0).empty());
  EXPECT_EQ(role.list()[0].next_label, "Mon 08:30");
  s.gate.open();
  s.wait_finished(*started);
  EXPECT_EQ(role.schedule_state(*role.schedule_record(sooner.id)),
            schedule::ScheduleState::succeeded);
  // The calendar's window is at most 62 days.
  EXPECT_TRUE(role.calendar_snapshot(kStart, kStart + 5'356'800'000));
  EXPECT_EQ(role.calendar_snapshot(kStart, kStart + 5'356'800'001).error().message(),
            "the calendar window must be at most 62 days");
  // Tasks are stamped with the wall clock.
  const std::uint64_t wall = record::now_ms();
  const auto snapshot = role.calendar_snapshot(wall - 86'400'000, wall + 86'400'000);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->schedules.size(), 2u);
  EXPECT_EQ(snapshot->tasks.size(), 1u);
}

TEST(ScheduleControl, ANewScheduleWhoseIdIsTakenDrawsAnotherAndReplacesNothing) {
  Scheduled s;
  const ScheduleRecord first = s.every(30);
  ScheduleRecord clash = first;
  clash.task = spec::TaskSpec("another");
  auto inserted = s.folder.store->records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Result<ScheduleRecord> {
        return schedule::insert_schedule(tx, clash);
      });
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_NE(inserted->id, first.id);
  EXPECT_EQ(s.stored(first.id), first);
  EXPECT_EQ(s.stored(inserted->id).task.objective, "another");
}

// A run now's task: the note of its occurrence, with the rule's zone in parentheses unless
// the time already ends in the zone's letters, then the schedule's context trimmed; the
// schedule's retries plus one attempts, five minutes apart.
TEST(ScheduleRunNow, TheRunNoteNamesTheZoneBeforeTheTrimmedContext) {
  Scheduled s;
  spec::TaskSpec task("sum up notes/");
  task.context = "  read the inbox first \n";
  const auto in = [&](const char* zone) {
    auto made = scheduling::schedule_with(*s.core, "writer", task,
                                          When{.at = "09:00", .tz = std::string(zone)},
                                          ScheduleChange{.retries = 1});
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : ScheduleRecord{};
  };
  const ScheduleRecord here = in("UTC");  // the computer's zone: the time alone
  const ScheduleRecord away = in("Europe/Madrid");
  const auto context_of = [&](const ScheduleRecord& r) {
    const auto started = scheduling::run_schedule_now(*s.core, r.id);
    EXPECT_TRUE(started) << started.error().message();
    const auto t = started ? s.core->tasks().task(*started) : std::nullopt;
    EXPECT_TRUE(t.has_value());
    if (!t) return std::string();
    EXPECT_EQ(t->max_attempts, 2u);
    EXPECT_EQ(t->retry_delay_ms, 300'000u);
    return t->context;
  };
  const std::string here_label = here.when.label(kStart, s.calendar());
  const std::string away_label = away.when.label(kStart, s.calendar());
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(here_label.back()))) << here_label;
  ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(away_label.back()))) << away_label;
  EXPECT_EQ(context_of(here),
            "This is the run scheduled for " + here_label + " (UTC).\nread the inbox first");
  EXPECT_EQ(context_of(away),
            "This is the run scheduled for " + away_label + ".\nread the inbox first");
}

// A repeated key answers the first run's task even once the schedule is gone, and starts
// nothing.
TEST(ScheduleRunNow, ARepeatedKeyAnswersItsRunAfterTheScheduleWasRemoved) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  const auto first = scheduling::run_schedule_now(*s.core, r.id, "k-1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(scheduling::unschedule(*s.core, r.id));
  const auto again = scheduling::run_schedule_now(*s.core, r.id, "k-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
  EXPECT_EQ(scheduling::run_schedule_now(*s.core, r.id, "k-2").error().message(),
            "no schedule `" + r.id + "`; nothing is scheduled");
}

// After its admission a run reads its schedule again from the store, whatever copy the
// admission handed back: another process's change or removal since the admission is what the
// table gets, and a removal refuses the run while its admitted task stays.
TEST(ScheduleRunNow, AfterTheAdmissionTheScheduleIsReadAsStoredThen) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  ASSERT_TRUE(scheduling::run_schedule_now(*s.core, r.id));
  const ScheduleRecord counted = s.stored(r.id);  // as the admission wrote it
  ASSERT_EQ(s.core->schedule_table().get(r.id), counted);
  core::Handle other = s.make_core(s.folder);  // another process on the store
  ASSERT_TRUE(other);

  ASSERT_TRUE(scheduling::pause_schedule(*other, r.id));
  ScheduleRecord c = counted;
  ASSERT_TRUE(scheduling::take_started_run(*s.core, c));
  EXPECT_TRUE(c.paused);
  EXPECT_EQ(s.core->schedule_table().get(r.id), c);

  ASSERT_TRUE(scheduling::unschedule(*other, r.id));
  c = counted;
  const auto taken = scheduling::take_started_run(*s.core, c);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "the schedule was removed after admission");
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
  other->waits().wait_drivers();
}

// An occurrence's admission puts its task and the schedule that counted it into the state in
// one section: once the admission has answered, before anything reads the schedule again,
// the graph and the state show the task together with the run counted on its schedule.
TEST(ScheduleRunNow, TheAdmittedTaskAndItsCountedScheduleAreSeenTogether) {
  Scheduled s;
  const ScheduleRecord r = s.every(30, ScheduleChange{.overlap = true});
  for (std::uint32_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const ScheduleRecord c = *s.core->schedule_table().get(r.id);
    const admission::ScheduleOccurrence occurrence{.schedule = c.id,
                                                   .slot = kStart,
                                                   .now = kStart,
                                                   .calendar = s.calendar(),
                                                   .version = c.version,
                                                   .failures = c.failures,
                                                   .counted = c.counted};
    const auto admitted = admission::try_admit_occurrence(
        *s.core, admission::WorkTarget(admission::target::Agent{"writer"}), c.task,
        r.id + "/run-" + std::to_string(run), occurrence);
    ASSERT_TRUE(admitted) << admitted.error().message();
    ASSERT_TRUE(admitted->receipt && admitted->receipt->task);
    const std::string task = *admitted->receipt->task;
    {
      const auto state = s.core->live().lock();
      ASSERT_TRUE(state->tasks.contains(task));
      const ScheduleRecord* held = state->schedules.find(r.id);
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->runs, run);
      EXPECT_EQ(held->last_task, task);
    }
    const graph::Graph g = graph::build(*s.core);
    EXPECT_EQ(
        std::ranges::count(g.tasks, std::optional<std::string>(r.id), &graph::TaskNode::schedule),
        run);
    ASSERT_EQ(g.schedules.size(), 1u);
    EXPECT_EQ((*g.schedules[0])["runs"], run);
    EXPECT_EQ((*g.schedules[0])["last_task"], task);
  }
}

// A keyed request repeated while the first runs, whose first receipt lookup came before the
// first request was admitted, finds the receipt after reading the schedule: it answers the
// first run, where the open run would refuse a new one.
TEST(ScheduleRunNow, ARepeatAdmittedWhileTheScheduleWasReadAnswersTheFirstRun) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  const auto first = scheduling::run_schedule_now(*s.core, r.id, "k-1");
  ASSERT_TRUE(first) << first.error().message();
  const auto again = scheduling::run_read_schedule(*s.core, r.id, s.stored(r.id), "k-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(scheduling::run_read_schedule(*s.core, r.id, s.stored(r.id), "k-2").error().message(),
            "a run is still under way; wait for it to end");
  // Removed meanwhile: the receipt still answers.
  const auto gone = scheduling::run_read_schedule(*s.core, r.id, std::nullopt, "k-1");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, *first);
  EXPECT_EQ(s.tasks_of(r.id).size(), 1u);
}

TEST(ScheduleReceipts, AKeyedManualRunRunsOnceAndItsReceiptNamesIt) {
  EXPECT_EQ(*schedule::manual_receipt_id("p", "s-1", "k-1"),
            "sr-dfe9c13afa5daf21a56e48de402565a8946c6212510ba02dc6a60273d685d8fb");
  EXPECT_EQ(*schedule::manual_receipt_id("q", "s-1", "k-1"),
            "sr-22c5897a7f031bc20af44cbeb625d3d897e84d2854ac5b09b3698e337b185c4c");
  for (const std::string& bad :
       {std::string(257, 'k'), std::string("   "), std::string("a\tb"), std::string("a\nb")})
    EXPECT_EQ(schedule::manual_receipt_id("p", "s-1", bad).error().message(),
              "an execution needs a bounded trigger identity");
  EXPECT_TRUE(schedule::manual_receipt_id("p", "s-1", std::string(256, 'k')));

  Scheduled s;
  const ScheduleRecord r = s.every(30, ScheduleChange{.overlap = true});
  EXPECT_FALSE(*scheduling::schedule_run_receipt(*s.core, r.id, "k-1"));
  const auto first = scheduling::run_schedule_now(*s.core, r.id, "k-1");
  ASSERT_TRUE(first) << first.error().message();
  const auto again = scheduling::run_schedule_now(*s.core, r.id, "k-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  ASSERT_EQ(s.tasks_of(r.id).size(), 1u);
  // The keyed run's task is held by its receipt, so the pruning of old runs keeps it.
  EXPECT_EQ(s.tasks_of(r.id)[0].handoff_key, *schedule::manual_receipt_id("p", r.id, "k-1"));
  const auto receipt = scheduling::schedule_run_receipt(*s.core, r.id, "k-1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->execution, *first);
  EXPECT_EQ((*receipt)->kind, schedule::ScheduleExecutionKind::task);
  // Without a key every call is a new run (the overlap lets a second one start).
  const auto unkeyed = scheduling::run_schedule_now(*s.core, r.id);
  ASSERT_TRUE(unkeyed) << unkeyed.error().message();
  EXPECT_NE(*unkeyed, *first);
  EXPECT_EQ(s.core->tasks().task(*unkeyed)->handoff_key, std::nullopt);
  EXPECT_EQ(scheduling::run_schedule_now(*s.core, r.id).error().message(),
            "a run is still under way; wait for it to end");
  // A manual run leaves the rule's next run where it was.
  EXPECT_EQ(s.stored(r.id).next_ms, r.next_ms);
  EXPECT_EQ(s.stored(r.id).runs, 2u);
  // A stored receipt that names another schedule or key than the one its id was made from is
  // refused rather than answered.
  ASSERT_TRUE(s.folder.store->records().transact(
      "p", [&](vok_store::records::RecordTransaction& tx) -> Status {
        const std::string id = VOK_TRY(schedule::manual_receipt_id("p", r.id, "k-9"));
        VOK_TRY(tx.insert_record(schedule::kReceiptKind, id,
                                 *vok_core::json::to_value(schedule::ScheduleRunReceipt{
                                     .schedule = "s-other",
                                     .request = "k-9",
                                     .execution = *first,
                                     .kind = schedule::ScheduleExecutionKind::task,
                                     .created_ms = 1})));
        return {};
      }));
  EXPECT_EQ(scheduling::schedule_run_receipt(*s.core, r.id, "k-9").error().message(),
            "the manual trigger key names another execution");
  // The receipt's form: every key required, "task" and "automation" only.
  EXPECT_FALSE(vok_core::json::from_text<schedule::ScheduleRunReceipt>(
      R"({"schedule":"s","request":"k","execution":"t","kind":"task"})"));
  EXPECT_FALSE(vok_core::json::from_text<schedule::ScheduleRunReceipt>(
      R"({"schedule":"s","request":"k","execution":"t","kind":"Task","created_ms":1})"));
  EXPECT_TRUE(vok_core::json::from_text<schedule::ScheduleRunReceipt>(
      R"(["s","k","t",{"automation":null},1])"));
  EXPECT_FALSE(
      vok_core::json::from_text<schedule::ScheduleRunReceipt>(R"(["s","k","t","task",1,2])"));
}

// A keyed manual run's receipt is dated when the run is admitted, on the orchestrator's clock,
// not when its spec was prepared: the model resolved in between may take long.
TEST(ScheduleReceipts, AKeyedManualRunsReceiptIsDatedAtItsAdmission) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  s.resolver->on_resolve = [&](std::string_view) { s.now->store(kStart + 5 * kMinute); };
  const auto ran = scheduling::run_schedule_now(*s.core, r.id, "k-1");
  ASSERT_TRUE(ran) << ran.error().message();
  const auto receipt = scheduling::schedule_run_receipt(*s.core, r.id, "k-1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->execution, *ran);
  EXPECT_EQ((*receipt)->created_ms, kStart + 5 * kMinute);
}

// The receipt takes the clock's reading even where the occurrence says it was prepared later
// (a clock set back in between): the run's last time keeps the preparation's.
TEST(ScheduleReceipts, AReceiptIsDatedByTheClockNotByALaterPreparation) {
  Scheduled s;
  const ScheduleRecord r = s.every(30);
  const admission::ScheduleOccurrence occurrence{.schedule = r.id,
                                                 .slot = kStart,
                                                 .now = kStart + 10 * kMinute,
                                                 .calendar = s.calendar(),
                                                 .version = r.version,
                                                 .failures = r.failures,
                                                 .counted = r.counted,
                                                 .client_key = "k-1"};
  const auto admitted = admission::try_admit_occurrence(
      *s.core, admission::WorkTarget(admission::target::Agent{"writer"}), r.task, r.id + "/run-1",
      occurrence);
  ASSERT_TRUE(admitted) << admitted.error().message();
  const auto receipt = scheduling::schedule_run_receipt(*s.core, r.id, "k-1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->execution, admitted->receipt->task);
  EXPECT_EQ((*receipt)->created_ms, kStart);
  EXPECT_EQ(s.core->schedule_table().get(r.id)->last_ms, kStart + 10 * kMinute);
}

TEST(ScheduleStartUp, TheTimerTicksAtOnceWhenTheOrchestratorIsBuilt) {
  vok_sdk::testing::CleanEnv clean;
  vok_sdk::testing::Facade facade;
  const vok_core::Project project = vok_core::Project::create("demo", "a demo project");
  TestDriver driver;
  record::AgentRecord writer;
  writer.name = "writer";
  writer.project = project.id.str();
  writer.scope = project.id.str() + "-writer";
  writer.spec = spec::AgentSpec("writer");
  writer.created_ms = 1;
  ASSERT_TRUE(record::save_agent(facade.store(), writer));
  const Calendar at{.now_ms = static_cast<std::int64_t>(kStart),
                    .local = vok_core::time::Zone::locate("UTC")};
  ScheduleRecord due = ScheduleRecord::create(project.id.str(), "writer", spec::TaskSpec("x"),
                                              When{.every_minutes = 30}, at);
  due.next_ms = kStart - kMinute;  // fell due while the program was off
  ASSERT_TRUE(facade.store().records().put(schedule::kScheduleKind, due.id, project.id.str(),
                                           *vok_core::json::to_value(due)));
  core::OrchestratorBuilder builder(facade.vok, project);
  builder.driver(driver.driver()).calendar([at] { return at; }, std::chrono::hours(1));
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error().message();
  core::Inner& core = *(*built)->core();
  // The first tick runs as the timer starts: the occurrence's task appears.
  auto events = core.events().subscribe();
  for (;;) {
    auto stored = core.store().records().get(schedule::kScheduleKind, due.id);
    ASSERT_TRUE(stored && *stored);
    const auto record = vok_core::json::from_value<ScheduleRecord>(**stored);
    if (record->runs == 1) {
      // The occurrence is counted in its admission, before its task's run starts: wait for the
      // run to end, so no driver of this test's outlives it.
      ASSERT_TRUE(record->last_task);
      auto ended =
          (*built)->team().wait_task(*record->last_task, vok_os::sync::CancelToken::never());
      ASSERT_TRUE(ended && *ended)
          << (ended ? "the orchestrator stopped" : ended.error().message());
      break;
    }
    ASSERT_TRUE(events.recv(vok_os::sync::CancelToken::never()));
  }
  core.waits().wait_drivers();
}

// The first tick judges the schedules by what the take-up of an earlier process's work left:
// it comes after the interrupted tasks are restarted, the open runs recovered (a run the
// recovery finds cut short stops counting as open) and the due reports delivered.
TEST(ScheduleStartUp, TheFirstTickComesAfterTheTakeUp) {
  vok_sdk::testing::CleanEnv clean;
  vok_sdk::testing::Facade facade;
  const vok_core::Project project = vok_core::Project::create("demo", "a demo project");
  TestDriver driver;
  const Calendar at{.now_ms = static_cast<std::int64_t>(kStart),
                    .local = vok_core::time::Zone::locate("UTC")};
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool ticked = false;
    bool taken_up = false;
    std::optional<bool> ticked_during_take_up;
  };
  const auto seen = std::make_shared<Seen>();
  const std::thread::id builder = std::this_thread::get_id();
  core::OrchestratorBuilder made(facade.vok, project);
  made.driver(driver.driver())
      .calendar(
          [seen, at, builder] {
            // The timer reads the calendar as each tick begins; the take-up runs here.
            if (std::this_thread::get_id() != builder) {
              std::lock_guard held(seen->mutex);
              seen->ticked = true;
              seen->changed.notify_all();
            }
            return at;
          },
          std::chrono::hours(1))
      .automations(core::AutomationStartUp{.recover_runs = [seen](core::Inner&) -> Status {
                                             // A tick that could run beside the recovery does so at
                                             // once; give it the time.
                                             std::unique_lock held(seen->mutex);
                                             seen->changed.wait_for(held,
                                                                    std::chrono::milliseconds(200),
                                                                    [&] { return seen->ticked; });
                                             seen->ticked_during_take_up = seen->ticked;
                                             return {};
                                           },
                                           .deliver_reports = [seen](core::Inner&) -> Status {
                                             std::lock_guard held(seen->mutex);
                                             seen->taken_up = true;
                                             return {};
                                           }});
  auto built = made.build();
  ASSERT_TRUE(built) << built.error().message();
  std::unique_lock held(seen->mutex);
  EXPECT_EQ(seen->ticked_during_take_up, false);
  EXPECT_TRUE(seen->taken_up);
  // And the timer does start.
  seen->changed.wait(held, [&] { return seen->ticked; });
}

TEST(ScheduleStartUp, ProjectsWithAScheduleThatHasANextRunStartWithTheProgram) {
  Scheduled s;
  const ScheduleRecord active = s.every(30);
  s.every(60);  // a second one of the same project: listed once
  ScheduleRecord paused = ScheduleRecord::create("q", "w", spec::TaskSpec("x"),
                                                 When{.every_minutes = 10}, s.calendar());
  paused.paused = true;
  paused.next_ms.reset();
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, paused.id, "q",
                                            *vok_core::json::to_value(paused)));
  ASSERT_TRUE(s.folder.store->records().put(schedule::kScheduleKind, "s-broken2", "r",
                                            vok_core::json::Value::object()));
  // An open task whose record does not read is passed over as well: the program still opens.
  ASSERT_TRUE(s.folder.store->records().put(
      record::kTaskKind, "t-broken", "r",
      vok_core::json::Value::object({{"id", "t-broken"}, {"state", "queued"}})));
  const auto listed = schedule::scheduled_projects(*s.folder.store);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{active.project});
  core::ProjectOrchestratorFactory factory;
  const auto with_work = factory.projects_with_work(*s.folder.store);
  ASSERT_TRUE(with_work) << with_work.error().message();
  EXPECT_EQ(*with_work, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace vok_orchestrate::testing
