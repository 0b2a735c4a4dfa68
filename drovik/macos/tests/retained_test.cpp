// Retained elements: one store per thread, tokens per session, capacity and pruning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "drovik_macos/atspi/retained.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/resolve.hpp"

namespace retained_test {

using namespace drovik_macos::atspi;
using drovik_core::ErrorCode;
using drovik_core::IdentityVerdict;

// Exchanges object references for string tokens and checks when those tokens still hold.
// RetainedRefSession::start() gives the thread a store, retained::capture() hands out tokens from
// it, validate() and candidate_match() accept them while their object is kept, and retain() drops
// every object whose token is not listed. The limits are tested on a RetainedStore built directly,
// and the last test checks saved entries ahead of strict resolution. This helper makes distinct
// objects that differ only in the number ending their path.
ObjectRef obj(int n) {
  return {":1.5", "/org/a11y/atspi/accessible/" + std::to_string(n)};
}

TEST(Retained, WithoutASessionNothingIsCapturedAndTokensFail) {
  auto t = retained::capture(obj(1));
  ASSERT_TRUE(t);
  // Without a session, capture succeeds but holds no token, and an absent token validates. Only a
  // token that is present can be stale.
  EXPECT_FALSE(t->has_value());
  EXPECT_TRUE(retained::validate(std::nullopt));
  auto v = retained::validate(std::string("1:x:2"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(v.error().message(), "The native object owner is no longer available");
}

TEST(Retained, TokensNameTheProcessTheSessionAndTheCapture) {
  auto session = RetainedRefSession::start();
  ASSERT_TRUE(session);
  auto a = retained::capture(obj(1));
  ASSERT_TRUE(a && a->has_value());
  auto me = *drovik_macos::process::capture(::getpid());
  // The process token has colons of its own, so the capture number is taken from behind the last
  // colon rather than by counting fields.
  const std::string prefix =
      std::to_string(::getpid()) + ":" + drovik_macos::process::token(*me) + ":";
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(a->value().rfind(prefix, 0), 0u) << a->value();
  EXPECT_EQ(a->value().substr(a->value().rfind(':')), ":1");
  // The same object keeps its token; the count does not move.
  auto again = retained::capture(obj(1));
  EXPECT_EQ(**again, **a);
  EXPECT_EQ(session->capture_count(), 1u);
  auto b = retained::capture(obj(2));
  EXPECT_NE(**b, **a);
  EXPECT_EQ(session->capture_count(), 2u);
  EXPECT_TRUE(retained::validate(**a));
  // Evidence gets the token of a retained object only.
  auto ev = retained::evidence({}, obj(2));
  EXPECT_EQ(ev.retained_object, **b);
  // Object 3 was never captured, and asking for evidence does not capture it.
  EXPECT_FALSE(retained::evidence({}, obj(3)).retained_object);
}

TEST(Retained, ASecondSessionOnOneThreadIsRefusedAndANewOneInvalidatesOldTokens) {
  std::string old_token;
  {
    // The session lives as long as this block; its end frees the thread for the next start. The
    // refused second start leaves the first session working, as the capture after it shows.
    auto first = RetainedRefSession::start();
    ASSERT_TRUE(first);
    auto second = RetainedRefSession::start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "This thread already owns retained refs");
    old_token = **retained::capture(obj(1));
  }
  auto next = RetainedRefSession::start();
  ASSERT_TRUE(next);
  auto fresh = **retained::capture(obj(1));
  // Object, process and capture number are the same in both sessions, so the session's own part
  // must make the tokens differ.
  EXPECT_NE(fresh, old_token);
  EXPECT_FALSE(retained::validate(old_token));
  EXPECT_TRUE(retained::validate(fresh));
}

TEST(Retained, TokensDoNotCrossThreads) {
  auto session = RetainedRefSession::start();
  ASSERT_TRUE(session);
  const std::string token = **retained::capture(obj(7));
  bool valid_elsewhere = true;
  // The other thread has no session of its own. join() finishes before the result is read, so the
  // shared flag needs no lock.
  std::thread([&] { valid_elsewhere = static_cast<bool>(retained::validate(token)); }).join();
  EXPECT_FALSE(valid_elsewhere);
}

TEST(Retained, PruningForgetsObjectsButNotTheCount) {
  auto session = RetainedRefSession::start();
  ASSERT_TRUE(session);
  const std::string keep = **retained::capture(obj(1));
  (void)retained::capture(obj(2));
  session->retain({keep});
  EXPECT_TRUE(retained::validate(keep));
  // size() counts the objects still held, while capture_count() counts the tokens handed out and
  // does not go down.
  EXPECT_EQ(retained::current()->size(), 1u);
  EXPECT_EQ(session->capture_count(), 2u);
  session->retain({});
  EXPECT_EQ(retained::current()->size(), 0u);
  EXPECT_FALSE(retained::current()->lookup(obj(1)));
  auto next = **retained::capture(obj(3));
  // Numbering goes on at 3 although the store was emptied, so a new object cannot be given the
  // token of a forgotten one.
  EXPECT_EQ(next.substr(next.rfind(':')), ":3");
}

TEST(Retained, CapacityIsSixtyFiveThousandFiveHundredThirtySixLiveTokens) {
  RetainedStore store("p");
  // The loop fills the store with the numbers from 0 up, which makes obj(-1) a new object.
  for (std::size_t i = 0; i < RetainedStore::kCapacity; ++i)
    ASSERT_TRUE(store.capture(obj(static_cast<int>(i))));
  auto full = store.capture(obj(-1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ErrorCode::internal);
  EXPECT_EQ(full.error().message(), "Retained object capacity exhausted");
  EXPECT_EQ(*full.error().suggestion(),
            "End this session and take a fresh snapshot in a new session");
  // An object already retained still answers with its token.
  EXPECT_TRUE(store.capture(obj(5)));
  store.retain({});
  EXPECT_TRUE(store.capture(obj(-1)));
  // Neither the refused capture nor the repeated one for object 5 was counted: only the full load
  // and the one after pruning were.
  EXPECT_EQ(store.capture_count(), RetainedStore::kCapacity + 1);
}

TEST(Retained, TheCounterAndTheGenerationRunOut) {
  RetainedStore store("p");
  // At the largest 64-bit value the next number would wrap to 0 and repeat old tokens, so capture
  // fails instead.
  store.set_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  auto out = store.capture(obj(1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Retained token space exhausted");
  // The counter is still used up here, yet the error is about the null object: that check comes
  // first.
  auto null = store.capture(ObjectRef{});
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().code(), ErrorCode::stale_ref);
  EXPECT_EQ(null.error().message(), "Cannot retain a null native object");
  retained::set_next_generation_for_testing(std::numeric_limits<std::uint64_t>::max());
  auto session = RetainedRefSession::start();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Retained identity generation exhausted");
  // The generation outlives this test, so it is set back to a usable value; otherwise later tests
  // in the same run could not start a session.
  retained::set_next_generation_for_testing(1000);
}

TEST(Retained, CandidatesMatchOnlyTheObjectOfTheirToken) {
  auto session = RetainedRefSession::start();
  ASSERT_TRUE(session);
  drovik_core::RefEntry entry;
  entry.identity.role = "button";
  entry.identity.retained_object = **retained::capture(obj(1));
  EXPECT_EQ(*retained::candidate_match(obj(1), entry, {}, {}), IdentityVerdict::match);
  EXPECT_EQ(*retained::candidate_match(obj(2), entry, {}, {}), IdentityVerdict::mismatch);
  // A token that no longer holds gives an error, not a mismatch: the question cannot be answered
  // for any candidate.
  entry.identity.retained_object = "gone:token";
  EXPECT_FALSE(retained::candidate_match(obj(1), entry, {}, {}));
}

}  // namespace retained_test

namespace retained_test {

// The owner and process checks come before any search, and each refusal says nothing was
// sent to the application.
TEST(StrictResolution, TheOwnerAndProcessRefusalsAreNotDelivered) {
  const auto me = *drovik_macos::process::token_for_pid(::getpid());
  struct Case {
    std::optional<std::string> retained;
    std::optional<std::string> instance;
    const char* message;
  };
  // The first row has a valid process instance, so only its retained token can fail, as this
  // thread has no session. The last row is well formed and names the current boot, but its start
  // tick 1 is not when the test process started.
  const Case cases[] = {
      {"1:x:2", me, "The native object owner is no longer available"},
      {std::nullopt, std::nullopt, "Saved target has no process instance identity"},
      {std::nullopt, std::string("linux-proc-v1:x"),
       "Saved target carries a malformed process instance identity"},
      {std::nullopt, "linux-proc-v1:" + *drovik_macos::process::boot_id() + ":1",
       "Saved target belongs to a process instance that is no longer running"},
  };
  for (const auto& c : cases) {
    drovik_core::RefEntry entry;
    entry.pid = static_cast<drovik_core::ProcessId>(::getpid());
    entry.identity.retained_object = c.retained;
    entry.process_instance = c.instance;
    auto checked = drovik_macos::resolve::verify_process_instance(entry);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().code(), ErrorCode::stale_ref);
    EXPECT_EQ(checked.error().message(), c.message);
    EXPECT_EQ(checked.error().delivery(), drovik_core::DeliveryDisposition::not_delivered)
        << c.message;
  }
  // With no retained token, a matching process instance is enough to pass.
  drovik_core::RefEntry live;
  live.pid = static_cast<drovik_core::ProcessId>(::getpid());
  live.process_instance = me;
  EXPECT_TRUE(drovik_macos::resolve::verify_process_instance(live));
}

}  // namespace retained_test
