// Capacity defaults from the environment, the account limiter (permits, start gap,
// cool-down, snapshot) on a clock the test moves, and the Limited provider.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_model/capacity/limited.hpp"
#include "vok_model/capacity/limiter.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_model::capacity {
namespace {

using namespace std::chrono_literals;
using vok_os::sync::WaitError;
using vok_test::EnvGuard;

// Time moves only when the test moves it, or when a limiter sleeps (to the end of the sleep,
// which is recorded).
class TestClock final : public LimiterClock {
 public:
  Deadline now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The sleep is noted before the clock moves, because its length is the deadline minus the old
  // time. A deadline in the past is recorded too but does not turn time back. The result says
  // whether the token was cancelled, after time has moved.
  bool sleep_until(const CancelToken& cancel, Deadline deadline) const override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(deadline - now_);
    if (deadline > now_) now_ = deadline;
    return cancel.cancelled();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable Deadline now_ = Deadline{} + 1000h;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

std::string text_of(const CapacitySnapshot& s) {
  return VOK_MUST(vok_core::json::to_text(s));
}

// The part before the first "~" names the provider and is upper-cased to form the variable name,
// so "my-ai~x~y" reads VOK_MY-AI_CONCURRENCY.
TEST(Capacity, ForProviderReadsTheProviderVariable) {
  struct Case {
    std::string_view key;
    const char* var;
    std::optional<std::string> value;
    std::size_t expected;
  };
  // Zero is raised to 1, and text that is no plain number falls back to the default of 2 or 4.
  // Spaces are not trimmed here, so " 3" gives 2. The default goes by the exact name: "Claude"
  // gets 4 instead of 2, though it reads the same variable as "claude".
  const Case cases[] = {
      {"claude", "VOK_CLAUDE_CONCURRENCY", std::nullopt, 2},
      {"codex~work", "VOK_CODEX_CONCURRENCY", std::nullopt, 2},
      {"claude~team", "VOK_CLAUDE_CONCURRENCY", "0", 1},
      {"claude~team", "VOK_CLAUDE_CONCURRENCY", "+3", 3},
      {"claude", "VOK_CLAUDE_CONCURRENCY", "-1", 2},
      {"claude", "VOK_CLAUDE_CONCURRENCY", " 3", 2},
      {"claude", "VOK_CLAUDE_CONCURRENCY", "3 ", 2},
      {"claude", "VOK_CLAUDE_CONCURRENCY", "", 2},
      {"claude", "VOK_CLAUDE_CONCURRENCY", "many", 2},
      {"claude", "VOK_CLAUDE_CONCURRENCY", "99999999999999999999", 2},
      {"Claude", "VOK_CLAUDE_CONCURRENCY", std::nullopt, 4},
      {"Claude", "VOK_CLAUDE_CONCURRENCY", "6", 6},
      {"ollama", "VOK_OLLAMA_CONCURRENCY", std::nullopt, 4},
      {"my-ai~x~y", "VOK_MY-AI_CONCURRENCY", "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.value_or("<unset>"));
    EnvGuard env;
    // A value already set in the environment of the test process would otherwise decide the rows
    // that expect the default.
    env.unset(c.var);
    if (c.value) env.set(c.var, *c.value);
    const Capacity cap = Capacity::for_provider(c.key);
    EXPECT_EQ(cap.max_concurrent, c.expected);
    EXPECT_EQ(cap.min_gap_ms, 0u);
    EXPECT_EQ(cap.max_sessions, 8u);
  }
}

// An unset result means no cool-down. Overload gives a fixed 5 s; status 429 takes the vendor's
// hint, or 10 s without one. A hint alone is not enough: 503 with 30 s gives none.
TEST(CoolDownRule, ByError) {
  using E = ProviderError;
  const auto status = [](std::uint16_t code, std::optional<std::chrono::nanoseconds> after) {
    return E(E::Status{"claude", code, "slow down",
                       after ? std::optional(after->count()) : std::nullopt});
  };
  EXPECT_EQ(cool_down_for(E(E::Overloaded{"claude", "busy"})), 5s);
  EXPECT_EQ(cool_down_for(status(429, std::nullopt)), 10s);
  EXPECT_EQ(cool_down_for(status(429, 30s)), 30s);
  // A vendor's hint is capped: an absurd one cannot stop the account for days.
  EXPECT_EQ(cool_down_for(status(429, std::chrono::hours(24 * 365))), 10min);
  // A negative hint is raised to zero, which is still a value and differs from the unset results
  // below.
  EXPECT_EQ(cool_down_for(status(429, -5s)), 0s);
  EXPECT_FALSE(cool_down_for(status(503, 30s)));
  EXPECT_FALSE(cool_down_for(E::api("claude", "bad")));
  EXPECT_FALSE(cool_down_for(E::cancelled()));
}

TEST(Limiter, ZeroConcurrencyIsOnePermitAndSnapshotsHaveSixKeys) {
  const auto clock = std::make_shared<TestClock>();
  // With zero permits acquire could never succeed, so the limiter works with 1 while capacity()
  // still reports the 0 it was given.
  const auto limiter = Limiter::create("acct-without-usage", Capacity{0, 0, 8}, clock);
  EXPECT_EQ(limiter->capacity().max_concurrent, 0u);  // kept unchanged
  // The text has no "usage" key, since nothing was recorded for this account. Usage is looked up
  // by account name, so this name must stay one that no other test records.
  EXPECT_EQ(text_of(limiter->snapshot()),
            R"({"account":"acct-without-usage","max_concurrent":1,"in_flight":0,"waiting":0,)"
            R"("started":0,"cooling_ms":0})");
  auto p = limiter->acquire(CancelToken::never());
  ASSERT_TRUE(p);
  EXPECT_EQ(text_of(limiter->snapshot()),
            R"({"account":"acct-without-usage","max_concurrent":1,"in_flight":1,"waiting":0,)"
            R"("started":1,"cooling_ms":0})");
}

TEST(Limiter, SnapshotCarriesRecordedUsage) {
  // Recorded under the account name before the limiter exists; the snapshot finds it by that name.
  // The window's unset first field is left out of the text.
  usage::record({"claude~team", "max", {{std::nullopt, 300, 25, 1700000000}}, false, 42});
  const auto limiter = Limiter::create("claude~team", Capacity{2, 0, 8});
  EXPECT_EQ(text_of(limiter->snapshot()),
            R"({"account":"claude~team","max_concurrent":2,"in_flight":0,"waiting":0,)"
            R"("started":0,"cooling_ms":0,"usage":{"account":"claude~team","plan":"max",)"
            R"("windows":[{"minutes":300,"used_percent":25,"resets_at":1700000000}],)"
            R"("limited":false,"reported_ms":42}})");
}

TEST(Limiter, CoolDownDelaysNewStartsOnly) {
  const auto clock = std::make_shared<TestClock>();
  const auto limiter = Limiter::create("claude", Capacity{4, 0, 8}, clock);
  auto running = limiter->acquire(CancelToken::never());
  ASSERT_TRUE(running);

  limiter->cool_down(10s);
  limiter->cool_down(5s);  // a shorter one never cuts a longer one short
  EXPECT_EQ(limiter->snapshot().cooling_ms, 10000u);
  // 10000 - 2500.4 leaves 7499.6 ms, which the snapshot cuts to 7499; the sleep checked below is
  // the exact remainder.
  clock->advance(2500ms + 400us);
  EXPECT_EQ(limiter->snapshot().cooling_ms, 7499u);  // whole milliseconds, rounded down

  // Permits are free, yet the next start waits out the cool-down; the running one goes on.
  auto next = limiter->acquire(CancelToken::never());
  ASSERT_TRUE(next);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{7500ms - 400us}));
  const auto s = limiter->snapshot();
  EXPECT_EQ(s.cooling_ms, 0u);
  EXPECT_EQ(s.in_flight, 2u);
  EXPECT_EQ(s.started, 2u);

  // A passed cool-down delays nothing.
  auto third = limiter->acquire(CancelToken::never());
  ASSERT_TRUE(third);
  // TestClock records zero-length sleeps as well, so the unchanged count shows that no sleep was
  // asked for.
  EXPECT_EQ(clock->sleeps().size(), 1u);
}

TEST(Limiter, KeepsTheMinimumGapBetweenStarts) {
  const auto clock = std::make_shared<TestClock>();
  const auto limiter = Limiter::create("ollama", Capacity{8, 250, 8}, clock);
  // Eight permits cover the four held here, so the sleeps come from the gap alone.
  std::vector<Limiter::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(VOK_MUST(limiter->acquire(CancelToken::never())));
  clock->advance(100ms);
  held.push_back(VOK_MUST(limiter->acquire(CancelToken::never())));
  // The first start is free. The next two wait 250 ms each, because the clock stands still between
  // them; before the fourth 100 ms pass, so 150 remain.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{250ms, 250ms, 150ms}));

  // A gap too long for the clock waits until cancelled instead of wrapping into the past.
  const auto endless = Limiter::create("x", Capacity{1, ~std::uint64_t{0}, 8}, clock);
  (void)VOK_MUST(endless->acquire(CancelToken::never()));
  CancelToken cancel;
  // The permit of the first start was dropped at once, so what is left to wait for is the gap. The
  // token is cancelled beforehand because this thread is the one that will wait.
  cancel.cancel();
  EXPECT_EQ(endless->acquire(cancel).error(), WaitError::cancelled);
  // ~0 milliseconds does not fit a 64-bit count of nanoseconds; a wrapped deadline would show up
  // here as a short or negative sleep.
  EXPECT_GT(clock->sleeps().back(), std::chrono::hours(24 * 365 * 100));
}

TEST(Limiter, WaitersQueueForPermitsAndGiveUpCleanly) {
  const auto limiter = Limiter::create("claude", Capacity{1, 0, 8});
  auto held = VOK_MUST(limiter->acquire(CancelToken::never()));

  CancelToken give_up;
  std::optional<vok_core::Expected<Limiter::Permit, WaitError>> quitter;
  std::thread a([&] { quitter.emplace(limiter->acquire(give_up)); });
  while (limiter->snapshot().waiting < 1) std::this_thread::yield();
  // Cancelling comes after the snapshot showed a waiter, so this tests giving up inside the queue,
  // not a token cancelled before the call.
  give_up.cancel();
  // The join orders the thread's write to quitter before the reads below.
  a.join();
  ASSERT_TRUE(quitter && !*quitter);
  EXPECT_EQ(quitter->error(), WaitError::cancelled);
  EXPECT_EQ(limiter->snapshot().waiting, 0u);

  std::atomic<bool> got{false};
  // The permit lives in the lambda and goes back when it ends, so in_flight is 0 after the join.
  std::thread b([&] {
    auto p = limiter->acquire(CancelToken::never());
    got = p.has_value();
  });
  while (limiter->snapshot().waiting < 1) std::this_thread::yield();
  EXPECT_EQ(limiter->snapshot().in_flight, 1u);
  // Thread b gets its permit from this release, so it has to come before the join, or the test
  // would hang.
  held.release();
  b.join();
  EXPECT_TRUE(got);
  const auto s = limiter->snapshot();
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  // The held permit and thread b count as starts; the waiter that gave up does not.
  EXPECT_EQ(s.started, 2u);
}

// A provider whose answers the test sets, counting the calls that reached it.
class Inner final : public Provider {
 public:
  bool host_controls_tools() const override { return true; }
  // A null pointer inside a successful result means there is no provider for this conversation,
  // which is different from an error.
  Result<SharedProvider> for_conversation(std::string_view id) const override {
    if (id == "bound") return std::make_shared<const Inner>();
    return SharedProvider();
  }
  Result<Completion> complete(std::string_view, std::span<const Message>, std::span<const ToolDef>,
                              const CancelToken&) const override {
    ++calls;
    if (error) return std::unexpected(*error);
    return Completion{"hi", {}, {}};
  }
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view, std::size_t,
                                                        const CancelToken&) const override {
    ++calls;
    if (error) return std::unexpected(*error);
    return std::optional<std::vector<WebHit>>();
  }
  std::string describe() const override { return "inner model"; }
  std::string model_id() const override { return "inner:model"; }
  std::uint64_t connection_revision() const override { return 9; }

  mutable std::atomic<int> calls{0};
  std::optional<ProviderError> error;
};

TEST(Limited, PassesAnswersThroughAndCoolsDownAfterOverload) {
  const auto clock = std::make_shared<TestClock>();
  const auto limiter = Limiter::create("claude", Capacity{2, 0, 8}, clock);
  auto inner = std::make_shared<Inner>();
  const Limited limited(inner, limiter);
  EXPECT_EQ(limited.describe(), "inner model");
  EXPECT_EQ(limited.model_id(), "inner:model");
  EXPECT_EQ(limited.connection_revision(), 9u);
  EXPECT_TRUE(limited.host_controls_tools());

  const auto ok = limited.complete("sys", {}, {}, CancelToken::never());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "hi");
  EXPECT_EQ(limiter->snapshot().in_flight, 0u);  // the permit went back

  inner->error = ProviderError(ProviderError::Overloaded{"claude", "busy"});
  const auto failed = limited.complete("sys", {}, {}, CancelToken::never());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get<ProviderError::Overloaded>());
  // The 5 s come from the overload rule, while the error itself still reaches the caller.
  EXPECT_EQ(limiter->snapshot().cooling_ms, 5000u);

  // Web searches never cool the account down, whatever they answer.
  inner->error = ProviderError(
      ProviderError::Status{"claude", 429, "slow", std::chrono::nanoseconds(60s).count()});
  EXPECT_FALSE(limited.web_search("q", 3, CancelToken::never()));
  // Had the 60 s hint been applied, this would be 60000.
  EXPECT_EQ(limiter->snapshot().cooling_ms, 0u);  // the search waited out the 5 s first
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{5s}));
  // Failed calls count as starts too: two completions and one search.
  EXPECT_EQ(limiter->snapshot().started, 3u);
}

TEST(Limited, ImagesOfAProviderWithoutThemAnswerAtOnce) {
  const auto limiter = Limiter::create("claude", Capacity{1, 0, 8});
  const Limited limited(std::make_shared<Inner>(), limiter);
  // With the single permit held, generate_image would block if it asked for one, so returning at
  // all is part of the check.
  auto held = VOK_MUST(limiter->acquire(CancelToken::never()));  // every permit taken
  const auto image = limited.generate_image("a cat", CancelToken::never());
  ASSERT_TRUE(image);
  EXPECT_FALSE(*image);

  // A call that is cancelled while it waits for a permit answers "cancelled".
  CancelToken cancel;
  cancel.cancel();
  // The limiter's WaitError::cancelled arrives as the provider's own cancelled error.
  const auto r = limited.complete("sys", {}, {}, cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Limited, BoundProvidersShareTheLimiter) {
  const auto limiter = Limiter::create("claude", Capacity{1, 0, 8});
  const Limited limited(std::make_shared<Inner>(), limiter);
  // A null answer stays null instead of being wrapped in a Limited with nothing behind it.
  const auto none = limited.for_conversation("other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const auto bound = limited.for_conversation("bound");
  ASSERT_TRUE(bound && *bound);
  const auto* wrapped = dynamic_cast<const Limited*>(bound->get());
  ASSERT_NE(wrapped, nullptr);
  // Compares pointers: a bound provider draws on the same permits, so binding a conversation does
  // not add any to the account.
  EXPECT_EQ(wrapped->limiter(), limiter);
}

}  // namespace
}  // namespace vok_model::capacity
