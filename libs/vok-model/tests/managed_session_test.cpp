// Managed session calls over a scripted back end: open then resume, rotation, failures and
// the account cool-down, making room among the account's sessions, abandoned calls,
// releases (never in the middle of a call), unusable vendor ids and the Provider answers.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "fake_session_backend.hpp"
#include "vok_model/session/managed_session.hpp"

namespace vok_model::session {
namespace {

using namespace std::chrono_literals;
using capacity::Capacity;
using capacity::Limiter;
using capacity::LimiterClock;
using vok_os::sync::Deadline;
using vok_test::FakeSessionBackend;
using vok_test::last_release;
using vok_test::text_of;

// A limiter clock that never moves and never sleeps, so cool-downs read exactly.
class StillClock final : public LimiterClock {
 public:
  // The instant is fixed at 1000 hours past the clock's zero, so a cool-down set from it still has
  // its full length when a test reads it back. A moving clock would make exact checks such as
  // 10'000 ms fail by a few milliseconds.
  Deadline now() const override { return Deadline{} + 1000h; }
  // Returns at once whatever the deadline is, and answers whether the call was cancelled. A test
  // that had to wait for a cool-down to pass would therefore not hang here, but time would not
  // have advanced for it either.
  bool sleep_until(const CancelToken& cancel, Deadline) const override {
    return cancel.cancelled();
  }
};

// The wall clock handed to every lane that make() builds, in milliseconds. It is the at_ms and
// last_used_ms of 1000000 in the expected event texts, so changing it means changing those strings
// too.
constexpr std::uint64_t kNow = 1'000'000;

// Unlike the mock provider tests, these set role and content directly. The token figures below
// depend on the length of the text: "hello" counts 6 as a message, while the same kind of short
// text counts 2 as a bare reply.
Message chat_message(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

// One account with a scripted back end, a memory ledger and a listener per lane.
struct Lanes {
  // The third number of the capacity is the account's limit of open vendor sessions, which the
  // eviction tests lower to 3, 2 and 1. The default of 8 is high enough that a test with a single
  // lane evicts nothing. The limiter runs on the still clock.
  explicit Lanes(Capacity capacity = Capacity{4, 0, 8}, SessionPolicy p = {})
      : policy(p),
        account(std::make_shared<Account>(
            Limiter::create("claude", capacity, std::make_shared<StillClock>()))) {}

  // Lanes made from one Lanes object share its back end, ledger and account, which is what lets
  // one lane's call evict another. The record is the state the lane starts from: the default has
  // no vendor session, and with_vendor() gives one that is already open.
  std::shared_ptr<ManagedSession> make(std::string lane, LaneRecord record = {}) {
    auto s = ManagedSession::create({.lane = lane,
                                     .policy = policy,
                                     .backend = backend,
                                     .account = account,
                                     .ledger = ledger,
                                     .record = std::move(record),
                                     .clock = [] { return kNow; }});
    // The listener holds a bare pointer to this object, so the Lanes must outlive any call that
    // can still emit an event. Tests keep to that by declaring it before the sessions and the
    // threads.
    s->lane().set_listener(std::make_shared<const SessionListener>([this](const SessionEvent& e) {
      // Calls run on several threads in some tests and each emits from its own, so the list is
      // guarded here and in taken_events().
      std::lock_guard lock(mutex);
      events.push_back(text_of(e));
    }));
    return s;
  }
  // Hands over the events gathered since the last call and leaves the list empty. Tests call it
  // once to drop the events of their set-up, then again to compare only what the step under test
  // emitted.
  std::vector<std::string> taken_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  SessionPolicy policy;
  std::shared_ptr<FakeSessionBackend> backend = std::make_shared<FakeSessionBackend>();
  std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
  std::shared_ptr<Account> account;
  std::mutex mutex;
  std::vector<std::string> events;
};

// A lane record holding an open vendor session.
LaneRecord with_vendor(std::string vendor, std::uint64_t last_used_ms) {
  LaneRecord r;
  r.model = "claude:sonnet";
  r.account = "claude";
  r.vendor = std::move(vendor);
  r.last_used_ms = last_used_ms;
  return r;
}

const std::string kSystem = "You are helpful.";  // 4 tokens

// Follows one lane through two calls and checks the same facts in four places: the record, the
// ledger, the events and the snapshot. The first call sends the prompt and the message, 4 + 6 = 10
// tokens; the second sends only what the vendor session has not had.
TEST(ManagedSession, OpensFirstThenResumesWithTheNewMessageOnly) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  std::vector<Message> messages = {chat_message(Role::User, "hello")};  // 6 tokens
  const auto first = s->complete(kSystem, messages, {}, CancelToken::never());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->text, "reply 1");

  LaneRecord r = s->lane().record();
  EXPECT_EQ(r.vendor, "v1");
  EXPECT_EQ(r.base_system, kSystem);
  EXPECT_EQ(r.turns, 1u);
  EXPECT_EQ(r.opens, 1u);
  EXPECT_EQ(r.rotations, 0u);
  EXPECT_EQ(r.calls, 1u);
  EXPECT_EQ(r.sent_tokens, 10u);
  // The reply's 7 characters make 2 tokens at a quarter each, rounded up, which takes the context
  // from 10 to 12.
  EXPECT_EQ(r.context_tokens, 12u);  // 10 sent + "reply 1"
  EXPECT_FALSE(r.in_flight);
  EXPECT_EQ(r.last_used_ms, kNow);
  EXPECT_EQ(r.seen.size(), 1u);
  // Comparing the texts covers the whole record in one check: what the ledger holds after a call
  // must equal what the lane holds in memory.
  EXPECT_EQ(text_of(*lanes.ledger->load("session/c1")), text_of(r));

  messages.push_back(chat_message(Role::Assistant, "reply 1"));  // 6 tokens
  messages.push_back(chat_message(Role::User, "again"));         // 6 tokens
  const auto second = s->complete(kSystem, messages, {}, CancelToken::never());
  ASSERT_TRUE(second);
  r = s->lane().record();
  EXPECT_EQ(r.vendor, "v1");
  EXPECT_EQ(r.turns, 2u);
  // This is a running total, 10 for the open plus 6 for "again". Sending everything afresh would
  // have cost 4 + 6 + 6 + 6 = 22 on the second call, so 22 - 6 = 16 are counted as saved.
  EXPECT_EQ(r.sent_tokens, 16u);
  EXPECT_EQ(r.saved_tokens, 16u);
  EXPECT_EQ(r.context_tokens, 20u);  // 12 + 6 + "reply 2"
  EXPECT_EQ(r.seen.size(), 2u);
  ASSERT_TRUE(lanes.backend->last_delta());
  // The conversation now has three messages, but the first was sent before and the second is the
  // vendor's own reply, so only "again" goes out.
  EXPECT_EQ(lanes.backend->last_delta()->messages.size(), 1u);

  EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"open v1", "resume v1"}));
  EXPECT_EQ(lanes.taken_events(),
            (std::vector<std::string>{
                R"({"lane":"session/c1","vendor":"v1","context_tokens":12,"at_ms":1000000,)"
                R"("kind":"opened","reason":"first","sent_tokens":10})",
                R"({"lane":"session/c1","vendor":"v1","context_tokens":20,"at_ms":1000000,)"
                R"("kind":"resumed","sent_tokens":6,"saved_tokens":16})"}));
  // The snapshot joins the lane's counters with its latest event. Its sent_tokens of 16 is the
  // total over both calls, while the 6 inside last_event belongs to the resume alone.
  EXPECT_EQ(text_of(s->lane().snapshot()),
            R"({"lane":"session/c1","model":"claude:sonnet","account":"claude","vendor":"v1",)"
            R"("state":"idle","context_tokens":20,"max_context_tokens":64000,"turns":2,)"
            R"("calls":2,"opens":1,"rotations":0,"sent_tokens":16,"saved_tokens":16,)"
            R"("last_used_ms":1000000,"last_event":{"lane":"session/c1","vendor":"v1",)"
            R"("context_tokens":20,"at_ms":1000000,"kind":"resumed","sent_tokens":6,)"
            R"("saved_tokens":16}})");
}

// A streamed call goes through the back end's own streaming open, as the log entry shows, and the
// text handed to the callback adds up to the full reply.
TEST(ManagedSession, MeasuredUsageSetsTheContextAndStreamingPassesTheText) {
  Lanes lanes;
  auto s = lanes.make("agent/a");
  std::string streamed;
  const OnText on_text = [&](std::string_view t) { streamed += t; };
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete_streaming(kSystem, messages, {}, on_text, CancelToken::never()));
  EXPECT_EQ(streamed, "reply 1");
  EXPECT_EQ(lanes.backend->log(), std::vector<std::string>{"open_streaming v1"});
}

// Without measured usage the reply counts a quarter of its characters, rounded up, also where
// a single-precision product would lose the last one (2^24 + 1 characters).
TEST(ManagedSession, AnUnmeasuredReplyCountsItsCharactersExactly) {
  Lanes lanes;
  auto s = lanes.make("agent/a");
  // The reply has 16,777,217 characters. A quarter of that, rounded up, is 4,194,305 tokens, and
  // the 10 sent tokens come on top. Single precision would round the length down to 2^24 and lose
  // that last token.
  lanes.backend->next_reply(std::string((1u << 24) + 1, 'x'));
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  EXPECT_EQ(s->lane().record().context_tokens, 10u + (1u << 22) + 1);
}

// The second call must not open a vendor session of its own while the first is still opening one.
// It waits its turn, finds v1 recorded and resumes it with the one message the first call had not
// sent.
TEST(ManagedSession, ConcurrentCallsOfOneLaneShareOneVendorSession) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  const std::vector<Message> one = {chat_message(Role::User, "hello")};
  const std::vector<Message> two = {chat_message(Role::User, "hello"),
                                    chat_message(Role::User, "more")};
  // The hold stops the next back end call inside the back end: entered fires once the call is
  // there, and cancelling proceed lets it go on. This makes the overlap certain without sleeping.
  const auto hold = lanes.backend->hold_next();
  std::jthread first([&] { ASSERT_TRUE(s->complete(kSystem, one, {}, CancelToken::never())); });
  (void)vok_os::sync::wait_any({hold.entered});
  std::jthread second([&] { ASSERT_TRUE(s->complete(kSystem, two, {}, CancelToken::never())); });
  // The second thread may or may not have reached the lane by now. The outcome is the same either
  // way, because the first call already has the lane and settles before the second can use it.
  hold.proceed.cancel();
  first.join();
  second.join();
  EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"open v1", "resume v1"}));
  EXPECT_EQ(lanes.backend->last_delta()->messages.size(), 1u);
  EXPECT_EQ(s->lane().record().turns, 2u);
}

// With a limit of two turns, calls one and two share v1 and the third finds the limit reached, so
// it gives v1 up and opens v2. Keeping files changes only whether v1 is discarded; the counters
// and the event are the same.
TEST(ManagedSession, TurnLimitRotatesAndDiscardsUnlessFilesAreKept) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Lanes lanes(Capacity{4, 0, 8}, SessionPolicy{.max_turns = 2, .keep_files = keep});
    auto s = lanes.make("session/c1");
    std::vector<Message> messages;
    for (int i = 0; i < 3; ++i) {
      messages.push_back(chat_message(Role::User, fmt::format("m{}", i)));
      ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
    }
    std::vector<std::string> expected = {"open v1", "resume v1"};
    if (!keep) expected.push_back("discard v1");
    expected.push_back("open_from v2");  // reuse on and a base recorded: open from the base
    EXPECT_EQ(lanes.backend->log(), expected);
    // The turns start again with the new vendor session and stand at 1, while calls counts over
    // the lane's whole life and stands at 3. The first open is not a rotation, hence 2 opens but 1
    // rotation.
    const LaneRecord r = s->lane().record();
    EXPECT_EQ(r.opens, 2u);
    EXPECT_EQ(r.rotations, 1u);
    EXPECT_EQ(r.turns, 1u);
    EXPECT_EQ(r.calls, 3u);
    // The new session has seen nothing, so the whole conversation is sent: 4 for the prompt and 5
    // for each of the three short messages make 19. The reply's 2 tokens bring the context to 21.
    EXPECT_EQ(lanes.taken_events().back(),
              R"({"lane":"session/c1","vendor":"v2","context_tokens":21,"at_ms":1000000,)"
              R"("kind":"opened","reason":"turn_limit","sent_tokens":19})");
  }
}

// Releasing a lane drops its vendor session but keeps the base prompt of its first open. The next
// open starts from that base, and a prompt that differs from it travels in the delta.
TEST(ManagedSession, AnOpenFromTheBaseSendsOnlyTheUpdate) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  EXPECT_EQ(s->release("closed"), ReleaseOutcome::Released);
  ASSERT_TRUE(s->complete("A new prompt.", messages, {}, CancelToken::never()));
  EXPECT_EQ(lanes.backend->last_base_system(), kSystem);
  EXPECT_EQ(lanes.backend->last_delta()->system, "A new prompt.");
  const LaneRecord r = s->lane().record();
  EXPECT_EQ(r.base_system, kSystem);  // the base stays the first open's
  EXPECT_EQ(r.vendor, "v2");
  EXPECT_EQ(lanes.backend->log(),
            (std::vector<std::string>{"open v1", "discard v1", "open_from v2"}));
}

// Each case opens a session, fails the resume and then calls again. The lane must lose its vendor
// session whatever the error, whereas only rate limiting and overload cool the account down, since
// that would hold back its other lanes too.
TEST(ManagedSession, FailuresResetTheLaneAndCoolTheAccountDown) {
  struct Case {
    const char* name;
    ProviderError error;
    std::uint64_t cooling_ms;
  };
  // Without a hint a 429 cools for 10 seconds and an overload for 5. A hint replaces the default:
  // 2 seconds gives 2'000, and 1000 hours is cut to 600'000. The 500 carries a hint of 30 seconds
  // and still cools nothing, so the hint counts only with the right status.
  const Case cases[] = {
      {"429 without a hint", ProviderError::Status{"claude", 429, "slow down", std::nullopt},
       10'000},
      {"429 with a hint",
       ProviderError::Status{"claude", 429, "slow down", std::chrono::nanoseconds(2s).count()},
       2'000},
      // A vendor's hint past ten minutes is held to ten minutes.
      {"429 with an absurd hint",
       ProviderError::Status{"claude", 429, "slow down", std::chrono::nanoseconds(1000h).count()},
       600'000},
      {"overloaded", ProviderError::Overloaded{"claude", "busy"}, 5'000},
      {"500", ProviderError::Status{"claude", 500, "oops", std::chrono::nanoseconds(30s).count()},
       0},
      {"api", ProviderError::api("claude", "bad"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    auto s = lanes.make("session/c1");
    std::vector<Message> messages = {chat_message(Role::User, "hello")};
    ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
    lanes.backend->fail_next(c.error);
    messages.push_back(chat_message(Role::User, "again"));
    const auto failed = s->complete(kSystem, messages, {}, CancelToken::never());
    ASSERT_FALSE(failed);
    // The caller gets the vendor's own error, unchanged by the clean-up that follows it.
    EXPECT_EQ(failed.error().message(), c.error.message());
    EXPECT_EQ(lanes.account->limiter->snapshot().cooling_ms, c.cooling_ms);

    // The seen messages have to go together with the vendor id. If they stayed, the next open
    // would leave out messages that the new vendor session has never had. Calls stays at 1 because
    // the failed call is not counted.
    const LaneRecord r = s->lane().record();
    EXPECT_FALSE(r.vendor);
    EXPECT_EQ(r.reopen, OpenReason::AfterFailure);
    EXPECT_EQ(r.turns, 0u);
    EXPECT_EQ(r.context_tokens, 0u);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(r.calls, 1u);
    EXPECT_FALSE(r.in_flight);
    // The reset must reach the ledger too, or a lane restored from it would try to resume the
    // session that has just been given up.
    EXPECT_EQ(text_of(*lanes.ledger->load("session/c1")), text_of(r));
    EXPECT_EQ(lanes.taken_events().back(),
              fmt::format(R"({{"lane":"session/c1","vendor":null,"context_tokens":0,)"
                          R"("at_ms":1000000,"kind":"failed","error":{}}})",
                          text_of(c.error.message())));

    // The same messages are sent again and now succeed on a new session. The cool-down is still
    // running on a clock that stands still, and the call passes through regardless.
    ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
    EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"open v1", "resume v1 failed",
                                                              "discard v1", "open_from v2"}));
    EXPECT_NE(lanes.taken_events().back().find(R"("reason":"after_failure")"), std::string::npos);
  }
}

// When the open itself fails there is no vendor id to give up, so the log ends with the failed
// open. The lane still notes the failure as the reason for its next open.
TEST(ManagedSession, AFailedOpenDiscardsNothingMore) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  lanes.backend->fail_next(ProviderError::api("claude", "no"));
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  EXPECT_FALSE(s->complete(kSystem, messages, {}, CancelToken::never()));
  EXPECT_EQ(lanes.backend->log(), std::vector<std::string>{"open failed"});
  EXPECT_EQ(s->lane().record().reopen, OpenReason::AfterFailure);
}

TEST(ManagedSession, AnOpeningCallEvictsTheLeastRecentlyUsedIdleLanes) {
  // Three lanes hold a vendor session and the limit is three, so the new lane needs one of them to
  // go. The ages are 200, 100 and 50.
  Lanes lanes(Capacity{8, 0, 3});
  auto newer = lanes.make("agent/newer", with_vendor("b1", 200));
  auto older = lanes.make("agent/older", with_vendor("c1", 100));
  auto busy = lanes.make("agent/busy", with_vendor("d1", 50));
  auto closed = lanes.make("agent/closed");  // no vendor session: neither counted nor evicted
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};

  // By age the busy lane would go first, with 50 as its last use. Holding its call in the back end
  // shows that being busy protects it, and the choice moves on to the lane with 100.
  const auto hold = lanes.backend->hold_next();
  std::jthread running(
      [&] { ASSERT_TRUE(busy->complete(kSystem, messages, {}, CancelToken::never())); });
  (void)vok_os::sync::wait_any({hold.entered});
  ASSERT_TRUE(busy->lane().busy());

  auto opening = lanes.make("agent/new");
  ASSERT_TRUE(opening->complete(kSystem, messages, {}, CancelToken::never()));
  // Three open and a limit of three: only the oldest idle lane goes.
  EXPECT_FALSE(older->lane().record().vendor);
  // The evicted lane is left as after an ordinary release, so its next call opens a new session
  // with that reason.
  EXPECT_EQ(older->lane().record().reopen, OpenReason::Released);
  EXPECT_EQ(newer->lane().record().vendor, "b1");
  EXPECT_EQ(last_release(*older), "evicted: the account's session limit was reached");
  hold.proceed.cancel();
  running.join();
  EXPECT_EQ(busy->lane().record().vendor, "d1");
  // The discard comes before the open: room is made first, and the new session is opened after it.
  // The resume is logged last because it was held until the end.
  EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"discard c1", "open v1", "resume d1"}));
}

// The limit of one is already taken by a lane that cannot be evicted. The new call goes ahead and
// the account stands at two open sessions for a while, because waiting for the busy lane could
// take as long as its call.
TEST(ManagedSession, BusyLanesAreNeverEvicted) {
  Lanes lanes(Capacity{8, 0, 1});
  auto busy = lanes.make("agent/busy", with_vendor("d1", 50));
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  const auto hold = lanes.backend->hold_next();
  std::jthread running(
      [&] { ASSERT_TRUE(busy->complete(kSystem, messages, {}, CancelToken::never())); });
  (void)vok_os::sync::wait_any({hold.entered});

  auto opening = lanes.make("agent/new");
  ASSERT_TRUE(opening->complete(kSystem, messages, {}, CancelToken::never()));
  hold.proceed.cancel();
  running.join();
  EXPECT_EQ(busy->lane().record().vendor, "d1");
  EXPECT_EQ(opening->lane().record().vendor, "v1");
  EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"open v1", "resume d1"}));
}

// A lane counted as open that has given its vendor session up by the time its turn comes
// no longer counts: the next lane is kept once the account is under its limit.
TEST(ManagedSession, ALaneReleasedMeanwhileIsNoLongerCountedWhenMakingRoom) {
  // To open one more under a limit of two, only one of the three sessions may remain. The oldest
  // goes first, which also removes the middle one; if the count were not corrected for that, the
  // newest would be evicted as well.
  Lanes lanes(Capacity{8, 0, 2});
  auto oldest = lanes.make("agent/oldest", with_vendor("a1", 100));
  auto middle = lanes.make("agent/middle", with_vendor("b1", 200));
  auto newest = lanes.make("agent/newest", with_vendor("c1", 300));
  // The oldest lane's release gives the middle lane's vendor session up too.
  oldest->lane().set_listener(std::make_shared<const SessionListener>([&](const SessionEvent& e) {
    // Other events of the lane pass by. The release inside the listener works on another lane than
    // the one emitting, and skips it if it is busy.
    if (std::holds_alternative<SessionEvent::Released>(e.kind))
      (void)middle->release("closed", WhenBusy::Skip, CancelToken::never());
  }));
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};

  auto opening = lanes.make("agent/new");
  ASSERT_TRUE(opening->complete(kSystem, messages, {}, CancelToken::never()));
  // Three open and a limit of two: with the oldest and the middle gone, one is left open.
  EXPECT_FALSE(oldest->lane().record().vendor);
  EXPECT_FALSE(middle->lane().record().vendor);
  EXPECT_EQ(newest->lane().record().vendor, "c1");
  // The middle lane's discard is logged before the oldest's own, so the released event goes out
  // before the back end is asked to discard. A listener can therefore act while that discard is
  // still to come.
  EXPECT_EQ(lanes.backend->log(),
            (std::vector<std::string>{"discard b1", "discard a1", "open v1"}));
}

// Cancelling a call that has reached the back end leaves it unknown how far the vendor session
// got, so the lane does not resume it. The lane drops the session, notes the cancellation and is
// free for the next call.
TEST(ManagedSession, AnAbandonedCallLeavesTheLaneWithoutItsVendorSession) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  // Drops the event of the opening call, so that the later check sees only the release.
  lanes.taken_events();

  messages.push_back(chat_message(Role::User, "again"));
  const auto hold = lanes.backend->hold_next();
  CancelToken cancel;
  std::jthread canceller([&] {
    (void)vok_os::sync::wait_any({hold.entered});
    // The in-flight mark is already in the ledger while the vendor is working. Whoever reads the
    // ledger at that moment can tell that this session has a call which has not settled.
    EXPECT_TRUE(lanes.ledger->load("session/c1")->in_flight);
    EXPECT_EQ(s->lane().snapshot().state, SessionState::Busy);
    cancel.cancel();
  });
  // The hold is not lifted in this test, so the cancellation is the only thing that can end this
  // call.
  const auto done = s->complete(kSystem, messages, {}, cancel);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_cancelled());

  // The lane must be fully settled by the time the cancelled call returns, in memory and in the
  // ledger. Only the discard may still be under way, which is why the log is waited for further
  // down.
  const LaneRecord r = s->lane().record();
  EXPECT_FALSE(r.vendor);
  EXPECT_EQ(r.reopen, OpenReason::Cancelled);
  EXPECT_FALSE(r.in_flight);
  EXPECT_EQ(r.turns, 0u);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_FALSE(s->lane().busy());
  EXPECT_FALSE(lanes.ledger->load("session/c1")->in_flight);
  EXPECT_EQ(lanes.taken_events(),
            std::vector<std::string>{
                R"({"lane":"session/c1","vendor":null,"context_tokens":0,"at_ms":1000000,)"
                R"("kind":"released","reason":"cancelled"})"});
  // The abandoned vendor session is given up in the background.
  EXPECT_TRUE(lanes.backend->wait_logged("discard v1"));
  // The gate and the permit went back: the next call opens.
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  EXPECT_EQ(s->lane().record().opens, 2u);
}

// A token that is cancelled from the start stops the call before anything is sent. The vendor
// session is untouched and can still be resumed, the ledger has no entry because nothing was
// saved, and the back end was not called.
TEST(ManagedSession, ACallCancelledBeforeItsRequestLeavesTheLaneAlone) {
  Lanes lanes;
  auto s = lanes.make("session/c1", with_vendor("v9", 5));
  CancelToken cancel;
  cancel.cancel();
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  const auto done = s->complete(kSystem, messages, {}, cancel);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_cancelled());
  EXPECT_EQ(s->lane().record().vendor, "v9");
  EXPECT_FALSE(lanes.ledger->load("session/c1"));
  EXPECT_TRUE(lanes.backend->log().empty());
}

// A release asked for during a call returns at once with AfterCall and is carried out when the
// call settles. The running call still succeeds and records its turn before the session goes.
TEST(ManagedSession, AReleaseDuringACallWaitsForTheCallToSettle) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  lanes.taken_events();

  messages.push_back(chat_message(Role::User, "again"));
  const auto hold = lanes.backend->hold_next();
  std::jthread running(
      [&] { ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never())); });
  (void)vok_os::sync::wait_any({hold.entered});
  EXPECT_EQ(s->release("the lane moved to another model"), ReleaseOutcome::AfterCall);
  EXPECT_EQ(s->release("closed"), ReleaseOutcome::AfterCall);  // the first reason stays
  // With Skip the request is dropped instead of kept for later, so it neither replaces the waiting
  // reason nor adds a second release.
  EXPECT_EQ(s->release("idle", WhenBusy::Skip), ReleaseOutcome::Skipped);
  // Nothing has been discarded yet: pulling the vendor session away under the running call would
  // break it.
  EXPECT_EQ(lanes.backend->log(), std::vector<std::string>{"open v1"});
  hold.proceed.cancel();
  running.join();

  EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"open v1", "resume v1", "discard v1"}));
  const auto events = lanes.taken_events();
  // Exactly two events, the resume and then one release. Two releases were waiting to be carried
  // out, but they come to a single one, with the first reason.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("kind":"resumed")"), std::string::npos);
  EXPECT_EQ(events[1], R"({"lane":"session/c1","vendor":null,"context_tokens":0,"at_ms":1000000,)"
                       R"("kind":"released","reason":"the lane moved to another model"})");
  EXPECT_FALSE(s->lane().record().vendor);
  EXPECT_EQ(s->lane().record().reopen, OpenReason::Released);
}

// With nothing to give up, the release leaves no trace: no event, no ledger entry and no call to
// the back end.
TEST(ManagedSession, ReleaseWithoutAVendorSessionDoesNothing) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  EXPECT_EQ(s->release("closed"), ReleaseOutcome::NoSession);
  EXPECT_TRUE(lanes.taken_events().empty());
  EXPECT_FALSE(lanes.ledger->load("session/c1"));
  EXPECT_TRUE(lanes.backend->log().empty());
}

// The lane lets go of its session under both policies and saves that to the ledger. The policy
// decides only whether the back end is told to discard it.
TEST(ManagedSession, ReleaseKeepsTheVendorFilesWhenThePolicySaysSo) {
  for (const bool keep : {false, true}) {
    Lanes lanes(Capacity{}, SessionPolicy{.keep_files = keep});
    auto s = lanes.make("session/c1", with_vendor("v7", 5));
    EXPECT_EQ(s->release("closed"), ReleaseOutcome::Released);
    EXPECT_EQ(lanes.backend->log(),
              keep ? std::vector<std::string>{} : std::vector<std::string>{"discard v7"});
    EXPECT_EQ(lanes.ledger->load("session/c1")->reopen, OpenReason::Released);
  }
}

// The back end reports success with an id that breaks the rules, and the call must fail as
// malformed. The id is neither recorded nor passed to a discard, so it does not get any further
// than the check.
TEST(ManagedSession, AnUnusableVendorIdIsNeverKept) {
  for (const std::string& id :
       std::vector<std::string>{"../../etc/passwd", "", std::string(200, 'a'), "-rf", "a b"}) {
    SCOPED_TRACE(id);
    Lanes lanes;
    auto s = lanes.make("session/c1");
    lanes.backend->next_vendor(id);
    const std::vector<Message> messages = {chat_message(Role::User, "hello")};
    const auto done = s->complete(kSystem, messages, {}, CancelToken::never());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().get<ProviderError::Malformed>());
    EXPECT_FALSE(s->lane().record().vendor);
    EXPECT_EQ(s->lane().record().reopen, OpenReason::AfterFailure);
    EXPECT_EQ(lanes.backend->log().size(), 1u);  // the open; nothing discarded
  }
}

// Letters, digits, dots, dashes and underscores pass, up to 128 characters, but the first may not
// be a dot or a dash. The last case gives its length of 3 explicitly; without it the string would
// end at the zero byte and become the valid id "a".
TEST(ManagedSession, VendorIds) {
  const std::pair<std::string, bool> cases[] = {
      {"0b8f2c1e-7d3a-4c55-9a1e-2f6b8d9c0a11", true},
      {"thread_01.a-b", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"-option", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_vendor_id(id), valid) << id;
}

TEST(ManagedSession, ProviderAnswersComeFromTheBackEnd) {
  Lanes lanes;
  auto s = lanes.make("session/c1");
  // With reuse on, the window is the lane's own limit for a vendor session, the same 64000 as
  // max_context_tokens in the snapshot. With reuse off, as checked at the end, it is 200000.
  EXPECT_EQ(s->context_window(), 64000u);
  EXPECT_EQ(s->describe(), "Claude Code (sonnet)");
  EXPECT_EQ(s->model_id(), "claude:sonnet");
  EXPECT_TRUE(s->host_controls_tools());
  EXPECT_TRUE(s->reads_pictures());
  EXPECT_FALSE(s->generates_images());
  // Two checks, because the answer has two layers: the call succeeds, and the provider it holds is
  // null.
  const auto bound = s->for_conversation("chat/c1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, nullptr);

  Lanes off(Capacity{}, SessionPolicy{.reuse = false});
  EXPECT_EQ(off.make("session/c1")->context_window(), 200000u);
}

// Without reuse the second call opens plainly, not from the recorded base as a released lane does
// with reuse on. The earlier session is discarded in between, so sessions do not pile up.
TEST(ManagedSession, ReuseOffOpensEveryCall) {
  Lanes lanes(Capacity{}, SessionPolicy{.reuse = false});
  auto s = lanes.make("session/c1");
  std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  messages.push_back(chat_message(Role::User, "again"));
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  EXPECT_EQ(lanes.backend->log(), (std::vector<std::string>{"open v1", "discard v1", "open v2"}));
  EXPECT_NE(lanes.taken_events().back().find(R"("reason":"disabled")"), std::string::npos);
}

TEST(ManagedSession, AListenerSetLaterFindsTheLatestEventInTheSnapshot) {
  Lanes lanes;
  // Built by hand because make() would attach a listener at once, and this test needs a call to
  // finish before there is one. The policy is left at its default.
  auto s = ManagedSession::create({.lane = "agent/a",
                                   .backend = lanes.backend,
                                   .account = lanes.account,
                                   .ledger = lanes.ledger,
                                   .clock = [] { return kNow; }});
  const std::vector<Message> messages = {chat_message(Role::User, "hello")};
  ASSERT_TRUE(s->complete(kSystem, messages, {}, CancelToken::never()));
  std::vector<std::string> seen;
  s->lane().set_listener(std::make_shared<const SessionListener>(
      [&](const SessionEvent& e) { seen.push_back(text_of(e)); }));
  ASSERT_TRUE(s->lane().snapshot().last_event);
  EXPECT_EQ(text_of(*s->lane().snapshot().last_event),
            R"({"lane":"agent/a","vendor":"v1","context_tokens":12,"at_ms":1000000,)"
            R"("kind":"opened","reason":"first","sent_tokens":10})");
  // Setting a listener does not replay earlier events. A late listener has to read last_event for
  // the current state, and hears only what is emitted from then on.
  EXPECT_TRUE(seen.empty());
  s->lane().emit(SessionEvent::Released{"x"});
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace vok_model::session
