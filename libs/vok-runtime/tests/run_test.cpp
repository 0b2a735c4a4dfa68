// The run pipeline and deferred approvals on a real store folder: which calls run, wait or
// are refused, what is recorded before and after the adapter, claims of pending records,
// crashes, atomic publication, pictures, produced files and the call guard's bookings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

#include "engine_fakes.hpp"
#include "vok_core/project.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/inputs.hpp"
#include "vok_runtime/engine/pending.hpp"
#include "vok_runtime/engine/recovery.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_runtime::testing {
namespace {

using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::json::Value;
using vok_os::sync::CancelToken;
using vok_tools::ActionOutput;
using vok_tools::RunCtx;
using Verdict = guard::Verdict;
using engine::descriptor_fingerprint;
using engine::Engine;
using vok_tools::Registry;

// An adapter "t" whose actions the test declares and whose run the test scripts.
class ScriptedAdapter final : public Adapter {
 public:
  using Run =
      std::function<vok_tools::Result<ActionOutput>(std::string_view, const Value&, const RunCtx&)>;
  // Read afresh by each actions() call. Tests that need another declaration build a second adapter
  // instead of editing this list on the registered one.
  std::vector<ActionDescriptor> offered;
  // Unless a test replaces it, the script echoes its input as output, which lets a test compare a
  // record's output with what it sent.
  Run script = [](std::string_view, const Value& input, const RunCtx&) {
    return vok_tools::Result<ActionOutput>(ActionOutput(input));
  };
  // Atomic because one test lets several threads run calls against the same adapter.
  std::atomic<int> runs{0};
  Value last_input;

  std::string name() override { return "t"; }
  std::vector<ActionDescriptor> actions() override { return offered; }
  vok_tools::Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& ctx,
                                      const CancelToken&) override {
    // Counted before the script runs, so a call whose script throws or returns an error still
    // counts as having reached the adapter.
    ++runs;
    // Keeps the input as the engine passed it on, which may differ from what the caller sent once
    // artifact references are resolved.
    last_input = input;
    return script(action, input, ctx);
  }
};

// A guard that answers `verdict` and refuses the stage named in `refuse` with "no <stage>";
// it records the stages it was told of.
class ScriptedGuard final : public guard::CallGuard {
 public:
  Verdict verdict = Verdict::allow();
  // Empty by default, which equals no stage name, so every stage passes.
  std::string refuse;
  std::vector<std::string> told;

  Verdict check(std::string_view, const Value&, const ActionDescriptor*) override {
    told.push_back("check");
    return verdict;
  }
  guard::GuardStatus prepare(std::string_view, const Invocation&) override {
    return stage("prepare");
  }
  guard::GuardStatus started(std::string_view, const Invocation&) override {
    return stage("started");
  }
  guard::GuardStatus ended(std::string_view, const Invocation&) override { return stage("ended"); }
  guard::GuardStatus aborted(std::string_view, const Invocation&, bool) override {
    return stage("aborted");
  }

 private:
  guard::GuardStatus stage(std::string name) {
    // Noted before the refusal is decided, so the refused stage itself appears in `told`.
    told.push_back(name);
    if (refuse == name) return std::unexpected(AgentError::not_allowed("no " + name));
    return {};
  }
};

// Builds a descriptor that differs from the others only in name, risk and the person-only flag;
// the summary is fixed so that a test can change it on purpose to alter the action's fingerprint.
ActionDescriptor action(std::string name, RiskTier risk, bool person_only = false) {
  auto d = ActionDescriptor::create(std::move(name), "test action", risk);
  d.person_only = person_only;
  return d;
}

// Gives each test a fresh store, an engine with the scripted adapter and helpers to run a call and
// read back its record. The engine and the fixture share the adapter, so a script set after SetUp
// is the one the next call runs.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.store);
    // Only the id is kept; this setup does not put the project itself in the store.
    project = vok_core::Project::create("p", "target").id.str();
    // One action for each gate rule: a read, a change, a change reserved to a person, and a look.
    adapter->offered = {action("t.read", RiskTier::Read), action("t.change", RiskTier::Mutate),
                        action("t.mine", RiskTier::Mutate, true),
                        action("t.look", RiskTier::Observe)};
    Registry registry;
    registry.register_adapter(adapter);
    // The engine is optional only because it cannot be built before the store has been checked and
    // the registry filled.
    engine.emplace(Engine::create(folder.store, std::move(registry)));
  }

  // Runs a call on the fixture's engine or, when `view` is given, on a guarded, scoped or per-work
  // variant of it. Pictures are left at the request's default, so tests that want them kept call
  // run_action directly.
  Result<Invocation> run(std::string_view name, Value input, bool gated, bool approved,
                         std::optional<Invocation> pending = std::nullopt,
                         const Engine* view = nullptr) {
    return engine::run_action((view ? *view : *engine),
                              {.project = project,
                               .action = name,
                               .input = std::move(input),
                               .gated = gated,
                               .approved = approved,
                               .pending = std::move(pending)},
                              cancel);
  }
  // A failed read is reported as a test failure, while an absent record is simply nullopt.
  // Comparing the result with an invocation therefore also fails when nothing was stored.
  std::optional<Invocation> stored(const Invocation& inv) {
    auto got = folder.store->invocations().get(project, inv.id.str());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
  // Returns 0 when the listing fails, but the expectation has then already failed the test, so the
  // 0 cannot pass for an empty store.
  std::size_t stored_count() {
    auto all = folder.store->invocations().list(project);
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  StoreFolder folder;
  std::string project;
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
  std::optional<Engine> engine;
  CancelToken cancel;
};

// Who may run: every combination of risk, the person-only flag, the guard's verdict and the
// caller's two booleans, with the outcome the engine must give.
TEST_F(RunTest, GateDecidesRunDeferOrRefuse) {
  // The four outcomes: the adapter runs, a pending record is written, or the call is refused with
  // nothing recorded, either for want of an approval route or by the guard's denial.
  enum class Want { Run, Defer, NoRoute, Denied };
  struct Case {
    const char* action;
    // No value means an engine without any guard, which is not the same as a guard that allows: an
    // unapproved t.change waits in the first case and runs in the second.
    std::optional<Verdict::Kind> guard;
    bool gated, approved;
    Want want;
  };
  using K = Verdict::Kind;
  // Denial wins over every approval. A person-only action needs both booleans, even under an
  // allowing guard. When the guard asks, a change runs only if the call is both gated and
  // approved, and otherwise waits; a read or a look has no pending state to wait in and is refused
  // even with both booleans set.
  const Case cases[] = {
      {"t.read", std::nullopt, false, false, Want::Run},
      {"t.read", K::Allow, false, false, Want::Run},
      {"t.read", K::Ask, true, true, Want::NoRoute},
      {"t.read", K::Deny, true, true, Want::Denied},
      {"t.change", std::nullopt, false, false, Want::Defer},
      {"t.change", std::nullopt, false, true, Want::Run},
      {"t.change", std::nullopt, true, false, Want::Defer},
      {"t.mine", std::nullopt, false, true, Want::Defer},
      {"t.mine", std::nullopt, true, true, Want::Run},
      {"t.change", K::Allow, false, false, Want::Run},
      {"t.mine", K::Allow, false, true, Want::Defer},
      {"t.mine", K::Allow, true, true, Want::Run},
      {"t.change", K::Ask, false, true, Want::Defer},
      {"t.change", K::Ask, true, true, Want::Run},
      {"t.change", K::Deny, true, true, Want::Denied},
      // A look never waits for a person: it runs unless the guard refuses it.
      {"t.look", std::nullopt, false, false, Want::Run},
      {"t.look", K::Allow, false, false, Want::Run},
      {"t.look", K::Ask, true, true, Want::NoRoute},
      {"t.look", K::Deny, true, true, Want::Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << " guard " << (c.guard ? int(*c.guard) : -1)
                                      << " gated " << c.gated << " approved " << c.approved);
    // All rows share one adapter and one store, so each row is judged by the difference from these
    // two readings.
    const int before = adapter->runs;
    const std::size_t records = stored_count();
    // Guarding gives a new view and leaves the fixture's engine as it was, so one row's guard does
    // not carry over into the next.
    Engine view = *engine;
    if (c.guard) {
      auto g = std::make_shared<ScriptedGuard>();
      g->verdict = *c.guard == K::Deny  ? Verdict::deny("over budget")
                   : *c.guard == K::Ask ? Verdict::ask()
                                        : Verdict::allow();
      view = engine->guarded(g);
    }
    auto got = run(c.action, Value{{"n", 1}}, c.gated, c.approved, std::nullopt, &view);
    switch (c.want) {
      case Want::Run:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->status, InvocationStatus::Ok);
        EXPECT_EQ(adapter->runs, before + 1);
        // The returned invocation must equal the stored one in full, so a field set only on the
        // returned copy would fail here.
        EXPECT_EQ(stored(*got), *got);
        break;
      case Want::Defer:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->status, InvocationStatus::PendingApproval);
        // The asking process, for recovery to tell an open question from one left behind.
        EXPECT_EQ(got->pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(got->pid_start, process::own_start());
        // The fingerprint kept with the question is what later lets a run notice that the action's
        // declaration has changed since it was asked.
        EXPECT_EQ(
            got->descriptor,
            descriptor_fingerprint(*engine::tools_for(view, project).descriptor(c.action)).value());
        EXPECT_EQ(adapter->runs, before);
        EXPECT_EQ(stored(*got), *got);
        break;
      case Want::NoRoute:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "this operation has no guarded approval route");
        // A refusal at the gate leaves no trace in the store, unlike a call that waits or one that
        // fails inside its adapter.
        EXPECT_EQ(stored_count(), records);
        break;
      case Want::Denied:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "over budget");
        EXPECT_EQ(stored_count(), records);
        break;
    }
  }
}

// The writer's pid and process start are stored together, since a pid alone can be reused by a
// later process.
TEST_F(RunTest, FinishedCallIsRecordedWithWriterAndOutput) {
  auto got = run("t.read", Value{{"q", "x"}}, false, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->output, (Value{{"q", "x"}}));
  EXPECT_EQ(got->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(got->pid_start);
  EXPECT_TRUE(got->finished_at);
  EXPECT_EQ(got->descriptor->size(), 64u);
  EXPECT_EQ(stored(*got), *got);
}

TEST_F(RunTest, ScopeAndUnknownActionWriteNothing) {
  // This view is scoped to "another" while the request still names the fixture's project; the
  // mismatch is refused although the action itself exists.
  const Engine other = engine->scoped_for(engine->registry(), "another");
  auto scoped = run("t.read", Value::object(), false, false, std::nullopt, &other);
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().message(), "the tool view belongs to a different project");
  // Approval does not help an action that no adapter offers, and the count below shows that
  // neither refusal was recorded.
  auto unknown = run("t.nothing", Value::object(), false, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown action: t.nothing");
  EXPECT_EQ(stored_count(), 0u);
}

// With both booleans set and no record handed in, the engine does not demand an earlier question:
// the person-only action runs at once under a record of its own.
TEST_F(RunTest, GatedCallWithoutPendingRecordIsANewCall) {
  auto got = run("t.mine", Value{{"n", 2}}, true, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, InvocationStatus::Ok);
  EXPECT_EQ(stored_count(), 1u);
}

TEST_F(RunTest, ApprovedPendingRecordRunsOnceUnderItsId) {
  // Writes the question to the store without calling the adapter. The returned copy is what the
  // approving side later hands back to run_action.
  auto pending = engine::pending_approval(*engine, project, "t.change", Value{{"n", 3}});
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->status, InvocationStatus::PendingApproval);
  EXPECT_EQ(stored(*pending), *pending);

  auto ran = run("t.change", Value{{"n", 3}}, true, true, *pending);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->id, pending->id);
  EXPECT_EQ(ran->status, InvocationStatus::Ok);
  // Still one record: the run turned the pending record into the finished one instead of adding a
  // second.
  EXPECT_EQ(stored_count(), 1u);

  // The same approval again: the stored record is no longer the pending one.
  auto again = run("t.change", Value{{"n", 3}}, true, true, *pending);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "another execution already claimed this approval");
  EXPECT_EQ(adapter->runs, 1);
  // Declining it now is refused too, and the run's record stays.
  auto denied = engine::deny_pending(*engine, project, *pending);
  // Declining is checked against the stored record, not the caller's copy, which here still says
  // pending although the call has already run.
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "the approval's action changed before it was declined");
  EXPECT_EQ(stored(*pending)->status, InvocationStatus::Ok);
}

TEST_F(RunTest, AnApprovalThisProcessStillAsksOutlivesRecovery) {
  auto pending = engine::pending_approval(*engine, project, "t.change", Value{{"n", 9}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(pending->pid_start, process::own_start());
  // Recovery closes nothing because the record's pid and start belong to this process, which is
  // still alive to answer it.
  EXPECT_EQ(engine::recover_interrupted(*engine).value(), 0u);
  EXPECT_EQ(stored(*pending), *pending);
  // Recovery must also leave the question usable: the untouched record can still be claimed and
  // run.
  ASSERT_TRUE(run("t.change", Value{{"n", 9}}, true, true, *pending));
  EXPECT_EQ(adapter->runs, 1);
}

TEST_F(RunTest, OnlyARecordStillAwaitingApprovalRuns) {
  // The stored record handed back as it is now: declined, or already run.
  auto declined = engine::pending_approval(*engine, project, "t.change", Value{{"n", 7}});
  ASSERT_TRUE(declined);
  ASSERT_TRUE(engine::deny_pending(*engine, project, *declined));
  // Read again from the store, so the copy handed in carries the Denied status. The stale copy,
  // which still says pending, is covered by the tests of repeated runs.
  const Invocation denied = *stored(*declined);
  auto replayed = run("t.change", Value{{"n", 7}}, true, true, denied);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().message(), "this approval was declined");
  // The refused replay must not rewrite the record, not even its finishing time.
  EXPECT_EQ(stored(*declined), denied);

  auto pending = engine::pending_approval(*engine, project, "t.change", Value{{"n", 8}});
  ASSERT_TRUE(pending);
  ASSERT_TRUE(run("t.change", Value{{"n", 8}}, true, true, *pending));
  const Invocation done = *stored(*pending);
  ASSERT_EQ(done.status, InvocationStatus::Ok);
  auto again = run("t.change", Value{{"n", 8}}, true, true, done);
  ASSERT_FALSE(again);
  // A finished record gets the same message as a lost claim, while a declined one has its own.
  EXPECT_EQ(again.error().message(), "another execution already claimed this approval");
  EXPECT_EQ(stored(*pending), done);
  // The single run belongs to the second record; neither the declined call nor either replay
  // reached the adapter.
  EXPECT_EQ(adapter->runs, 1);
}

TEST_F(RunTest, ConcurrentRunsOfOnePendingRecordClaimItOnce) {
  auto pending = engine::pending_approval(*engine, project, "t.change", Value{{"n", 4}});
  ASSERT_TRUE(pending);
  constexpr int kRunners = 6;
  // Holds the threads until all six have arrived, so that their claims overlap instead of
  // following one another as the threads start.
  std::latch go(kRunners);
  std::atomic<int> ok{0}, claimed{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i)
    runners.emplace_back([&] {
      go.arrive_and_wait();
      auto got = engine::run_action(*engine,
                                    {.project = project,
                                     .action = "t.change",
                                     .input = Value{{"n", 4}},
                                     .gated = true,
                                     .approved = true,
                                     .pending = *pending},
                                    cancel);
      if (got) ++ok;
      // Losers are counted only by this exact message. One winner and five such losers make up all
      // six runners, so a runner that failed for any other reason breaks the sum.
      if (!got && got.error().message() == "another execution already claimed this approval")
        ++claimed;
    });
  for (auto& t : runners) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(claimed, kRunners - 1);
  // The decisive count: an approval given once must not cause the change twice, whatever the
  // callers were told.
  EXPECT_EQ(adapter->runs, 1);
}

TEST_F(RunTest, PendingRecordMustStillDescribeTheCall) {
  auto pending =
      engine::pending_approval(*engine, project, "t.change", Value{{"n", 5}, {"m", "a"}});
  ASSERT_TRUE(pending);
  // Hands in the same pending record each time while the input or the engine view varies, so every
  // refusal comes from comparing the call with the record and not from the record's status.
  const auto refused = [&](Value input, const Engine& view) {
    auto got = run("t.change", std::move(input), true, true, *pending, &view);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the reviewed action changed before execution");
  };
  // One changed field is enough, even though the other still matches.
  refused(Value{{"n", 5}, {"m", "b"}}, *engine);
  refused(Value{{"n", 5.0}, {"m", "a"}}, *engine);  // same value, another representation
  // The record was made outside any work, so running it from a view bound to "w1" counts as a
  // different call even with identical input.
  refused(Value{{"n", 5}, {"m", "a"}}, engine->for_work("w1"));

  // The action's declared meaning changed since the record was made.
  auto changed = std::make_shared<ScriptedAdapter>();
  // Name and risk stay the same; only the summary below differs. That alone makes the call one the
  // person did not review.
  changed->offered = {action("t.change", RiskTier::Mutate)};
  changed->offered[0].summary = "does something else now";
  Registry registry;
  registry.register_adapter(changed);
  refused(Value{{"n", 5}, {"m", "a"}}, engine->scoped(std::move(registry)));

  // A refused attempt does not use up the approval: the record is still pending, unchanged.
  EXPECT_EQ(stored(*pending), *pending);
  EXPECT_EQ(adapter->runs, 0);
}

TEST_F(RunTest, PendingRunDeniedAgainCannotBeRecordedTwice) {
  auto pending = engine::pending_approval(*engine, project, "t.change", Value{{"n", 6}});
  ASSERT_TRUE(pending);
  // Gated but not approved is a call that has to wait, yet its question is already recorded. The
  // attempt ends in a store error rather than a second question, and the first record stays as it
  // was.
  auto got = run("t.change", Value{{"n", 6}}, true, false, *pending);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<AgentError::Store>()) << got.error().message();
  EXPECT_EQ(stored(*pending), *pending);
}

TEST_F(RunTest, PendingApprovalRules) {
  // Reads and looks change nothing, so there is nothing for a person to approve; they are refused
  // before anything is stored.
  for (const char* unchanging : {"t.read", "t.look"}) {
    auto read = engine::pending_approval(*engine, project, unchanging, Value::object());
    ASSERT_FALSE(read) << unchanging;
    EXPECT_EQ(read.error().message(), "only a change can await approval");
  }
  auto unknown = engine::pending_approval(*engine, project, "t.gone", Value::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown action: t.gone");
  EXPECT_EQ(stored_count(), 0u);

  auto asking = std::make_shared<ScriptedGuard>();
  asking->verdict = Verdict::ask();
  // An asking guard does not stand in the way of recording, since asking is just what the record
  // is for. A denying guard, below, stops it with the guard's own words.
  auto recorded =
      engine::pending_approval(engine->guarded(asking), project, "t.change", Value::object());
  ASSERT_TRUE(recorded) << recorded.error().message();
  // The input names no artifact, so the record lists none as used.
  EXPECT_TRUE(recorded->consumed.empty());
  EXPECT_EQ(recorded->pid, static_cast<std::uint32_t>(::getpid()));

  auto denying = std::make_shared<ScriptedGuard>();
  denying->verdict = Verdict::deny("not here");
  auto refused =
      engine::pending_approval(engine->guarded(denying), project, "t.change", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not here");
}

TEST_F(RunTest, DenyingTwiceRefusesTheSecond) {
  auto pending = engine::pending_approval(*engine, project, "t.change", Value::object());
  ASSERT_TRUE(pending);
  ASSERT_TRUE(engine::deny_pending(*engine, project, *pending));
  auto declined = stored(*pending);
  EXPECT_EQ(declined->status, InvocationStatus::Denied);
  EXPECT_TRUE(declined->finished_at);
  // Declining finishes the record, but it is not a failure, so no error text is stored.
  EXPECT_FALSE(declined->error);
  // The caller's copy still says pending while the stored record is already Denied; that
  // difference is what refuses the second attempt.
  auto second = engine::deny_pending(*engine, project, *pending);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "the approval's action changed before it was declined");
}

TEST_F(RunTest, ArtifactReferenceIsResolvedConsumedAndPinned) {
  auto kept = folder.store->blobs().put("report body");
  ASSERT_TRUE(kept);
  // The id comes from the stored blob and 11 is the byte length of "report body". The name
  // "report.txt" is what the calls below use to refer to it.
  auto artifact =
      vok_core::Artifact::create(*kept, vok_core::ArtifactKind::Fixed::Text, "report.txt", 11,
                                 vok_core::artifact::Ingested{"report.txt"});
  ASSERT_TRUE(folder.store->projects().put_artifact(project, artifact));
  const Engine strict = engine->guarded(std::make_shared<AllowGuard>());

  auto pending =
      engine::pending_approval(strict, project, "t.change", Value{{"artifact", "report.txt"}});
  ASSERT_TRUE(pending) << pending.error().message();
  // The pending record holds the artifact's id in place of the name, so what the person approves
  // is tied to particular content and not to a name that might later stand for something else.
  EXPECT_EQ((*pending->input)["artifact"], kept->str());
  // Approved with the reference as the model wrote it: not the call that was reviewed.
  auto unresolved = run("t.change", Value{{"artifact", "report.txt"}}, true, true, *pending);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "the reviewed action changed before execution");

  auto ran =
      run("t.read", Value{{"artifact", "art:report.txt"}}, false, false, std::nullopt, &strict);
  ASSERT_TRUE(ran) << ran.error().message();
  // The reference also works with the "art:" prefix. The record lists the artifact as consumed,
  // and the adapter receives the id rather than the written name.
  EXPECT_EQ(ran->consumed, std::vector<vok_core::ArtifactId>{*kept});
  EXPECT_EQ(adapter->last_input["artifact"], kept->str());

  // An unresolvable reference fails the call itself, with an error that names it, instead of
  // passing the text on to the adapter.
  auto missing = run("t.read", Value{{"artifact", "nothing"}}, false, false, std::nullopt, &strict);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "artifact not found: nothing");
}

TEST_F(RunTest, AdapterFailureAndCrashAreFailedRecords) {
  struct Case {
    std::function<void()> raise;
    const char* error;
  };
  // The three kinds of throw leave different texts: an exception gives its what(), a thrown string
  // gives itself, and anything else, such as the number 42, becomes "unknown cause".
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); },
       "tool error: `t.read` crashed: disk on fire"},
      {[] { throw 42; }, "tool error: `t.read` crashed: unknown cause"},
      {[] { throw std::string("plain text"); }, "tool error: `t.read` crashed: plain text"},
  };
  for (const auto& c : cases) {
    adapter->script = [&](std::string_view, const Value&,
                          const RunCtx&) -> vok_tools::Result<ActionOutput> {
      c.raise();
      return ActionOutput(Value());
    };
    auto got = run("t.read", Value::object(), false, false);
    // A crash does not surface as an error of run_action: the caller gets an invocation whose
    // status says Failed, and the same is stored.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, InvocationStatus::Failed);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(stored(*got), *got);
  }
  // An error the adapter returns in the ordinary way is recorded with its own message, without the
  // "crashed" wording used for throws.
  adapter->script = [](std::string_view, const Value&, const RunCtx&) {
    return vok_tools::Result<ActionOutput>(
        std::unexpected(vok_tools::AdapterError::bad_input("t.read", "no path")));
  };
  auto failed = run("t.read", Value::object(), false, false);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, InvocationStatus::Failed);
  EXPECT_EQ(failed->error, vok_tools::AdapterError::bad_input("t.read", "no path").message());
}

TEST_F(RunTest, RunContextCarriesTheCall) {
  // Optionals, so that a context field left unset can be told apart from one set to an empty text.
  std::optional<std::string> seen_invocation, seen_project, seen_work;
  std::optional<std::filesystem::path> seen_workspace;
  adapter->script = [&](std::string_view, const Value&, const RunCtx& ctx) {
    seen_invocation = ctx.invocation;
    seen_project = ctx.project;
    seen_work = ctx.work;
    seen_workspace = ctx.workspace;
    return vok_tools::Result<ActionOutput>(ActionOutput(Value()));
  };
  // The work id comes from the engine view and not from the request; it must reach both the
  // context and the stored call.
  const Engine view = engine->for_work("job-1");
  auto got = run("t.read", Value::object(), false, false, std::nullopt, &view);
  ASSERT_TRUE(got);
  EXPECT_EQ(seen_invocation, got->id.str());
  EXPECT_EQ(seen_project, project);
  EXPECT_EQ(seen_work, "job-1");
  EXPECT_EQ(got->work, "job-1");
  // The workspace is named by project alone: the work id "job-1" is not part of the path.
  EXPECT_EQ(seen_workspace, folder.store->root() / "workspaces" / project);
}

// Pictures are filed for a caller that takes them, and only when there are any; a caller
// that does not take them (a person's or a client's direct run) leaves none filed.
TEST_F(RunTest, PicturesAreFiledOnlyWhenThereAreAny) {
  adapter->script = [](std::string_view, const Value& input, const RunCtx&) {
    ActionOutput out{Value()};
    if (input.contains("png")) out = std::move(out).with_image("image/png", "PNG");
    return vok_tools::Result<ActionOutput>(std::move(out));
  };
  // Goes around the fixture's run() because only a request with `keep_pictures` set has its
  // pictures filed.
  auto kept = [&](Value input) {
    return engine::run_action(
        *engine,
        {.project = project, .action = "t.read", .input = std::move(input), .keep_pictures = true},
        cancel);
  };
  auto with = kept(Value{{"png", true}});
  ASSERT_TRUE(with);
  auto without = kept(Value::object());
  ASSERT_TRUE(without);
  auto unkept = run("t.read", Value{{"png", true}}, false, false);
  ASSERT_TRUE(unkept);
  EXPECT_TRUE(engine->pictures()->take(without->id.str()).empty());
  EXPECT_TRUE(engine->pictures()->take(unkept->id.str()).empty());
  // Pictures are filed under the invocation's id, so the caller collects exactly those of its own
  // call.
  auto taken = engine->pictures()->take(with->id.str());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(*taken[0].data, "PNG");
}

// A run that fails after its tool answered (here its produced file cannot be stored) hands
// its caller no invocation to take pictures for, so it files none; its record is finished
// as failed with that error rather than left running.
TEST_F(RunTest, ARunThatFailsAfterItsToolAnsweredIsRecordedFailedWithoutPictures) {
  std::string id;
  adapter->script = [&](std::string_view, const Value&, const RunCtx& ctx) {
    // The failing run returns only an error, so the context is the one place from which the test
    // can learn the id of the record to inspect.
    id = ctx.invocation.value_or("");
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value())
            .with_image("image/png", "PNG")
            .with_artifact(vok_tools::ProducedArtifact::bytes(vok_core::ArtifactKind::Fixed::Text,
                                                              "out.txt", "made by the call")));
  };
  // Removing the table makes storing the produced file fail while the invocation records stay
  // usable, so the error arises after the adapter has answered.
  ASSERT_EQ(vok_test::run_sql(folder.dir.path() / "meta.db", "DROP TABLE artifacts"), "");
  auto got = engine::run_action(
      *engine,
      {.project = project, .action = "t.read", .input = Value::object(), .keep_pictures = true},
      cancel);
  ASSERT_FALSE(got);
  // A non-empty id proves that the script ran; without it the checks below could pass for a call
  // that was refused early.
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(engine->pictures()->take(id).empty());
  auto recorded = folder.store->invocations().get(project, id);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->status, InvocationStatus::Failed);
  // The record carries the same message the caller received, so the two accounts of the failure
  // agree.
  EXPECT_EQ((*recorded)->error, got.error().message());
}

TEST_F(RunTest, ProducedFilesAreKeptAndListed) {
  adapter->script = [](std::string_view, const Value&, const RunCtx&) {
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value()).with_artifact(vok_tools::ProducedArtifact::bytes(
            vok_core::ArtifactKind::Fixed::Text, "out.txt", "made by the call")));
  };
  auto got = run("t.change", Value::object(), false, true);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->produced.size(), 1u);
  // The id follows from the bytes alone, so the test can compute it without asking the store; the
  // file name plays no part in it.
  EXPECT_EQ(got->produced[0], vok_core::ArtifactId::of_bytes("made by the call"));
  EXPECT_EQ(stored(*got)->produced, got->produced);
}

TEST_F(RunTest, AtomicPublicationUncommittedFailsTheRecord) {
  adapter->script = [](std::string_view, const Value&, const RunCtx& ctx) {
    // Asking for atomic publication moves the duty to finish the record from the engine to the
    // adapter. This script asks and then returns without committing.
    EXPECT_TRUE(ctx.request_atomic_publication());
    return vok_tools::Result<ActionOutput>(ActionOutput(Value("ignored")));
  };
  auto got = run("t.read", Value::object(), false, false);
  ASSERT_TRUE(got) << got.error().message();
  // The adapter's answer does not count as success here: without the promised commit the call is
  // recorded as failed.
  EXPECT_EQ(got->status, InvocationStatus::Failed);
  EXPECT_EQ(got->error, "Atomic publication was not committed");
  EXPECT_EQ(stored(*got), *got);
}

TEST_F(RunTest, AtomicPublicationCommittedIsTheResult) {
  vok_store::Store& store = *folder.store;
  adapter->script = [&](std::string_view, const Value&, const RunCtx& ctx) {
    EXPECT_TRUE(ctx.request_atomic_publication());
    // The engine has already stored the call by the time the adapter runs, and this observed state
    // is the starting point the publication is prepared from.
    auto observed = store.invocations().get(*ctx.project, *ctx.invocation);
    EXPECT_TRUE(observed && *observed);
    auto blob = store.blobs().put("published bytes");
    EXPECT_TRUE(blob);
    // The size 15 is the byte length of "published bytes", and the artifact names the running
    // invocation as its producer.
    const auto output =
        vok_core::Artifact::create(*blob, vok_core::ArtifactKind::Fixed::Text, "out.txt", 15,
                                   vok_core::artifact::Produced{(*observed)->id});
    // A copy, because preparation needs both states: the record as observed and the record as it
    // should stand after the commit.
    Invocation completed = **observed;
    completed.produced.push_back(output.id);
    completed.mark_ok(Value{{"published", true}});
    auto prepared =
        store.guarded().prepare_publication(*ctx.project, **observed, completed, {output});
    EXPECT_TRUE(prepared) << prepared.error().message();
    // The epoch has to be taken before the write, which names it in its watch condition on the
    // "design" collection.
    auto epoch = store.guarded().register_watch(*ctx.project, {"design"});
    EXPECT_TRUE(epoch);
    // One write carries both the update of the design item and the finished record, so that they
    // are committed together. The publication part names the same item, "d1", that the update
    // writes.
    vok_store::GuardedWrite write{
        .updates = {{"design", "d1", *ctx.project, Value{{"title", "x"}}, std::nullopt}},
        .limits = {.max_value_bytes = 131072, .max_total_bytes = 1 << 20, .max_items = 128},
        .watch = vok_store::WatchCondition{*ctx.project, {"design"}, *epoch},
        .publication = vok_store::PublicationWrite{std::move(*prepared), {{"design", "d1"}}}};
    auto written = store.guarded().write(write);
    // Two things are checked: that the write did not fail, and that its answer was true.
    EXPECT_TRUE(written && *written) << (written ? "" : written.error().message());
    // Whatever the adapter answers afterwards, the committed record stands.
    return vok_tools::Result<ActionOutput>(
        ActionOutput(Value("late")).with_image("image/png", "PNG"));
  };
  auto got = run("t.read", Value::object(), false, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, InvocationStatus::Ok);
  // The output comes from the record committed by the script; the "late" value it returned
  // afterwards is dropped.
  EXPECT_EQ(got->output, (Value{{"published", true}}));
  EXPECT_EQ(stored(*got), *got);
  EXPECT_TRUE(engine->pictures()->take(got->id.str()).empty());
}

TEST_F(RunTest, GuardBookingsAndRefusals) {
  struct Case {
    const char* refuse;
    std::optional<InvocationStatus> stored_status;  // none: nothing recorded
    std::vector<std::string> told;
  };
  // How far the call gets decides what remains. Refused at "prepare", nothing is stored and
  // nothing needs undoing. Refused at "started", the record already exists and stays Running.
  // Refused at "ended", the record is already Ok. In the last two cases the guard is also told
  // "aborted".
  const Case cases[] = {
      {"", InvocationStatus::Ok, {"check", "prepare", "started", "ended"}},
      {"prepare", std::nullopt, {"check", "prepare"}},
      {"started", InvocationStatus::Running, {"check", "prepare", "started", "aborted"}},
      {"ended", InvocationStatus::Ok, {"check", "prepare", "started", "ended", "aborted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse);
    auto g = std::make_shared<ScriptedGuard>();
    g->refuse = c.refuse;
    const std::size_t before = stored_count();
    const Engine view = engine->guarded(g);
    auto got = run("t.read", Value::object(), false, false, std::nullopt, &view);
    // True when the text is not empty, that is, when the row names a stage to refuse. The caller
    // then gets the guard's error even in the "ended" row, where the record says Ok.
    if (*c.refuse) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::string("no ") + c.refuse);
    } else {
      ASSERT_TRUE(got) << got.error().message();
    }
    // The whole sequence is compared, so a stage told twice, left out or out of order fails the
    // row.
    EXPECT_EQ(g->told, c.told);
    if (!c.stored_status) {
      EXPECT_EQ(stored_count(), before);
      continue;
    }
    auto all = folder.store->invocations().list(project);
    ASSERT_TRUE(all);
    // Rows share the store, so the earlier count is the baseline: each recorded call adds exactly
    // one record, whatever stage was refused.
    ASSERT_EQ(all->size(), before + 1);
    bool found = false;
    for (const auto& inv : *all) found = found || inv.status == *c.stored_status;
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace vok_runtime::testing
