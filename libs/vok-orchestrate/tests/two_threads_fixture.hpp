// What the tests of two operations run from two threads at once stand on: the run of the two,
// the feed's events read back, the items as stored and as kept, a second core over the same
// store as the next start loads it.
#pragma once

#include <cstddef>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "test_driver.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::testing {

// Runs `first` and `second` on two threads, released together, and waits for both.
template <class First, class Second>
void two_threads_run(First first, Second second) {
  std::latch go(2);
  std::jthread a([&] {
    go.arrive_and_wait();
    first();
  });
  std::jthread b([&] {
    go.arrive_and_wait();
    second();
  });
}

// The feed's orchestrator events, in the order sent; fails on a lag (the feed's ring holds
// more than any of these runs sends).
inline std::vector<event::OrchEvent> two_threads_events(core::Feed::Receiver& feed) {
  std::vector<event::OrchEvent> out;
  while (true) {
    auto got = feed.try_recv();
    if (!got) {
      EXPECT_EQ(got.error().reason, vok_os::sync::WaitError::empty) << got.error().to_string();
      return out;
    }
    if (const auto* e = std::get_if<event::OrchEvent>(&*got)) out.push_back(*e);
  }
}

// The items the feed announced ("work" events), in the order sent.
inline std::vector<board::WorkItem> two_threads_work(const std::vector<event::OrchEvent>& events) {
  std::vector<board::WorkItem> out;
  for (const auto& e : events)
    if (const auto* w = std::get_if<event::kind::Work>(&e.kind)) out.push_back(w->item);
  return out;
}

// Every item of the project as stored, by id, as JSON text.
inline std::map<std::string, std::string> two_threads_stored_items(const vok_store::Store& store) {
  std::map<std::string, std::string> out;
  const auto listed = store.records().list(board::kWorkKind, "p");
  EXPECT_TRUE(listed) << listed.error().message();
  if (!listed) return out;
  for (const auto& value : *listed) {
    const auto item = vok_core::json::from_value<board::WorkItem>(value);
    EXPECT_TRUE(item) << item.error().message();
    if (item) out[item->id] = vok_core::json::dump(*vok_core::json::to_value(*item));
  }
  return out;
}

inline std::map<std::string, std::string> two_threads_kept_items(core::Inner& core) {
  std::map<std::string, std::string> out;
  for (const auto& item : core.work().items())
    out[item.id] = vok_core::json::dump(*vok_core::json::to_value(item));
  return out;
}

// A second core of the same project over the same store of `c`, as the next start loads it.
template <class Fixture>
core::Handle two_threads_reload(Fixture& c, TestDriver& driver) {
  auto made = core::Inner::make(
      core::CoreSettings{.engine = c.folder.engine, .project = "p", .driver = driver.driver()});
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return nullptr;
  const auto loaded = core::Loading{**made}.load(false);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return *made;
}

// The sequence numbers of the feed's events never go down: the feed follows the log.
inline void expect_two_threads_feed_in_log_order(const std::vector<event::OrchEvent>& events) {
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_LT(events[i - 1].seq, events[i].seq) << "event " << i;
}

}  // namespace vok_orchestrate::testing
