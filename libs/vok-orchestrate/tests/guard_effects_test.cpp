// The run guard's reservations and settlements: every call that runs leaves an effect record
// that took its quotas before it ran and ends confirmed, uncertain or abandoned; an unconfirmed
// change stops the run's further changes; an effect left by another process is taken over or
// settled from the stored call; and eight runs share one store from eight threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "guard_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using automation::Authority;
using automation::EffectPhase;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;
using RunRecord = automation::Run;

struct EffectGuard : Guarded, ::testing::Test {
  vok_core::ActionDescriptor read = descriptor_of("notes.read", RiskTier::Read);
  vok_core::ActionDescriptor write = descriptor_of("notes.write", RiskTier::Mutate);

  Authority authority(std::uint32_t write_count = 1000) {
    Authority a;
    a.actions = {allow("notes.read"), allow("notes.write", 100, write_count)};
    return a;
  }
  RunRecord standard(const std::string& id = "ar-1", Authority a = {}) {
    if (a.actions.empty()) a = authority();
    return make_run(id, std::move(a), {{read.name, read}, {write.name, write}}, true, "a-" + id);
  }
  std::string write_key() const {
    return automation::authority::action_quota_key("notes.write", kHour);
  }
};

TEST_F(EffectGuard, ACallRunsThroughPreparedAndRunningToConfirmed) {
  standard();
  const auto g = guard();
  const Invocation c = call(write, json::Value{{"i", "hi"}});
  EXPECT_EQ(g->check(c.action, *c.input, &write).kind, vok_runtime::guard::Verdict::Kind::Allow);
  ASSERT_TRUE(g->prepare(scope, c));
  auto e = effect("ar-1", c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->phase, EffectPhase::prepared);
  EXPECT_EQ(e->run, "ar-1");
  EXPECT_EQ(e->project, scope);
  EXPECT_EQ(e->digest, VOK_MUST(automation::authority::digest(c)));
  EXPECT_EQ(e->at_ms, now->load());
  ASSERT_EQ(e->quotas.size(), 2u);
  EXPECT_EQ(e->quotas[0], (automation::QuotaReservation{write_key(), hour(), kHour}));
  EXPECT_EQ(e->quotas[1], (automation::QuotaReservation{"automation:all-calls", hour(), kHour}));
  // A second prepare of the same call in this process is refused and stops nothing.
  EXPECT_EQ(g->prepare(scope, c).error().message(),
            "another execution already claimed this action");
  EXPECT_FALSE(g->fault());
  ASSERT_TRUE(folder.store->invocations().create(scope, c));
  ASSERT_TRUE(g->started(scope, c));
  EXPECT_EQ(effect("ar-1", c)->phase, EffectPhase::running);
  Invocation done = c;
  done.mark_ok(json::Value::object());
  ASSERT_TRUE(folder.store->invocations().put(scope, done));
  ASSERT_TRUE(g->ended(scope, done));
  EXPECT_EQ(effect("ar-1", c)->phase, EffectPhase::confirmed);
  EXPECT_EQ(quota_used(write_key(), hour()), 1u);
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 1u);
  // Ending a confirmed effect again changes nothing; the run goes on.
  ASSERT_TRUE(g->ended(scope, done));
  EXPECT_TRUE(g->ensure_current());
  EXPECT_EQ(drive(*g, write, call(write)), "");
}

TEST_F(EffectGuard, AnUnconfirmedChangeStopsTheRun) {
  standard();
  const auto g = guard();
  EXPECT_EQ(drive(*g, write, call(write), false, true), "");
  EXPECT_EQ(g->fault(), runs::kUnconfirmedEffect);
  EXPECT_EQ(drive(*g, read, call(read)), runs::kUnconfirmedEffect);
  EXPECT_EQ(g->ensure_current().error().message(), runs::kUnconfirmedEffect);
  // A failed change is unconfirmed as well; a failed read is not.
  standard("ar-2");
  const auto h = guard("ar-2");
  EXPECT_EQ(drive(*h, read, call(read, json::Value::object(), "ar-2"), true), "");
  EXPECT_FALSE(h->fault());
  EXPECT_EQ(drive(*h, write, call(write, json::Value::object(), "ar-2"), true), "");
  EXPECT_EQ(h->fault(), runs::kUnconfirmedEffect);
}

TEST_F(EffectGuard, AnUncertainChangeLeftByAnotherProcessBlocksOnlyChanges) {
  standard();
  {
    const auto first = guard();  // its process's live state ends with it
    EXPECT_EQ(drive(*first, write, call(write), false, true), "");
  }
  const auto g = guard();
  EXPECT_FALSE(g->fault());
  EXPECT_EQ(drive(*g, read, call(read)), "");
  EXPECT_EQ(drive(*g, write, call(write)),
            "an earlier change is unconfirmed; review it before making another change");
  // That refusal stops the run's later calls too.
  EXPECT_EQ(drive(*g, read, call(read)),
            "an earlier change is unconfirmed; review it before making another change");
}

TEST_F(EffectGuard, ReservationsHoldTheRunsLimits) {
  struct Case {
    std::string_view name;
    std::function<void(Authority&)> change;
    int calls;  // calls that pass before the refusal
    std::string_view refusal;
  };
  const Case cases[] = {
      {"max calls", [](Authority& a) { a.max_calls = 2; }, 2,
       "this execution's call limit was reached"},
      {"per run", [](Authority& a) { a.actions[1].per_run = 3; }, 3,
       "this execution's call limit was reached"},
      {"max mutations", [](Authority& a) { a.max_mutations = 1; }, 1,
       "this execution's change limit was reached"},
      {"own quota", [](Authority& a) { a.actions[1].quota.count = 2; }, 2,
       "the automation account limit was reached"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "ar-" + std::to_string(++n);
    Authority a = authority();
    c.change(a);
    standard(id, a);
    const auto g = guard(id);
    for (int i = 0; i < c.calls; ++i)
      EXPECT_EQ(drive(*g, write, call(write, json::Value{{"i", i}}, id)), "") << c.name;
    EXPECT_EQ(drive(*g, write, call(write, json::Value::object(), id)), c.refusal) << c.name;
    EXPECT_EQ(g->fault(), c.refusal) << c.name;
    now->store(now->load() + kHour);  // a fresh window for the next case's quota
  }
}

TEST_F(EffectGuard, AbandonedEffectsCountOnlyTowardsTheCeiling) {
  Authority a = authority();
  a.max_calls = 3;
  standard("ar-1", a);
  const auto g = guard();
  // One internal read and one abandoned reservation leave room for two calls.
  EXPECT_EQ(g->check("list_actions", json::Value::object(), nullptr).kind,
            vok_runtime::guard::Verdict::Kind::Allow);
  const Invocation dropped = call(read);
  ASSERT_TRUE(g->prepare(scope, dropped));
  ASSERT_TRUE(g->aborted(scope, dropped, false));
  EXPECT_EQ(effect("ar-1", dropped)->phase, EffectPhase::abandoned);
  EXPECT_EQ(drive(*g, read, call(read)), "");
  EXPECT_EQ(drive(*g, read, call(read)), "");
  EXPECT_EQ(drive(*g, read, call(read)), "this execution's call limit was reached");

  // The thousandth record of any phase ends every reservation, whatever max_calls says.
  standard("ar-2");
  const auto filled = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
    for (int i = 0; i < 1000; ++i) {
      const automation::Effect e{.run = "ar-2",
                                 .invocation = "old-" + std::to_string(i),
                                 .project = scope,
                                 .action = "notes.read",
                                 .digest = "d",
                                 .risk = RiskTier::Read,
                                 .phase = EffectPhase::abandoned,
                                 .at_ms = 0,
                                 .quotas = {}};
      VOK_TRY(automation::authority::put_effect(tx, e));
    }
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(drive(*guard("ar-2"), read, call(read, json::Value::object(), "ar-2")),
            "this execution's call limit was reached");
}

TEST_F(EffectGuard, AReservationExpiresWithItsWindow) {
  now->store(hour() + kHour - kMinute);  // 10:59
  standard();
  const auto g = guard();
  const Invocation c = call(write);
  ASSERT_TRUE(g->prepare(scope, c));
  ASSERT_TRUE(folder.store->invocations().create(scope, c));
  now->store(now->load() + kMinute);  // 11:00
  EXPECT_EQ(g->started(scope, c).error().message(), "the effect's quota reservation expired");
  EXPECT_EQ(g->fault(), "the effect's quota reservation expired");
}

TEST_F(EffectGuard, AnApprovedCallTakesOverItsUnrunReservation) {
  standard();
  Invocation pending = call(write);
  pending.status = InvocationStatus::PendingApproval;
  ASSERT_TRUE(folder.store->invocations().create(scope, pending));
  {
    const auto first = guard();  // prepared, then its process ended before running it
    ASSERT_TRUE(first->prepare(scope, pending));
  }
  EXPECT_EQ(quota_used(write_key(), hour()), 1u);
  // An unclaimed prepared change of an approval still pending does not stop the run.
  EXPECT_TRUE(guard()->ensure_current());
  const auto g = guard();
  ASSERT_TRUE(g->prepare(scope, pending));
  EXPECT_EQ(quota_used(write_key(), hour()), 1u);  // no second unit
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 1u);
  Invocation approved = pending;
  approved.status = InvocationStatus::Running;
  ASSERT_TRUE(folder.store->invocations().put(scope, approved));
  ASSERT_TRUE(g->started(scope, approved));
  approved.mark_ok(json::Value::object());
  ASSERT_TRUE(folder.store->invocations().put(scope, approved));
  ASSERT_TRUE(g->ended(scope, approved));
  EXPECT_EQ(effect("ar-1", pending)->phase, EffectPhase::confirmed);

  // Once its window passed, the reservation cannot be taken over.
  standard("ar-2");
  Invocation late = call(write, json::Value::object(), "ar-2");
  late.status = InvocationStatus::PendingApproval;
  ASSERT_TRUE(folder.store->invocations().create(scope, late));
  ASSERT_TRUE(guard("ar-2")->prepare(scope, late));
  now->store(now->load() + kHour);
  EXPECT_EQ(guard("ar-2")->prepare(scope, late).error().message(),
            "the pending action's quota reservation expired");
}

TEST_F(EffectGuard, AStoredCallIsNoNewCall) {
  standard();
  Invocation c = call(read);
  ASSERT_TRUE(folder.store->invocations().create(scope, c));
  // The same call again (a repeat) is refused without stopping the run...
  EXPECT_EQ(guard()->prepare(scope, c).error().message(),
            "the invocation identity was already used");
  EXPECT_FALSE(guard()->fault());
  // ...another call under a used identity stops it.
  Invocation other = c;
  *other.input = json::Value{{"x", 1}};
  const auto g = guard();
  EXPECT_EQ(g->prepare(scope, other).error().message(), "the invocation identity was already used");
  EXPECT_EQ(g->fault(), "the invocation identity was already used");
}

TEST_F(EffectGuard, ReleasingACallSettlesOnlyWhatWasReserved) {
  standard();
  const auto g = guard();
  const Invocation never = call(read);
  EXPECT_TRUE(g->aborted(scope, never, false));
  EXPECT_FALSE(effect("ar-1", never));
  EXPECT_FALSE(g->fault());
  EXPECT_EQ(g->aborted(scope, never, true).error().message(),
            "the effect reservation is unavailable");
  // An interrupted started call leaves its effect uncertain once its record says it did not end.
  standard("ar-2");
  const auto h = guard("ar-2");
  const Invocation cut = call(write, json::Value::object(), "ar-2");
  ASSERT_TRUE(h->prepare(scope, cut));
  ASSERT_TRUE(folder.store->invocations().create(scope, cut));
  ASSERT_TRUE(h->started(scope, cut));
  Invocation failed = cut;
  failed.mark_failed("interrupted");
  ASSERT_TRUE(folder.store->invocations().put(scope, failed));
  ASSERT_TRUE(h->aborted(scope, failed, true));
  EXPECT_EQ(effect("ar-2", cut)->phase, EffectPhase::uncertain);
  EXPECT_EQ(h->fault(), runs::kUnconfirmedEffect);
}

TEST_F(EffectGuard, AfterARestartFinishedCallsAreSettledFromTheirRecords) {
  standard();
  Invocation c = call(write);
  {
    const auto before = guard();  // the process that ran the call and died before its end
    ASSERT_TRUE(before->prepare(scope, c));
    ASSERT_TRUE(folder.store->invocations().create(scope, c));
    ASSERT_TRUE(before->started(scope, c));
  }
  // Still running in the store: an open change nobody here holds.
  EXPECT_EQ(guard()->ensure_current().error().message(),
            "an earlier change is unconfirmed; review its recorded result before continuing");
  c.mark_ok(json::Value::object());
  ASSERT_TRUE(folder.store->invocations().put(scope, c));
  EXPECT_TRUE(guard()->ensure_current());
  EXPECT_EQ(effect("ar-1", c)->phase, EffectPhase::confirmed);

  // A failed change settles uncertain, refuses, and the settlement is rolled back.
  standard("ar-2");
  Invocation d = call(write, json::Value::object(), "ar-2");
  {
    const auto before = guard("ar-2");
    ASSERT_TRUE(before->prepare(scope, d));
    ASSERT_TRUE(folder.store->invocations().create(scope, d));
    ASSERT_TRUE(before->started(scope, d));
  }
  d.mark_failed("broke");
  ASSERT_TRUE(folder.store->invocations().put(scope, d));
  EXPECT_EQ(guard("ar-2")->ensure_current().error().message(),
            "an earlier change is unconfirmed; review its recorded result before continuing");
  EXPECT_EQ(effect("ar-2", d)->phase, EffectPhase::running);
}

TEST_F(EffectGuard, OneRunawayAutomationStopsAtItsOwnQuotaBeforeTheAccountLimit) {
  // The runaway's own window of 5 stops it, and says so; the others keep the account's units.
  standard("ar-1", authority(5));
  standard("ar-2");
  const auto runaway = guard("ar-1");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(drive(*runaway, write, call(write, json::Value{{"i", i}}, "ar-1")), "");
  EXPECT_EQ(drive(*runaway, write, call(write, json::Value::object(), "ar-1")),
            "the automation account limit was reached");
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 5u);
  EXPECT_EQ(drive(*guard("ar-2"), read, call(read, json::Value::object(), "ar-2")), "");
  // The account limit itself: the 1001st guarded call of the hour, over all runs.
  const auto filled = in_tx([&](vok_store::records::RecordTransaction& tx) -> Status {
    for (int i = 0; i < 994; ++i)
      VOK_TRY(tx.quotas().reserve(automation::kAllCallsQuota, hour(), 1000));
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), 1000u);
  standard("ar-3");
  const auto third = guard("ar-3");
  EXPECT_EQ(drive(*third, read, call(read, json::Value::object(), "ar-3")),
            "the automation account limit was reached");
  EXPECT_EQ(third->fault(), "the automation account limit was reached");
  EXPECT_EQ(quota_used(automation::authority::action_quota_key("notes.read", kHour), hour()), 1u);
}

TEST_F(EffectGuard, EightRunsAtOnceOnOneStore) {
  constexpr int kRuns = 8;
  constexpr int kCalls = 12;
  for (int r = 0; r < kRuns; ++r) standard("ar-" + std::to_string(r));
  std::vector<std::string> failures(kRuns);
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kRuns; ++r)
      threads.emplace_back([&, r] {
        const std::string id = "ar-" + std::to_string(r);
        const auto g = guard(id);
        for (int i = 0; i < kCalls && failures[r].empty(); ++i) {
          const auto& d = i % 2 == 0 ? write : read;
          failures[r] = drive(*g, d, call(d, json::Value{{"i", i}}, id));
        }
      });
  }
  for (int r = 0; r < kRuns; ++r) EXPECT_EQ(failures[r], "") << r;
  EXPECT_EQ(quota_used(automation::kAllCallsQuota, hour()), std::uint32_t{kRuns * kCalls});
  EXPECT_EQ(quota_used(write_key(), hour()), std::uint32_t{kRuns * kCalls / 2});
  for (int r = 0; r < kRuns; ++r) {
    const auto effects = VOK_MUST(in_tx([&](vok_store::records::RecordTransaction& tx) {
      return automation::authority::run_effects(tx, "ar-" + std::to_string(r));
    }));
    EXPECT_EQ(effects.size(), std::size_t{kCalls});
    for (const auto& e : effects) EXPECT_EQ(e.phase, EffectPhase::confirmed);
  }
}

}  // namespace
}  // namespace vok_orchestrate::testing
