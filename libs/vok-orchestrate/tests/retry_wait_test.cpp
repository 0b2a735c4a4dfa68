// The wait for a task's stored retry time, and the schedule that made the task.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/schedule/label.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;

// A core with task "t1" of agent "writer", due again at `due` and made by `schedule`.
struct Retrying {
  AgentsCore c;
  explicit Retrying(std::optional<std::uint64_t> due,
                    std::optional<std::string> schedule = std::nullopt) {
    c.spawn("writer");
    TaskRecord t = core_task("t1");
    t.retry_at_ms = due;
    t.schedule = std::move(schedule);
    c.folder.save(t);
    EXPECT_TRUE(c.core->tasks().add_task(t));
  }
  // Moves the retry time to `ms` from now, just before a wait: setting the core up can take
  // longer than a short wait on a loaded machine, and a time already passed is not waited for.
  void due_in(std::uint64_t ms) {
    const std::uint64_t due = record::now_ms() + ms;
    ASSERT_TRUE(c.core->tasks().update_task("t1", [&](TaskRecord& t) { t.retry_at_ms = due; }));
  }
  void put_schedule(const std::string& id, vok_core::json::Value value) const {
    ASSERT_TRUE(c.folder.store->records().put(schedule::kScheduleKind, id, "p", value));
  }
  // A whole stored schedule `id` of "writer", paused or not.
  void put_schedule(const std::string& id, bool paused) const {
    schedule::ScheduleRecord s;
    s.id = id;
    s.project = "p";
    s.agent = "writer";
    s.task.objective = "write";
    s.paused = paused;
    auto value = vok_core::json::to_value(s);
    ASSERT_TRUE(value);
    put_schedule(id, *value);
  }
  std::size_t queued_events() const {
    auto events = c.core->events().events_after(0, 1000);
    EXPECT_TRUE(events);
    std::size_t n = 0;
    if (events)
      for (const auto& e : *events) n += e.type() == "task_queued";
    return n;
  }
};

TEST(RetryWait, ATaskWithoutARetryTimeGoesOnAndNothingIsWritten) {
  Retrying r(std::nullopt);
  const TaskRecord before = *r.c.folder.stored("t1");
  EXPECT_TRUE(core::Steps{*r.c.core}.wait_to_retry("t1"));
  EXPECT_EQ(*r.c.folder.stored("t1"), before);
  EXPECT_EQ(r.queued_events(), 0U);
  EXPECT_TRUE(core::Steps{*r.c.core}.wait_to_retry("no-such-task"));
}

TEST(RetryWait, APassedTimeIsClearedAtOnceWithoutAWaitingText) {
  Retrying r(1000, std::string("gone-schedule"));  // long past; its schedule is not checked
  EXPECT_TRUE(core::Steps{*r.c.core}.wait_to_retry("t1"));
  EXPECT_FALSE(r.c.folder.stored("t1")->retry_at_ms);
  EXPECT_EQ(r.queued_events(), 0U);
  EXPECT_FALSE(r.c.core->tasks().stop_reason("t1"));
}

TEST(RetryWait, AScheduleThatIsGoneOrPausedCancelsTheTaskAndKeepsItsTime) {
  struct Case {
    const char* name;
    bool stored = false;
  };
  const std::vector<Case> cases{
      {"removed", false},
      {"paused", true},
  };
  for (const Case& c : cases) {
    const std::uint64_t due = record::now_ms() + 3'600'000;
    Retrying r(due, std::string("s1"));
    if (c.stored) r.put_schedule("s1", true);
    EXPECT_FALSE(core::Steps{*r.c.core}.wait_to_retry("t1")) << c.name;
    auto why = r.c.core->tasks().stop_reason("t1");
    ASSERT_TRUE(why) << c.name;
    EXPECT_TRUE(std::holds_alternative<core::stop::Cancel>(*why)) << c.name;
    EXPECT_EQ(r.c.core->tasks().task("t1")->retry_at_ms, due) << c.name;
    EXPECT_EQ(r.c.core->tasks().task("t1")->waiting_on,
              "trying again at " + schedule::local_label(due))
        << c.name;
  }
}

TEST(RetryWait, AScheduleRecordThatDoesNotReadStopsTheTaskWithItsMessage) {
  // The schedule's reader decides: a `paused` that is no boolean, and a record that says it
  // is not paused but lacks what every schedule has, both fail it.
  struct Case {
    const char* name;
    vok_core::json::Value record;
    std::string_view message;
  };
  const std::vector<Case> cases{
      {"paused not a boolean", vok_core::json::Value{{"paused", "yes"}},
       "could not read the schedule before retry: "},
      {"no id", vok_core::json::Value{{"paused", false}, {"agent", "writer"}},
       "could not read the schedule before retry: missing field `id`"},
  };
  for (const Case& c : cases) {
    Retrying r(record::now_ms() + 3'600'000, std::string("s1"));
    r.put_schedule("s1", c.record);
    r.due_in(2000);  // the first check comes at once; a wait that misses it ends soon after
    EXPECT_FALSE(core::Steps{*r.c.core}.wait_to_retry("t1")) << c.name;
    auto why = r.c.core->tasks().stop_reason("t1");
    ASSERT_TRUE(why) << c.name;
    ASSERT_TRUE(std::holds_alternative<core::stop::Limit>(*why)) << c.name;
    EXPECT_TRUE(std::get<core::stop::Limit>(*why).text.starts_with(c.message))
        << c.name << ": " << std::get<core::stop::Limit>(*why).text;
  }
}

TEST(RetryWait, ACancelledTaskEndsItsWaitAndKeepsItsTime) {
  const std::uint64_t due = record::now_ms() + 3'600'000;
  Retrying r(due);
  std::thread waiter;
  std::atomic<bool> went_on{true};
  auto feed = r.c.core->events().subscribe();
  waiter = std::thread([&] { went_on = core::Steps{*r.c.core}.wait_to_retry("t1"); });
  // Once the task shows as queued for its retry, cancel it.
  for (;;) {
    auto got = feed.recv(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(got);
    const auto* e = std::get_if<event::OrchEvent>(&*got);
    if (e && e->type() == "task_queued") break;
  }
  r.c.core->tasks().stop("t1", core::stop::Cancel{});
  waiter.join();
  EXPECT_FALSE(went_on);
  EXPECT_EQ(r.c.core->tasks().task("t1")->retry_at_ms, due);
}

TEST(RetryWait, ALiveScheduleLetsTheTaskGoOnOnceItsTimeComes) {
  Retrying r(record::now_ms() + 3'600'000, std::string("s1"));
  r.put_schedule("s1", false);
  r.due_in(300);
  EXPECT_TRUE(core::Steps{*r.c.core}.wait_to_retry("t1"));
  EXPECT_FALSE(r.c.folder.stored("t1")->retry_at_ms);
  EXPECT_FALSE(r.c.core->tasks().stop_reason("t1"));
  EXPECT_EQ(r.queued_events(), 1U);
}

TEST(RetryWait, AStoreThatCannotBeReadStopsTheTaskWithTheStoresError) {
  Retrying r(record::now_ms() + 3'600'000, std::string("s1"));
  r.put_schedule("s1", false);
  r.due_in(2000);  // the first check comes at once; a wait that misses it ends soon after
  const std::uint64_t due = *r.c.core->tasks().task("t1")->retry_at_ms;
  ASSERT_EQ(vok_test::run_sql(r.c.folder.dir / "meta.db", "ALTER TABLE records RENAME TO away;"),
            "");
  EXPECT_FALSE(core::Steps{*r.c.core}.wait_to_retry("t1"));
  auto why = r.c.core->tasks().stop_reason("t1");
  ASSERT_TRUE(why);
  ASSERT_TRUE(std::holds_alternative<core::stop::Limit>(*why));
  const std::string& text = std::get<core::stop::Limit>(*why).text;
  EXPECT_TRUE(text.starts_with("could not read the schedule before retry: ")) << text;
  EXPECT_GT(text.size(), std::string_view("could not read the schedule before retry: ").size());
  EXPECT_EQ(r.c.core->tasks().task("t1")->retry_at_ms, due);
}

TEST(RetryWait, TheLabelIsTheWeekdayAndTimeInTheComputersZone) {
  // libc's reading of the computer's zone (/etc/localtime, with TZ unset) is the oracle.
  vok_test::EnvGuard env;
  env.unset("TZ");
  ::tzset();
  const auto now = std::chrono::system_clock::now();
  const std::time_t in_an_hour = std::chrono::system_clock::to_time_t(now) + 3600;
  std::tm local{};
  ASSERT_NE(localtime_r(&in_an_hour, &local), nullptr);
  char want[32];
  const std::size_t n = std::strftime(want, sizeof want, "%a %H:%M", &local);
  EXPECT_EQ(schedule::local_label(std::uint64_t(in_an_hour) * 1000 + 123), std::string(want, n));
}

}  // namespace
}  // namespace vok_orchestrate::testing
