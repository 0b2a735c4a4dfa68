// The admission of image inspections, on a clock and a sleep of the test's own: a waiter
// sleeps until the test wakes it or lets its time run out, so every interleaving below is the
// one the test makes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "admission_waits.hpp"
#include "vok_design_images/admission.hpp"

namespace {

using namespace std::chrono_literals;
using vok_design_images::AdmissionWaits;
using vok_design_images::ImageAdmission;
using vok_design_images::InspectionPermit;
using Duration = std::chrono::steady_clock::duration;

// A clock the test moves, and waits that end only when the test ends them.
class Gated final : public AdmissionWaits {
 public:
  std::chrono::steady_clock::time_point now() override {
    const std::lock_guard held(mutex_);
    return std::chrono::steady_clock::time_point{} + elapsed_;
  }
  bool wait(std::unique_lock<std::mutex>& admission, std::condition_variable&,
            Duration left) override {
    std::unique_lock held(mutex_);
    lefts_.push_back(left);
    changed_.notify_all();
    admission.unlock();
    changed_.wait(held, [&] { return !ends_.empty(); });
    const bool woken = ends_.front();
    ends_.erase(ends_.begin());
    held.unlock();
    admission.lock();
    return woken;
  }

  // Waits until `n` waits began, and answers the time each was given.
  std::vector<Duration> began(std::size_t n) {
    std::unique_lock held(mutex_);
    changed_.wait(held, [&] { return lefts_.size() >= n; });
    return lefts_;
  }
  // Ends the wait begun last: woken, or its time ran out.
  void end(bool woken) {
    const std::lock_guard held(mutex_);
    ends_.push_back(woken);
    changed_.notify_all();
  }
  void pass(Duration d) {
    const std::lock_guard held(mutex_);
    elapsed_ += d;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Duration elapsed_{};
  std::vector<Duration> lefts_;
  std::vector<bool> ends_;
};

std::string verdict(const vok_design::Result<InspectionPermit>& r) {
  return r ? "admitted" : r.error().message();
}

// A slot freed while a caller waits goes to whoever asks first: a newcomer takes it at once,
// and the woken waiter, finding both slots taken, waits again for the time it has left, then
// is busy.
TEST(ImageAdmission, ANewcomerTakesAFreedSlotWhileOthersWait) {
  const auto gated = std::make_shared<Gated>();
  ImageAdmission admission(gated);
  auto first = admission.acquire();
  auto second = admission.acquire();
  ASSERT_TRUE(first && second);
  std::optional<vok_design::Result<InspectionPermit>> waited;
  std::thread waiter([&] { waited.emplace(admission.acquire()); });
  EXPECT_EQ(gated->began(1), std::vector<Duration>{Duration(5s)});
  first->release();
  EXPECT_EQ(admission.active(), 1u);
  auto newcomer = admission.acquire();
  EXPECT_EQ(verdict(newcomer), "admitted");
  EXPECT_EQ(admission.active(), 2u);
  gated->pass(2s);
  gated->end(true);
  EXPECT_EQ(gated->began(2), (std::vector<Duration>{Duration(5s), Duration(3s)}));
  gated->end(false);
  waiter.join();
  EXPECT_EQ(verdict(*waited), "Image inspection is busy");
  EXPECT_EQ(admission.active(), 2u);
}

// A waiter woken with a slot free takes it; one whose time ran out takes a slot freed at that
// moment; one that finds its time spent is busy without sleeping again.
TEST(ImageAdmission, AWaiterTakesASlotFreeWhenItWakes) {
  struct Case {
    const char* what;
    bool woken;
    bool freed;
    Duration passed;
    const char* expected;
    std::size_t waits;
  };
  for (const Case& c :
       {Case{"woken, a slot free", true, true, 1s, "admitted", 1},
        Case{"time out, a slot free", false, true, 5s, "admitted", 1},
        Case{"time out, none free", false, false, 5s, "Image inspection is busy", 1},
        Case{"woken, none free, time spent", true, false, 5s, "Image inspection is busy", 1}}) {
    const auto gated = std::make_shared<Gated>();
    ImageAdmission admission(gated);
    auto first = admission.acquire();
    auto second = admission.acquire();
    ASSERT_TRUE(first && second) << c.what;
    std::optional<vok_design::Result<InspectionPermit>> waited;
    std::thread waiter([&] { waited.emplace(admission.acquire()); });
    gated->began(1);
    if (c.freed) first->release();
    gated->pass(c.passed);
    gated->end(c.woken);
    waiter.join();
    EXPECT_EQ(verdict(*waited), c.expected) << c.what;
    EXPECT_EQ(gated->began(0).size(), c.waits) << c.what;
    EXPECT_EQ(admission.active(), 2u) << c.what;
  }
}

// Permits go back when dropped or moved over, never twice.
TEST(ImageAdmission, PermitsGoBackOnce) {
  ImageAdmission admission;
  {
    auto a = admission.acquire();
    ASSERT_TRUE(a);
    InspectionPermit moved = std::move(*a);
    EXPECT_EQ(admission.active(), 1u);
    auto b = admission.acquire();
    ASSERT_TRUE(b);
    moved = std::move(*b);
    EXPECT_EQ(admission.active(), 1u);
    moved.release();
    moved.release();
    EXPECT_EQ(admission.active(), 0u);
  }
  EXPECT_EQ(admission.active(), 0u);
}

}  // namespace
