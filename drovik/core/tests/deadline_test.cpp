// Deadlines under the manual clock: budgets, caps by the inherited deadline, extensions and
// the standard timeout error.
#include <gtest/gtest.h>

#include "drovik_core/wait/deadline.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/value.hpp"

namespace deadline_test {

using namespace drovik_core;
using namespace std::chrono_literals;
namespace json = vok_core::json;

TEST(Deadline, BudgetsAreCheckedAgainstTheMaximum) {
  EXPECT_TRUE(wait_timeout_duration(86'400'000));
  const auto over = wait_timeout_duration(86'400'001);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(over.error().message(), "Timeout exceeds the 86400000ms maximum");
  EXPECT_EQ(*over.error().suggestion(), "Choose a timeout between 0 and 86400000 milliseconds");
  EXPECT_EQ(*over.error().details(),
            (json::Value{{"timeout_ms", 86'400'001}, {"max_timeout_ms", 86'400'000}}));
  EXPECT_EQ(over.error().delivery(), DeliveryDisposition::unknown);
}

TEST(Deadline, ZeroBudgetIsExpiredAtOnce) {
  drovik_fake::ManualClock clock;
  const Deadline d = *Deadline::detached_after(0);
  EXPECT_TRUE(d.is_expired());
  const auto e = d.ensure_remaining();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Operation exceeded its deadline");
  EXPECT_EQ(*e.error().details(),
            (json::Value{{"kind", "deadline"}, {"timeout_ms", 0}, {"elapsed_ms", 0}}));
  EXPECT_EQ(e.error().retry(), RetryDisposition::unknown);
}

TEST(Deadline, InheritedDeadlineCapsAfterButKeepsTheBudget) {
  drovik_fake::ManualClock clock;
  const Deadline outer = *Deadline::detached_after(2000);
  InheritedDeadline scope(outer);
  const Deadline inner = *Deadline::after(60'000);
  EXPECT_EQ(inner.expires(), outer.expires());
  EXPECT_TRUE(inner.is_capped());
  clock.advance(2500ms);
  EXPECT_EQ((*inner.timeout_error().details())["timeout_ms"], 60'000);
  EXPECT_EQ((*inner.timeout_error().details())["elapsed_ms"], 2500);
  // detached_after ignores it.
  EXPECT_FALSE(Deadline::detached_after(60'000)->is_capped());
}

TEST(Deadline, InheritedDeadlineIsRestoredAndPerThread) {
  drovik_fake::ManualClock clock;
  EXPECT_FALSE(inherited_deadline());
  {
    InheritedDeadline scope(*Deadline::detached_after(100));
    EXPECT_TRUE(inherited_deadline());
    bool seen_elsewhere = true;
    std::thread([&] { seen_elsewhere = inherited_deadline().has_value(); }).join();
    EXPECT_FALSE(seen_elsewhere);
  }
  EXPECT_FALSE(inherited_deadline());
}

TEST(Deadline, ExtensionsNeverPassTheInheritedDeadline) {
  drovik_fake::ManualClock clock;
  const Deadline outer = *Deadline::detached_after(1000);
  const Deadline d = *Deadline::detached_after(500);
  {
    InheritedDeadline scope(outer);
    const Deadline longer = d.extended_by(2s);
    EXPECT_EQ(longer.expires(), outer.expires());
    EXPECT_TRUE(longer.is_capped());
  }
  const Deadline far = d.extended_by(std::chrono::nanoseconds(INT64_MAX));
  EXPECT_EQ(far.expires(), d.expires());  // overflow leaves it unchanged
  EXPECT_EQ(d.extended_by(300ms).expires(), d.expires() + 300ms);
}

TEST(Deadline, RemainingAndSlices) {
  drovik_fake::ManualClock clock;
  const Deadline d = *Deadline::detached_after(10);
  clock.advance(std::chrono::microseconds(8800));  // 1.2 ms left
  EXPECT_EQ(d.remaining_ms(), 2u);
  clock.advance(std::chrono::microseconds(1200));
  EXPECT_EQ(d.remaining_ms(), 0u);
  EXPECT_FALSE(d.remaining_slice(250ms));

  const Deadline e = *Deadline::detached_after(100);
  EXPECT_EQ(*e.remaining_slice(250ms), 100ms);
  EXPECT_EQ(*e.remaining_slice(30ms), 30ms);
}

TEST(Deadline, CapsAndMinimumsMoveOnlyEarlier) {
  drovik_fake::ManualClock clock;
  const Deadline d = *Deadline::detached_after(1000);
  const Deadline loose = d.capped(5s);
  EXPECT_EQ(loose.expires(), d.expires());
  EXPECT_FALSE(loose.is_capped());
  const Deadline tight = d.capped(100ms);
  EXPECT_EQ(tight.expires(), clock.now() + 100ms);
  EXPECT_TRUE(tight.is_capped());
  EXPECT_EQ(tight.timeout_ms(), 1000u);
  // A tie is not a cap.
  EXPECT_FALSE(d.min_expiry(d).is_capped());
  EXPECT_TRUE(d.min_expiry(tight).is_capped());
}

TEST(Deadline, AbsoluteIsNowPlusRemaining) {
  drovik_fake::ManualClock clock;
  const Deadline d = *Deadline::detached_after(300);
  EXPECT_EQ(*d.absolute(), d.expires());
  clock.advance(400ms);
  EXPECT_FALSE(d.absolute());
}

}  // namespace deadline_test
