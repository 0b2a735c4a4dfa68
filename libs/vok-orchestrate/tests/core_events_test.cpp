// The core's events over a real store: one emit logs and broadcasts, the log keeps `seq` 0
// in its text and numbers rows, each task's trace is read from its own index, credentials
// never reach the stored rows, a failed append is not tried again and its event goes out
// unnumbered, and the retention bounds the log per project.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_os/log.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskState;
using testing::core_task;
using testing::DrivenCore;
namespace kind = event::kind;

const std::string kEventsSecret = "sk-ant-api03-abcdefgh";

vok_runtime::events::HarnessEvent events_harness(vok_runtime::events::HarnessEvent::Kind k) {
  vok_runtime::events::HarnessEvent e;
  e.kind = std::move(k);
  return e;
}

// Everything the feed holds now.
std::vector<Published> events_drain(Feed::Receiver& feed) {
  std::vector<Published> out;
  while (auto got = feed.try_recv()) out.push_back(std::move(*got));
  return out;
}

const event::OrchEvent& events_event(const Published& p) {
  return std::get<event::OrchEvent>(p);
}

TEST(Emit, LogsAndBroadcastsWithTheRowsNumber) {
  DrivenCore c;
  auto feed = c.core->events().subscribe();
  using vok_runtime::events::HarnessEvent;
  c.core->events().emit(kind::TaskQueued{"t-1", "tasks t-0"});
  c.core->events().emit(
      kind::Agent{"t-1", "writer", events_harness(HarnessEvent::TextDelta{"he"})});
  c.core->events().emit(kind::Group{"g"});
  c.core->events().emit(kind::Agent{"t-1", "writer", events_harness(HarnessEvent::Step{2})});
  const auto live = events_drain(feed);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_GT(events_event(live[0]).seq, 0u);
  EXPECT_EQ(events_event(live[0]).project, "p");
  EXPECT_EQ(events_event(live[1]).seq, 0u);  // text pieces and groups are live only
  EXPECT_EQ(events_event(live[2]).seq, 0u);
  EXPECT_GT(events_event(live[3]).seq, events_event(live[0]).seq);

  const auto logged = *c.core->events().events_after(0, 100);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].seq, events_event(live[0]).seq);
  EXPECT_EQ(logged[1].seq, events_event(live[3]).seq);
  EXPECT_EQ(logged[1].type(), "agent");
  EXPECT_TRUE(c.core->events().events_after(logged[1].seq, 100)->empty());
  // The stored text was written before the row had a number.
  for (const std::string& text :
       vok_test::query(c.folder.dir / "meta.db", "SELECT json FROM events WHERE stream='orch:p'"))
    EXPECT_TRUE(text.starts_with("{\"seq\":0,")) << text;
}

TEST(Emit, EachTaskReadsItsOwnTraceInOrder) {
  DrivenCore c;
  c.core->events().emit(
      kind::TaskCreated{"t-1", "writer", record::Origin::external(), {}, "a", {}});
  c.core->events().emit(kind::Delegated{"writer", "t-1", "reader", "t-2"});
  c.core->events().emit(kind::TaskQueued{"t-3", "x"});
  c.core->events().emit(kind::AgentState{"writer", record::AgentState::Running});
  for (int i = 0; i < 1100; ++i) c.core->events().emit(kind::TaskQueued{"t-2", std::to_string(i)});
  const auto one = *c.core->events().task_trace("t-1");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].type(), "task_created");
  EXPECT_EQ(one[1].type(), "delegated");
  const auto two = *c.core->events().task_trace("t-2");
  ASSERT_EQ(two.size(), 1101u);  // more than one page
  EXPECT_EQ(two[0].type(), "delegated");
  EXPECT_EQ(two[0].seq, one[1].seq);  // the number in the project's stream
  for (std::size_t i = 1; i < two.size(); ++i) {
    EXPECT_LT(two[i - 1].seq, two[i].seq);
    EXPECT_EQ(std::get<kind::TaskQueued>(two[i].kind).reason, std::to_string(i - 1));
  }
  const auto all = *c.core->events().events_after(0, 10);
  EXPECT_EQ(all[2].seq, c.core->events().task_trace("t-3")->at(0).seq);
  EXPECT_TRUE(c.core->events().task_trace("t-none")->empty());
}

TEST(Emit, EventsEmittedTogetherAreAllLoggedOnceWithTheNumbersTheyWereSent) {
  DrivenCore c;
  auto feed = c.core->events().subscribe();
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([&c, t] {
      for (int i = 0; i < kEach; ++i)
        c.core->events().emit(kind::TaskQueued{"t-" + std::to_string(t), std::to_string(i)});
    });
  for (auto& e : emitters) e.join();
  std::map<std::uint64_t, std::string> sent;
  for (const Published& p : events_drain(feed)) {
    const auto& e = events_event(p);
    const auto& q = std::get<kind::TaskQueued>(e.kind);
    EXPECT_TRUE(sent.emplace(e.seq, q.task + "/" + q.reason).second) << e.seq;
  }
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
  const auto logged = *c.core->events().events_after(0, 10'000);
  ASSERT_EQ(logged.size(), sent.size());
  for (const auto& e : logged) {
    const auto& q = std::get<kind::TaskQueued>(e.kind);
    EXPECT_EQ(sent.at(e.seq), q.task + "/" + q.reason);
  }
  for (int t = 0; t < kThreads; ++t) {
    const auto trace = *c.core->events().task_trace("t-" + std::to_string(t));
    ASSERT_EQ(trace.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i)  // one emitter's events keep their order
      EXPECT_EQ(std::get<kind::TaskQueued>(trace[i].kind).reason, std::to_string(i));
  }
}

TEST(Emit, CredentialsNeverReachTheStoredRows) {
  DrivenCore c;
  using vok_runtime::events::HarnessEvent;
  auto feed = c.core->events().subscribe();
  c.core->events().emit(
      kind::Agent{"t-1", "writer",
                  events_harness(HarnessEvent::ToolCall{
                      "c1", "shell.run", vok_core::json::Value{{"env", "KEY=" + kEventsSecret}}})});
  HarnessEvent::ToolResult printed;
  printed.id = "c1";
  printed.action = "shell.run";
  printed.ok = true;
  printed.summary = "printed " + kEventsSecret;
  c.core->events().emit(kind::Agent{"t-1", "writer", events_harness(printed)});
  for (const std::string& text :
       vok_test::query(c.folder.dir / "meta.db", "SELECT json FROM events")) {
    EXPECT_EQ(text.find(kEventsSecret), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
  const auto trace = *c.core->events().task_trace("t-1");
  ASSERT_EQ(trace.size(), 2u);
  const auto& result =
      std::get<HarnessEvent::ToolResult>(std::get<kind::Agent>(trace[1].kind).event.kind);
  EXPECT_EQ(result.summary, "printed [redacted]");
}

// Makes the next `n` appends to the event log fail.
void events_fail_appends(const vok_test::TempDir& dir, int n) {
  ASSERT_EQ(vok_test::run_sql(dir / "meta.db",
                              "CREATE TABLE refusals (n INTEGER); INSERT INTO refusals VALUES (" +
                                  std::to_string(n) +
                                  ");"
                                  "CREATE TRIGGER refuse_event BEFORE INSERT ON events "
                                  "WHEN (SELECT n FROM refusals) > 0 BEGIN "
                                  "UPDATE refusals SET n = n - 1; SELECT RAISE(FAIL, 'refused'); "
                                  "END;"),
            "");
}

// The store's clock stamps the next row from 1990 once, and the log refuses rows stamped
// before 2000: the first append of an event fails and is not tried again, whether the event is
// emitted on its own or comes from a task's turn. The event goes out unnumbered, and alone, and
// is missing from the log and the trace.
TEST(Emit, AnAppendThatFailsIsNotTriedAgain) {
  using vok_runtime::events::HarnessEvent;
  struct Case {
    const char* name;
    bool turn;
  };
  for (const Case& k : {Case{"emitted", false}, Case{"a turn's", true}}) {
    SCOPED_TRACE(k.name);
    auto stale = std::make_shared<std::atomic<bool>>(false);
    DrivenCore c(8, {}, nullptr, vok_store::OpenOptions{.clock = [stale] {
                   if (stale->exchange(false))
                     return vok_core::time::DateTime::from_unix_nanos(631'152'000'000'000'000);
                   return vok_core::time::DateTime::now();
                 }});
    if (k.turn) c.add(core_task("t-1"));
    ASSERT_EQ(vok_test::run_sql(c.folder.dir / "meta.db",
                                "CREATE TRIGGER refuse_old BEFORE INSERT ON events "
                                "WHEN NEW.at < '2000' BEGIN SELECT RAISE(ABORT, 'stale'); END;"),
              "");
    auto feed = c.core->events().subscribe();
    vok_os::log::Capture log;
    stale->store(true);
    if (k.turn) {
      c.core->turns().on_agent_event("t-1", "writer", events_harness(HarnessEvent::Step{1}));
    } else {
      c.core->events().emit(kind::TaskQueued{"t-1", "x"});
    }
    EXPECT_FALSE(stale->load());  // the first try took the stale stamp
    const auto live = events_drain(feed);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(events_event(live[0]).seq, 0u);
    EXPECT_TRUE(c.core->events().events_after(0, 100)->empty());
    EXPECT_TRUE(c.core->events().task_trace("t-1")->empty());
    const auto logged = log.events();
    EXPECT_EQ(logged.size(), 1u);
    for (const auto& line : logged)
      EXPECT_TRUE(line.message.starts_with("could not store an orchestration event: "))
          << line.message;
  }
}

// The log refuses inside the append's transaction, which rolls the refusal count back with
// it: the log refuses every attempt.
TEST(Emit, AnAppendTheLogRefusesGoesOutUnnumberedAndAlone) {
  {
    DrivenCore c;
    events_fail_appends(c.folder.dir, 1);
    auto feed = c.core->events().subscribe();
    vok_os::log::Capture log;
    c.core->events().emit(kind::TaskQueued{"t-1", "x"});
    const auto live = events_drain(feed);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(events_event(live[0]).seq, 0u);
    EXPECT_TRUE(c.core->events().task_trace("t-1")->empty());
    const auto logged = log.events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].message.starts_with("could not store an orchestration event: "))
        << logged[0].message;
    EXPECT_EQ(logged[0].level, vok_os::log::Level::warn);
    // Once the log takes appends again, the next event is logged.
    ASSERT_EQ(vok_test::run_sql(c.folder.dir / "meta.db", "DROP TRIGGER refuse_event;"), "");
    c.core->events().emit(kind::TaskQueued{"t-1", "y"});
    EXPECT_EQ(c.core->events().task_trace("t-1")->size(), 1u);
  }
}

TEST(Retention, BoundsTheProjectsLogAndTheTracesOfFinishedTasks) {
  DrivenCore c(8, Retention{.events = 3, .age_ms = 24 * 60 * 60 * 1000, .finished_tasks = 1});
  for (const char* id : {"t-1", "t-2", "t-3"}) c.add(core_task(id));
  for (const char* id : {"t-1", "t-2", "t-3"}) c.core->events().emit(kind::TaskQueued{id, "a"});
  ASSERT_TRUE(core::Steps{*c.core}.finish("t-1", Final{.result = "r", .state = TaskState::Done}));
  ASSERT_TRUE(core::Steps{*c.core}.finish("t-2", Final::cancelled("cancelled")));
  // Finished in the same millisecond or not, t-2 is the newer of the two.
  {
    auto state = c.core->live().lock();
    state->tasks.at("t-2").record.finished_ms = *state->tasks.at("t-1").record.finished_ms + 1;
  }
  // Another project's stream is left alone.
  ASSERT_TRUE(c.folder.store->records().append_event("orch:q", vok_core::json::Value(1)));
  ASSERT_TRUE(c.core->events().prune_events());
  EXPECT_EQ(c.core->events().events_after(0, 100)->size(), 3u);
  EXPECT_TRUE(c.core->events().task_trace("t-1")->empty());   // finished, beyond the newest one
  EXPECT_EQ(c.core->events().task_trace("t-2")->size(), 2u);  // queued and finished
  EXPECT_EQ(c.core->events().task_trace("t-3")->size(), 1u);  // open: kept whole
  EXPECT_EQ(c.folder.store->records().list_events("orch:q", 0, 10)->size(), 1u);
}

TEST(Retention, DropsEventsOlderThanTheAge) {
  DrivenCore c(8, Retention{.events = 100, .age_ms = 0, .finished_tasks = 100});
  c.add(core_task("t-1"));
  c.core->events().emit(kind::TaskQueued{"t-1", "a"});
  ASSERT_TRUE(core::Steps{*c.core}.finish("t-1", Final{.result = "r", .state = TaskState::Done}));
  // With no age allowed, everything logged before now goes: the project's stream, and the
  // finished task's trace.
  {
    auto state = c.core->live().lock();
    state->tasks.at("t-1").record.finished_ms = 0;
  }
  ASSERT_TRUE(c.core->events().prune_events());
  EXPECT_TRUE(c.core->events().task_trace("t-1")->empty());
}

}  // namespace
}  // namespace vok_orchestrate::core
