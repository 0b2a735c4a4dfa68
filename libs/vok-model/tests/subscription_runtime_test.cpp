// The subscription runtime over scripted back ends: accounts and capacities, managed specs,
// session-less providers, the choice of a lane's session with the recovery of its stored
// record, snapshots and listings, closing lanes and the idle sweep.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "fake_session_backend.hpp"
#include "vok_model/capacity/limited.hpp"
#include "vok_model/session/subscription_runtime.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_model::session {
namespace {

using capacity::Capacity;
using vok_test::FakeSessionBackend;
using vok_test::last_release;
using vok_test::text_of;

// The fixed clock reading, in milliseconds, that World gives its runtime. It is well above the
// 1'800'001 that the sweep test subtracts from it, so the unsigned subtraction cannot wrap.
constexpr std::uint64_t kSubscriptionNow = 10'000'000'000;

// A runtime whose resolver knows "claude" with the models "sonnet" and "opus", and the
// "codex", "ollama" and "offline" providers (any model; no provider of the name "offline"
// can be built); one back end per model spec, kept for the test.
struct World {
  World() : World(SessionPolicy{}) {}
  // The resolver lambda captures this, so the runtime is tied to the address of its World. The
  // mutex member makes World neither copyable nor movable, which keeps that pointer valid.
  explicit World(SessionPolicy policy)
      : runtime(SubscriptionRuntime::builder()
                    .policy(policy)
                    .ledger(ledger)
                    .resolver([this](std::string_view provider, std::string_view model) {
                      return resolve(provider, model);
                    })
                    .clock([] { return kSubscriptionNow; })
                    .build()) {}

  // Stands in for the real choice of back ends. A null result means the spec is not managed;
  // otherwise the same spec gets the same back end again, so one log gathers the events of each
  // session opened for it.
  std::shared_ptr<const SessionBackend> resolve(std::string_view provider, std::string_view model) {
    std::string key = std::string(provider) + ":" + std::string(model);
    if (provider == "claude" && model != "sonnet" && model != "opus") return nullptr;
    if (provider != "claude" && provider != "codex" && provider != "ollama" &&
        provider != "offline")
      return nullptr;
    // The runtime may call the resolver from several threads at once, as in the test with eight
    // concurrent choices, and the tests read the map through backend().
    std::lock_guard lock(mutex);
    // operator[] inserts an empty pointer for a new key, and the check below then fills it in
    // place through the reference.
    auto& b = backends[key];
    // The revision is read when the back end is made. A test that wants another one must set it
    // before the first use of the spec, since later changes do not reach a back end that exists.
    if (!b)
      b = std::make_shared<FakeSessionBackend>(FakeSessionBackend::Config{
          .model = key, .account = std::string(provider), .revision = revision});
    return b;
  }
  // Uses at(), which throws for a spec the resolver has not yet served, so a test must go through
  // the runtime first.
  std::shared_ptr<FakeSessionBackend> backend(const std::string& key) {
    std::lock_guard lock(mutex);
    return backends.at(key);
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<FakeSessionBackend>> backends;
  std::uint64_t revision = 0;
  std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
  // Declared last because its initializer uses the ledger, which must be constructed by then. It
  // is also destroyed first, while the mutex, map and ledger its resolver may touch still exist.
  SubscriptionRuntime runtime;
};

const std::vector<Message> kHello = {Message::user("hello")};

// A stored record that fits the lane "claude:sonnet" as it stands. The counters are nonzero and
// mostly differ, so a test can tell which of them recovery keeps and which it clears. The recovery
// cases copy it and change one field.
LaneRecord sonnet_record() {
  LaneRecord r;
  r.model = "claude:sonnet";
  r.account = "claude";
  r.vendor = "v9";
  r.seen = {1, 2};
  r.turns = 3;
  r.context_tokens = 300;
  r.calls = 7;
  r.opens = 2;
  r.base_system = "base";
  return r;
}

TEST(SubscriptionRuntime, AccountsAreMadeOnceWithTheCapacitySetBeforeFirstUse) {
  vok_test::EnvGuard env;
  // Cleared so that the capacity {2, 0, 8} expected for "claude" at the end does not depend on the
  // shell that runs the test.
  env.unset("VOK_CLAUDE_CONCURRENCY");
  World w;
  EXPECT_TRUE(w.runtime.set_capacity("codex", Capacity{3, 0, 2}));
  EXPECT_TRUE(w.runtime.set_capacity("codex", Capacity{5, 0, 2}));  // replaces the earlier
  // The first call makes the account and fixes its capacity. Up to here set_capacity could replace
  // the value, so the limiter gets 5 and not 3.
  const auto codex = w.runtime.account("codex");
  EXPECT_EQ(codex, w.runtime.account("codex"));
  EXPECT_EQ(codex->limiter, w.runtime.limiter("codex"));
  EXPECT_EQ(codex->limiter->capacity(), (Capacity{5, 0, 2}));
  // Once the account exists, setting the equal capacity still succeeds, while a different one is
  // refused and leaves the limiter as it was.
  EXPECT_TRUE(w.runtime.set_capacity("codex", Capacity{5, 0, 2}));
  EXPECT_FALSE(w.runtime.set_capacity("codex", Capacity{5, 0, 3}));
  EXPECT_EQ(w.runtime.limiter("codex")->capacity(), (Capacity{5, 0, 2}));
  EXPECT_EQ(w.runtime.limiter("claude")->capacity(), (Capacity{2, 0, 8}));
}

TEST(SubscriptionRuntime, BuilderCapacitiesShapeTheirAccounts) {
  auto runtime = SubscriptionRuntime::builder().capacity("claude~team", Capacity{7, 10, 1}).build();
  EXPECT_EQ(runtime.limiter("claude~team")->capacity(), (Capacity{7, 10, 1}));
}

TEST(SubscriptionRuntime, OnlySpecsTheResolverKnowsAreManaged) {
  World w;
  EXPECT_TRUE(w.runtime.manages("claude:sonnet"));
  // World's resolver compares names exactly, so this holds because the runtime trims both parts of
  // the spec before it asks.
  EXPECT_TRUE(w.runtime.manages(" claude : opus "));
  EXPECT_TRUE(w.runtime.manages("codex"));
  EXPECT_FALSE(w.runtime.manages("claude:haiku"));
  EXPECT_FALSE(w.runtime.manages("openai:gpt"));
  // An unmanaged spec gives null from both calls, and the failed session_with leaves no lane
  // behind in the listing.
  EXPECT_EQ(w.runtime.stateless("openai:gpt"), nullptr);
  EXPECT_EQ(w.runtime.session_with("session/c1", "openai:gpt"), nullptr);
  EXPECT_TRUE(w.runtime.sessions().empty());
}

TEST(SubscriptionRuntime, TheDefaultResolverServesTheCommandLineAgents) {
  const auto runtime = SubscriptionRuntime::builder().build();
  EXPECT_TRUE(runtime.manages("claude:sonnet"));
  EXPECT_TRUE(runtime.manages("codex:default"));
  // Provider names are matched by case.
  EXPECT_FALSE(runtime.manages("Claude:sonnet"));
  EXPECT_FALSE(runtime.manages("codex:m@High"));  // an effort the program does not know
  EXPECT_FALSE(runtime.manages("ollama"));
}

TEST(SubscriptionRuntime, StatelessFallsBackToAOneShotBehindTheAccountLimiter) {
  World w;
  // A back end whose provider cannot be built by name.
  const auto provider = w.runtime.stateless("offline:m1");
  ASSERT_NE(provider, nullptr);
  // The cast shows that the provider is wrapped in Limited. The next check compares limiter
  // pointers, so stateless calls share the places of the account with its sessions and do not get
  // a limiter of their own.
  const auto limited = std::dynamic_pointer_cast<const capacity::Limited>(provider);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->limiter(), w.runtime.limiter("offline"));
  EXPECT_EQ(provider->model_id(), "offline:m1");
  ASSERT_TRUE(provider->complete("sys", kHello, {}, CancelToken::never()));
  // The one-shot opens a vendor session and discards it within the same call, leaving nothing to
  // resume.
  EXPECT_EQ(w.backend("offline:m1")->log(), (std::vector<std::string>{"open v1", "discard v1"}));
  EXPECT_EQ(w.runtime.limiter("offline")->snapshot().started, 1u);
}

TEST(SubscriptionRuntime, StatelessClaudeIsTheCommandLineProviderBuiltByName) {
  World w;
  const auto provider = w.runtime.stateless("claude:sonnet");
  ASSERT_NE(provider, nullptr);
  const auto limited = std::dynamic_pointer_cast<const capacity::Limited>(provider);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->limiter(), w.runtime.limiter("claude"));
  EXPECT_EQ(provider->model_id(), "claude:sonnet");
  EXPECT_EQ(provider->describe(), "claude sonnet");  // the command-line model's own label
  // backend() would throw had the resolver not been asked, so a back end exists for the spec, but
  // building the provider opened nothing on it.
  EXPECT_TRUE(w.backend("claude:sonnet")->log().empty());
}

TEST(SubscriptionRuntime, StatelessPrefersAProviderBuiltByName) {
  World w;
  const auto provider = w.runtime.stateless("ollama:llama3");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->model_id(), "llama3");                // the Ollama adapter's own answer
  EXPECT_NE(provider->describe(), "Claude Code (sonnet)");  // not the back end's label
  EXPECT_EQ(std::dynamic_pointer_cast<const capacity::Limited>(provider)->limiter(),
            w.runtime.limiter("ollama"));
}

TEST(SubscriptionRuntime, ALaneKeepsItsSessionUntilItMovesToAnotherModel) {
  World w;
  const auto first = w.runtime.session_with("session/c1", "claude:sonnet");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(w.runtime.session_with("session/c1", "claude:sonnet"), first);
  // A completed turn gives the session a vendor id. Without it the move below would have nothing
  // to discard.
  ASSERT_TRUE(first->complete("sys", kHello, {}, CancelToken::never()));

  const auto moved = w.runtime.session_with("session/c1", "claude:opus");
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, first);
  // The caller still holds the old session, and the move has cleared its vendor id, so it no
  // longer refers to the discarded vendor session.
  EXPECT_FALSE(first->lane().record().vendor);
  EXPECT_EQ(last_release(*first), "the lane moved to another model");
  EXPECT_EQ(w.backend("claude:sonnet")->log(), (std::vector<std::string>{"open v1", "discard v1"}));
  // The stored record belonged to the other model: the new session starts fresh.
  EXPECT_EQ(text_of(moved->lane().record()), text_of(LaneRecord{}));
  // The move replaces the lane's session instead of adding a second one under the same name.
  EXPECT_EQ(w.runtime.sessions().size(), 1u);
  EXPECT_EQ(w.runtime.sessions()[0].model, "claude:opus");
}

TEST(SubscriptionRuntime, ConcurrentChoicesForOneLaneMakeOneSession) {
  World w;
  constexpr int kThreads = 8;
  // The latch releases the threads together, so their calls overlap and race to make the first
  // session for the lane.
  std::latch start(kThreads);
  std::vector<std::shared_ptr<ManagedSession>> got(kThreads);
  {
    // The jthreads join when this block ends, so the results are complete before they are read.
    // Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = w.runtime.session_with("session/c1", "claude:sonnet");
      });
  }
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  // Equal pointers alone would not show a surplus session left in the account, so its list,
  // reached through its lock, is counted too.
  auto list = VOK_MUST(w.runtime.account("claude")->sessions.lock(CancelToken::never()));
  EXPECT_EQ(list->size(), 1u);
}

TEST(SubscriptionRuntime, StoredRecordsAreRecoveredOrReplaced) {
  struct Case {
    const char* name;
    LaneRecord stored;
    std::uint64_t revision;
    // True when the record must be dropped whole and the lane starts from an empty one. False
    // covers both a record taken as it is and one that is recovered with its vendor session given
    // up.
    bool fresh;
  };
  LaneRecord in_flight = sonnet_record();
  in_flight.in_flight = true;
  LaneRecord bad_vendor = sonnet_record();
  bad_vendor.vendor = "../../x";
  LaneRecord other_account = sonnet_record();
  other_account.account = "claude~team";
  // A missing account or model is not a mismatch: these two records are taken over unchanged,
  // while an account that differs replaces the record.
  LaneRecord no_account = sonnet_record();
  no_account.account.clear();
  LaneRecord no_model;
  no_model.calls = 4;
  no_model.vendor = "v2";
  const Case cases[] = {
      {"in flight", in_flight, 0, false},           {"unusable vendor id", bad_vendor, 0, false},
      {"other revision", sonnet_record(), 5, true}, {"other account", other_account, 0, true},
      {"no account", no_account, 0, false},         {"no model", no_model, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.revision = c.revision;
    // The record must be in the ledger before session_with, which takes it up when it makes the
    // session for the lane.
    w.ledger->save("agent/a", c.stored);
    const auto s = w.runtime.session_with("agent/a", "claude:sonnet");
    const LaneRecord r = s->lane().record();
    if (c.fresh) {
      EXPECT_EQ(text_of(r), text_of(LaneRecord{}));
      continue;
    }
    EXPECT_EQ(r.calls, c.stored.calls);
    // Recovery gives up the vendor session and what described it: the seen list, turns and context
    // tokens. The totals survive, here 7 calls and 2 opens, as does the base system text, and the
    // reopen reason tells the next open why.
    if (c.stored.in_flight || c.stored.vendor == "../../x") {
      EXPECT_FALSE(r.vendor);
      EXPECT_TRUE(r.seen.empty());
      EXPECT_EQ(r.turns, 0u);
      EXPECT_EQ(r.context_tokens, 0u);
      EXPECT_FALSE(r.in_flight);
      EXPECT_EQ(r.reopen, OpenReason::Recovered);
      EXPECT_EQ(r.opens, 2u);
      EXPECT_EQ(r.base_system, "base");
    } else {
      EXPECT_EQ(text_of(r), text_of(c.stored));
    }
  }
}

TEST(SubscriptionRuntime, StoredSnapshotsOfLanesWithoutASession) {
  World w;
  EXPECT_FALSE(w.runtime.stored("agent/none"));
  LaneRecord r;
  // The account field stays empty, so it is derived from the model: the part before the colon, "
  // claude~work ", is trimmed to "claude~work". The model itself is reported with its spaces.
  r.model = " claude~work :opus";
  r.vendor = "v3";
  r.context_tokens = 5;
  r.turns = 1;
  r.calls = 2;
  r.opens = 1;
  r.sent_tokens = 7;
  r.saved_tokens = 3;
  r.last_used_ms = 9;
  w.ledger->save("agent/a", r);
  EXPECT_EQ(text_of(*w.runtime.stored("agent/a")),
            R"({"lane":"agent/a","model":" claude~work :opus","account":"claude~work",)"
            R"("vendor":"v3","state":"idle","context_tokens":5,"max_context_tokens":64000,)"
            R"("turns":1,"calls":2,"opens":1,"rotations":0,"sent_tokens":7,"saved_tokens":3,)"
            R"("last_used_ms":9,"last_event":null})");
  // A record in flight reads as Closed although it still has a vendor id.
  r.in_flight = true;
  w.ledger->save("agent/a", r);
  EXPECT_EQ(w.runtime.stored("agent/a")->state, SessionState::Closed);
  // With no colon the whole text names the account. The missing vendor id, not the in-flight flag,
  // now makes the state Closed.
  r.model = "codex";
  r.in_flight = false;
  r.vendor.reset();
  w.ledger->save("agent/a", r);
  EXPECT_EQ(w.runtime.stored("agent/a")->account, "codex");
  EXPECT_EQ(w.runtime.stored("agent/a")->state, SessionState::Closed);

  const auto live = w.runtime.session_with("agent/b", "claude:sonnet");
  ASSERT_TRUE(live->complete("sys", kHello, {}, CancelToken::never()));
  // A snapshot made from a record has a null last_event, as in the literal above. This lane has a
  // session that ran a turn, so its event is reported.
  EXPECT_TRUE(w.runtime.stored("agent/b")->last_event);
}

TEST(SubscriptionRuntime, ListingsAreInByteOrder) {
  World w;
  ASSERT_NE(w.runtime.session_with("session/b", "claude:sonnet"), nullptr);
  ASSERT_NE(w.runtime.session_with("agent/z", "codex:gpt"), nullptr);
  ASSERT_NE(w.runtime.session_with("agent/Z", "claude:opus"), nullptr);
  std::vector<std::string> lanes;
  for (const auto& s : w.runtime.sessions()) lanes.push_back(s.lane);
  // Byte order puts "Z" (0x5A) before "z" (0x7A), and the lanes were made in another order. The
  // two claude lanes share one account, so two accounts are listed below for three lanes.
  EXPECT_EQ(lanes, (std::vector<std::string>{"agent/Z", "agent/z", "session/b"}));
  std::vector<std::string> accounts;
  for (const auto& c : w.runtime.capacity()) accounts.push_back(c.account);
  EXPECT_EQ(accounts, (std::vector<std::string>{"claude", "codex"}));
}

TEST(SubscriptionRuntime, CloseReleasesTheLaneAndRemovesItsRecord) {
  World w;
  w.ledger->save("agent/gone", sonnet_record());
  w.runtime.close("agent/gone");  // no session: the record goes all the same
  EXPECT_FALSE(w.ledger->load("agent/gone"));

  const auto s = w.runtime.session_with("agent/a", "claude:sonnet");
  ASSERT_TRUE(s->complete("sys", kHello, {}, CancelToken::never()));
  w.runtime.close("agent/a");
  // Releasing the lane must not leave its record behind or write it back, hence this check after a
  // session that completed a turn.
  EXPECT_FALSE(w.ledger->load("agent/a"));
  EXPECT_TRUE(w.runtime.sessions().empty());
  EXPECT_EQ(last_release(*s), "closed");
  EXPECT_EQ(w.backend("claude:sonnet")->log(), (std::vector<std::string>{"open v1", "discard v1"}));
}

TEST(SubscriptionRuntime, TheIdleSweepReleasesOnlyLanesIdleLongerThanTheLimit) {
  World w(SessionPolicy{.idle_s = 1800});
  // Saves a record with the given vendor id and last use, then makes the session, which takes that
  // record up. The id is the one the back end's log shows later.
  auto stored = [&](const char* lane, const char* vendor, std::uint64_t last_used) {
    LaneRecord r;
    r.model = "claude:sonnet";
    r.account = "claude";
    r.vendor = vendor;
    r.last_used_ms = last_used;
    w.ledger->save(lane, r);
    return w.runtime.session_with(lane, "claude:sonnet");
  };
  // The limit of 1800 s is 1'800'000 ms. This lane is one millisecond past it and the next is
  // exactly at it, which is not yet too long. The busy lane, last used at 0, is far past it, so
  // its running turn is what protects it.
  const auto idle = stored("agent/idle", "a1", kSubscriptionNow - 1'800'001);
  const auto recent = stored("agent/recent", "b1", kSubscriptionNow - 1'800'000);
  const auto busy = stored("agent/busy", "c1", 0);
  const auto backend = w.backend("claude:sonnet");
  // Makes the next back-end call stop at a known point. The test waits for its entered signal
  // before sweeping, so the busy lane is surely in its turn by then.
  const auto hold = backend->hold_next();
  std::jthread running(
      [&] { ASSERT_TRUE(busy->complete("sys", kHello, {}, CancelToken::never())); });
  (void)vok_os::sync::wait_any({hold.entered});

  EXPECT_EQ(w.runtime.sweep_idle(), 1u);
  // The token serves as a signal to go on, not as an abort. The join that follows lets the turn
  // finish before the records and the log are checked.
  hold.proceed.cancel();
  running.join();

  EXPECT_FALSE(idle->lane().record().vendor);
  EXPECT_EQ(idle->lane().record().reopen, OpenReason::Idle);
  // The reason is saved as well as held in memory, so a runtime that loads the record later still
  // finds it.
  EXPECT_EQ(w.ledger->load("agent/idle")->reopen, OpenReason::Idle);
  EXPECT_EQ(last_release(*idle), "idle");
  EXPECT_EQ(recent->lane().record().vendor, "b1");
  EXPECT_EQ(busy->lane().record().vendor, "c1");
  // The held call is logged once it proceeds, so the discard made by the sweep comes first. The
  // recent lane appears in neither entry.
  EXPECT_EQ(backend->log(), (std::vector<std::string>{"discard a1", "resume c1"}));
  // The released lane stays and opens again with "idle".
  EXPECT_EQ(w.runtime.sessions().size(), 3u);
  ASSERT_TRUE(idle->complete("sys", kHello, {}, CancelToken::never()));
  EXPECT_NE(text_of(*idle->lane().snapshot().last_event).find(R"("reason":"idle")"),
            std::string::npos);
}

}  // namespace
}  // namespace vok_model::session
