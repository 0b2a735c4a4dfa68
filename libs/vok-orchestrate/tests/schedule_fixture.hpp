// What the schedule tests stand on: a core of project "p" over a real store whose calendar the
// test sets (UTC), with the agent "writer", whose tasks wait on a gate the test opens.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"

namespace vok_orchestrate::testing {

using schedule::Calendar;
using schedule::ScheduleRecord;
using schedule::When;
using scheduling::ScheduleChange;

// Monday 5 January 2026, 08:00 UTC.
inline constexpr std::uint64_t kStart = 1'767'600'000'000;
inline constexpr std::uint64_t kMinute = 60'000;

// A core of project "p" whose calendar the test sets (UTC), with the agent "writer"; its
// tasks wait on `gate` until the test opens it.
// Called on the writing thread at every row the store writes, while it is set.
class WriteProbe {
 public:
  void set(std::function<void()> seen) {
    std::lock_guard held(mutex_);
    seen_ = std::move(seen);
  }
  void operator()() const {
    std::function<void()> seen;
    {
      std::lock_guard held(mutex_);
      seen = seen_;
    }
    if (seen) seen();
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> seen_;
};

struct Scheduled {
  std::shared_ptr<WriteProbe> on_write = std::make_shared<WriteProbe>();
  CoreFolder folder{vok_store::OpenOptions{.clock = [probe = on_write] {
    (*probe)();
    return vok_core::time::DateTime::now();
  }}};
  TestDriver driver;
  Gate gate;
  std::shared_ptr<AgentsResolver> resolver = std::make_shared<AgentsResolver>();
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(kStart);
  core::Handle core;
  std::optional<core::Feed::Receiver> feed;

  Scheduled() {
    core = make_core(folder);
    feed.emplace(core->events().subscribe());
    driver.fallback(gate.script());
    auto made = core->agents().spawn_record(spec::AgentSpec("writer"), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
  }
  ~Scheduled() {
    gate.open();
    if (core) core->waits().wait_drivers();
  }
  core::Handle make_core(const CoreFolder& on) {
    auto clock = now;
    auto made = core::Inner::make(
        core::CoreSettings{.engine = on.engine,
                           .project = "p",
                           .driver = driver.driver(),
                           .models = resolver,
                           .calendar = [clock] {
                             return Calendar{.now_ms = static_cast<std::int64_t>(clock->load()),
                                             .local = vok_core::time::Zone::locate("UTC")};
                           }});
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }
  Calendar calendar() const { return core->schedule_table().calendar(); }
  void tick() { scheduling::tick_schedules(*core, calendar()); }

  ScheduleRecord every(std::uint32_t minutes, ScheduleChange change = {}) {
    When w;
    w.every_minutes = minutes;
    auto made =
        scheduling::schedule_with(*core, "writer", spec::TaskSpec("sum up notes/"), w, change);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : ScheduleRecord{};
  }
  ScheduleRecord stored(const std::string& id) {
    auto got = folder.store->records().get(schedule::kScheduleKind, id);
    EXPECT_TRUE(got && *got);
    auto read = vok_core::json::from_value<ScheduleRecord>(**got);
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : ScheduleRecord{};
  }
  std::vector<record::TaskRecord> tasks_of(const std::string& id) {
    auto all = record::load_tasks(*folder.store, "p");
    EXPECT_TRUE(all);
    std::vector<record::TaskRecord> out;
    for (auto& t : all->records)
      if (t.schedule == id) out.push_back(t);
    return out;
  }
  // A new conversation of `project`, for a schedule to report to.
  std::string chat(const std::string& project = "p") {
    auto r = vok_runtime::session::SessionRecord::empty(
        vok_core::SessionId::create(), vok_core::ProjectId(project),
        vok_runtime::session::CarryPolicy{}, std::nullopt);
    EXPECT_TRUE(folder.store->sessions().create(r.id.str(), project, *vok_core::json::to_value(r)));
    return r.id.str();
  }
  // The kinds of the events on the feed since the last call.
  std::vector<std::size_t> events() {
    std::vector<std::size_t> out;
    while (auto got = feed->try_recv())
      if (const auto* e = std::get_if<event::OrchEvent>(&*got)) out.push_back(e->kind.index());
    return out;
  }
  void wait_finished(const std::string& task) {
    auto got = core->waits().wait_record(task, vok_os::sync::CancelToken::never());
    ASSERT_TRUE(got) << got.error().message();
  }
};

inline constexpr std::size_t kScheduledEvent = 19;
inline constexpr std::size_t kChangedEvent = 25;
inline constexpr std::size_t kUnscheduledEvent = 27;

inline bool has(const std::vector<std::size_t>& events, std::size_t kind) {
  return std::ranges::find(events, kind) != events.end();
}

}  // namespace vok_orchestrate::testing
