// The run table's commit order: its sections one at a time, and a change nobody waits for
// taken only once the sections waiting for the order had it.
#include "vok_orchestrate/core/run_table.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vok_orchestrate::core {
namespace {

// What ran, in the order it ran.
class Ran {
 public:
  void note(std::string what) {
    const std::lock_guard lock(mutex_);
    order_.push_back(std::move(what));
  }
  std::vector<std::string> order() {
    const std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
};

// Waits until `n` sections wait for the order.
void until_waiting(RunTable& table, std::size_t n) {
  while (table.waiting() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

TEST(RunTable, SectionsAnswerWhatTheirChangeAnswers) {
  RunTable table;
  EXPECT_EQ(table.in_order([] { return 7; }), 7);
  EXPECT_EQ(table.after_waiting([] { return std::string("settled"); }), "settled");
  EXPECT_EQ(table.waiting(), 0U);
}

// A settlement that asks for the order while admissions wait for it goes after all of them,
// whichever thread the release wakes first; sections never overlap.
TEST(RunTable, ADeferredChangeGoesAfterTheSectionsWaitingBeforeIt) {
  RunTable table;
  Ran ran;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  const auto section = [&](std::string what) {
    return [&, what = std::move(what)] {
      if (++inside > 1) overlapped = true;
      ran.note(what);
      --inside;
    };
  };
  std::thread holder([&] {
    table.in_order([&] {
      holding.set_value();
      released.wait();
      ran.note("holder");
    });
  });
  holding.get_future().wait();
  std::vector<std::thread> admissions;
  for (int i = 0; i < 3; ++i)
    admissions.emplace_back([&, i] { table.in_order(section("admission " + std::to_string(i))); });
  until_waiting(table, 3);
  std::thread settlement([&] { table.after_waiting(section("settlement")); });
  release.set_value();
  holder.join();
  for (std::thread& t : admissions) t.join();
  settlement.join();

  const std::vector<std::string> order = ran.order();
  ASSERT_EQ(order.size(), 5U);
  EXPECT_EQ(order.front(), "holder");
  EXPECT_EQ(order.back(), "settlement");
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(table.waiting(), 0U);
}

// A deferred change holds the order like any section: what asks for it meanwhile waits.
TEST(RunTable, ADeferredChangeHoldsTheOrderItTook) {
  RunTable table;
  Ran ran;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread settlement([&] {
    table.after_waiting([&] {
      holding.set_value();
      released.wait();
      ran.note("settlement");
    });
  });
  holding.get_future().wait();
  std::thread admission([&] { table.in_order([&] { ran.note("admission"); }); });
  until_waiting(table, 1);
  release.set_value();
  settlement.join();
  admission.join();
  EXPECT_EQ(ran.order(), (std::vector<std::string>{"settlement", "admission"}));
}

}  // namespace
}  // namespace vok_orchestrate::core
