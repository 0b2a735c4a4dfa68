// The per-project orchestrators against a fake factory: one orchestrator per project however
// many ask at once, a failed creation tried again, events forwarded into the application's
// channel, a gone project of the work listing skipped with a warning and a failing one passed
// by; and the orchestrator set's answering rules.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

// Stands in for a project's orchestrator: the absent base supplies the rest, while this class
// overrides the event feed, the team and the schedules. Tests drive it from outside by sending on
// `events` and read back which role took an answer from `answered`.
class FakeOrchestrator final : public vok_orchestrate::AbsentOrchestrator {
 public:
  explicit FakeOrchestrator(std::string project)
      : AbsentOrchestrator(project), events(OrchEvents::channel(16)) {}
  OrchEvents::Receiver subscribe() override { return events.subscribe(); }
  vok_orchestrate::TeamRole& team() override { return team_; }
  vok_orchestrate::SchedulesRole& schedules() override { return schedules_; }

  // Public so that a test can send as the project itself. Receivers come from `subscribe`, and one
  // that subscribes after a send does not get that event.
  OrchEvents::Sender events;
  // Written by both roles in different shapes, so the text tells which path an answer took:
  // "t1/q1" from the team, "run r1" from the schedules. A later answer overwrites an earlier one,
  // and it stays empty until one arrives.
  std::string answered;

 private:
  struct Team final : vok_orchestrate::AbsentTeam {
    explicit Team(FakeOrchestrator& o) : o(o) {}
    // The list is fixed and answering does not shorten it. The entry for t2 carries no question,
    // so a search by question id has to cope with an empty optional as well as find q1 under t1.
    std::vector<TaskQuestion> questions() override { return {{"t1", "q1"}, {"t2", std::nullopt}}; }
    vok_orchestrate::Status answer_question(std::string_view task, std::string_view question,
                                            ApprovalDecision) override {
      o.answered = std::string(task) + "/" + std::string(question);
      return {};
    }
    // Refers back to the orchestrator that holds this role as a member, so the reference is valid
    // exactly as long as the role itself.
    FakeOrchestrator& o;
  };
  struct Schedules final : vok_orchestrate::AbsentSchedules {
    explicit Schedules(FakeOrchestrator& o) : o(o) {}
    // Records the run alone; the other two strings and the decision are dropped, so a test cannot
    // check them through `answered`.
    vok_orchestrate::Status answer_automation_question(std::string_view run, std::string_view,
                                                       std::string_view,
                                                       ApprovalDecision) override {
      o.answered = "run " + std::string(run);
      return {};
    }
    FakeOrchestrator& o;
  };
  // Each role gets `*this` while the orchestrator is still being constructed. That is fine because
  // the role constructors merely bind the reference and read nothing through it.
  Team team_{*this};
  Schedules schedules_{*this};
};

// Makes a new fake on each call and does no sharing of its own, so when several callers end up
// with the same pointer, that comes from the `Orchestrators` set under test.
class FakeFactory final : public OrchestratorFactory {
 public:
  vok_orchestrate::Result<SharedOrchestrator> make(
      const vok_sdk::Vok&, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate>) override {
    // Counted before the refusal below is considered, so a refused creation counts as a call too.
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the race window
    // The exchange reads and clears the flag in one step: setting it once refuses exactly one
    // creation, even with several callers, and the next one succeeds.
    if (fail_next.exchange(false))
      return std::unexpected(vok_orchestrate::OrchError::not_allowed("factory refused"));
    return std::make_shared<FakeOrchestrator>(project.id.str());
  }
  vok_orchestrate::Result<std::vector<std::string>> projects_with_work(
      const vok_store::Store&) override {
    return work;
  }
  // This stand-in routes no webhook.
  vok_orchestrate::Result<std::optional<vok_orchestrate::automation::WebhookEndpoint>>
  webhook_route(const vok_store::Store&, std::string_view) override {
    return std::nullopt;
  }
  // Atomic, like the flag below, because `make` can run on several caller threads while the test's
  // own thread reads the count.
  std::atomic<int> calls{0};
  std::atomic<bool> fail_next{false};
  // Project ids handed out as they stand, in this order. Nothing checks that such a project
  // exists, which lets a test list one that does not.
  std::vector<std::string> work;
};

vok_sdk::Vok test_facade(const std::filesystem::path& root) {
  return VOK_MUST(vok_sdk::Vok::builder()
                      .store_root(root)
                      .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                      .build());
}

// Members are built in the order written and destroyed in reverse: the environment guard and the
// directory must exist before `test_facade` opens a store there, and must outlast the facade and
// the set.
struct Fixture {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  vok_sdk::Vok vok = test_facade(root.path());
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  // The receiving half of the approval channel is dropped at once. The tests on this set need no
  // card answered, since the fake factory ignores the gate it is given.
  std::shared_ptr<Orchestrators> set =
      std::make_shared<Orchestrators>(factory, vok_turn::approval::ChannelApprover::channel().first,
                                      OrchEvents::channel(kOrchEventCapacity));
};

TEST(Orchestrators, ConcurrentGetsOfOneProjectBuildOnce) {
  Fixture f;
  const auto project = VOK_MUST(f.vok.create_project("alpha", ""));
  // Holds all eight threads until the last has arrived, so that the calls to `get` overlap instead
  // of running one after another.
  std::latch go(8);
  // Sized before the threads start: each thread writes its own slot and the vector never grows, so
  // no lock is needed.
  std::vector<SharedOrchestrator> got(8);
  {
    // The inner block matters: leaving it joins the threads, so the checks below read `got` and
    // the call count after every write is finished.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = VOK_MUST(f.set->get(f.vok, project));
      });
  }
  EXPECT_EQ(f.factory->calls.load(), 1);
  for (const auto& o : got) EXPECT_EQ(o, got.front());
}

TEST(Orchestrators, AFailedCreationIsTriedAgain) {
  Fixture f;
  const auto project = VOK_MUST(f.vok.create_project("alpha", ""));
  f.factory->fail_next = true;
  auto first = f.set->get(f.vok, project);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "factory refused");
  // A refusal must leave no entry behind, otherwise the second `get` could find the failed one
  // instead of calling the factory again.
  EXPECT_TRUE(f.set->list().empty());
  EXPECT_TRUE(f.set->get(f.vok, project));
  EXPECT_EQ(f.factory->calls.load(), 2);
}

TEST(Orchestrators, EventsOfEveryProjectReachTheApplicationChannel) {
  Fixture f;
  // Subscribed before any project is opened, so neither event can be sent before this listener
  // exists.
  auto listener = f.set->subscribe();
  const auto a = VOK_MUST(f.set->get(f.vok, VOK_MUST(f.vok.create_project("alpha", ""))));
  const auto b = VOK_MUST(f.set->get(f.vok, VOK_MUST(f.vok.create_project("beta", ""))));
  // The cast holds because the orchestrators in this set all come from `FakeFactory`, which makes
  // no other type.
  std::static_pointer_cast<FakeOrchestrator>(a)->events.send(vok_core::json::Value("from a"));
  std::static_pointer_cast<FakeOrchestrator>(b)->events.send(vok_core::json::Value("from b"));
  // A set rather than a list, since the two projects have separate feeds and the order in which
  // their events arrive is not part of the promise.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto e = listener.recv(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(e);
    seen.insert(e->get<std::string>());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"from a", "from b"}));
}

// A project's feed that ran ahead of the copy into the set's channel: the set's receivers are
// told how many events they missed, then get the rest.
TEST(Orchestrators, ALagBehindAProjectsFeedReachesTheSetsReceiversWithItsCount) {
  // Room for four events while seven are sent below: 1, 2 and 3 are pushed out before anything is
  // read, which gives the lag of 3, and 4 to 7 remain.
  auto feed = OrchEvents::channel(4);
  auto from = feed.subscribe();
  auto out = OrchEvents::channel(16);
  auto listener = out.subscribe();
  for (int i = 1; i <= 7; ++i) feed.send(vok_core::json::Value(i));
  { auto gone = std::move(feed); }  // the copy ends once it has drained the feed
  // Runs on the test's own thread and its token never cancels, so it returns because the feed's
  // sender is gone. Without the move above, this call would wait forever.
  forward(std::move(from), out, vok_os::sync::CancelToken::never());

  auto lag = listener.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (vok_os::sync::BroadcastError{vok_os::sync::WaitError::lagged, 3}));
  for (int i = 4; i <= 7; ++i) {
    auto got = listener.try_recv();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->get<int>(), i);
  }
  // Empty and not closed, because `out` is still alive here: the end of one project's feed does
  // not end the set's channel.
  EXPECT_EQ(listener.try_recv().error().reason, vok_os::sync::WaitError::empty);
}

TEST(Orchestrators, WakingSkipsAProjectThatIsGone) {
  Fixture f;
  const auto alpha = VOK_MUST(f.vok.create_project("alpha", ""));
  // The missing project comes first, so alpha is reached only if the loop carries on after
  // skipping it.
  f.factory->work = {"gone-project", alpha.id.str()};
  vok_os::log::Capture log;
  ASSERT_TRUE(f.set->wake_scheduled(f.vok));
  ASSERT_EQ(f.set->list().size(), 1U);
  EXPECT_EQ(f.set->list().front()->project(), alpha.id.str());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "work names a project that is gone");
  EXPECT_EQ(events[0].fields, (decltype(events[0].fields){{"project", "gone-project"}}));
}

// One project whose orchestrator cannot be made does not keep the others' work waiting.
TEST(Orchestrators, WakingGoesOnPastAProjectWhoseOrchestratorFails) {
  Fixture f;
  const auto alpha = VOK_MUST(f.vok.create_project("alpha", ""));
  const auto beta = VOK_MUST(f.vok.create_project("beta", ""));
  f.factory->work = {alpha.id.str(), beta.id.str()};
  // Refuses just the first creation. Beta being the one left in the list shows that alpha, listed
  // first, took the refusal and that the loop went on.
  f.factory->fail_next = true;
  vok_os::log::Capture log;
  ASSERT_TRUE(f.set->wake_scheduled(f.vok));
  ASSERT_EQ(f.set->list().size(), 1U);
  EXPECT_EQ(f.set->list().front()->project(), beta.id.str());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "could not start a project's orchestrator");
}

TEST(OrchestratorSet, AnswersTheTaskThatWaitsOnTheQuestion) {
  Fixture f;
  auto o = VOK_MUST(f.set->get(f.vok, VOK_MUST(f.vok.create_project("alpha", ""))));
  OrchestratorSet set{
      .orchestrators = f.set, .orchestrator = nullptr, .automation = nullptr, .open = {}};
  ASSERT_TRUE(set.answer("q1", ApprovalDecision::AllowOnce));
  EXPECT_EQ(std::static_pointer_cast<FakeOrchestrator>(o)->answered, "t1/q1");
  // No team lists q9, so the answer is refused.
  EXPECT_EQ(set.answer("q9", ApprovalDecision::Deny).error().message(),
            "that question is no longer waiting");
}

// A question the stored tasks hold, in a project no orchestrator is open for yet (as the
// "Waiting for you" list shows it), is answered through that project's orchestrator, opened
// for it; one that no task waits on any more is refused as before.
TEST(OrchestratorSet, AQuestionOfAProjectNotOpenYetOpensItsOrchestrator) {
  Fixture f;
  const auto alpha = VOK_MUST(f.vok.create_project("alpha", ""));
  namespace record = vok_orchestrate::record;
  record::TaskRecord task;
  task.id = "t-00000001";
  task.project = alpha.id.str();
  task.owner = "bob";
  task.objective = "write the notes";
  task.origin = record::Origin::external();
  task.state = record::TaskState::Waiting;
  task.created_ms = 1;
  task.question = record::Question{.id = "q-0000000a", .request = {}, .asked_ms = 2, .answer = {}};
  ASSERT_TRUE(record::save_task(*f.vok.engine()->store(), task));
  // A copy that still carries a question, so the two tasks differ in their ids and state. The
  // refusal below therefore has to come from the task being done, not from a missing question.
  record::TaskRecord done = task;
  done.id = "t-00000002";
  done.question->id = "q-0000000b";
  done.state = record::TaskState::Done;
  ASSERT_TRUE(record::save_task(*f.vok.engine()->store(), done));

  OrchestratorSet set{
      .orchestrators = f.set, .orchestrator = nullptr, .automation = nullptr, .open = {}};
  // Installed after construction and called with a project id. It goes through `get`, so an
  // orchestrator opened this way joins the set's list, where the checks below find it.
  set.open = [&](std::string_view project) -> Result<SharedOrchestrator> {
    auto found = VOK_TRY(f.vok.engine()->store()->projects().get(project));
    return f.set->get(f.vok, *found);
  };
  const auto& store = *f.vok.engine()->store();
  EXPECT_EQ(set.answer_with_engine(store, "q-0000000b", ApprovalDecision::Deny).error().message(),
            "that question is no longer waiting");
  // Refusing the finished task's question must not open an orchestrator as a side effect; the list
  // is still empty before the valid answer.
  EXPECT_TRUE(f.set->list().empty());
  ASSERT_TRUE(set.answer_with_engine(store, "q-0000000a", ApprovalDecision::AllowOnce));
  ASSERT_EQ(f.set->list().size(), 1U);
  EXPECT_EQ(std::static_pointer_cast<FakeOrchestrator>(f.set->list().front())->answered,
            "t-00000001/q-0000000a");
}

TEST(OrchestratorSet, AnAutomationQuestionTakesOnceOrDenyAndOneAnswer) {
  Fixture f;
  const auto alpha = VOK_MUST(f.vok.create_project("alpha", ""));
  auto o = VOK_MUST(f.set->get(f.vok, alpha));
  // This and `project` are captured by reference in the lookup below, so assigning to them later
  // changes the stored question that the next answer sees.
  std::optional<ApprovalDecision> recorded;
  std::string project = alpha.id.str();
  OrchestratorSet set{
      .orchestrators = f.set,
      .orchestrator = nullptr,
      .automation = [&](const vok_store::Store&,
                        std::string_view id) -> Result<std::optional<AutomationQuestion>> {
        // An empty result means the id is no automation question, and the answer then goes on to
        // the tasks' questions, as q1 does in the last check.
        if (id != "aq") return std::nullopt;
        return AutomationQuestion{
            .run = "r1", .project = project, .digest = "d", .decision = recorded};
      },
      .open = {}};
  const auto& store = *f.vok.engine()->store();
  EXPECT_EQ(set.answer_with_engine(store, "aq", ApprovalDecision::AllowAlways).error().message(),
            "this approval applies only to this question");
  ASSERT_TRUE(set.answer_with_engine(store, "aq", ApprovalDecision::AllowOnce));
  EXPECT_EQ(std::static_pointer_cast<FakeOrchestrator>(o)->answered, "run r1");
  // Plays the part of the stored decision. Repeating the same answer then succeeds, while a
  // different one is refused.
  recorded = ApprovalDecision::AllowOnce;
  EXPECT_TRUE(set.answer_with_engine(store, "aq", ApprovalDecision::AllowOnce));
  EXPECT_EQ(set.answer_with_engine(store, "aq", ApprovalDecision::Deny).error().message(),
            "this question already has another answer");
  recorded.reset();
  // With the decision cleared, the project is what stands in the way: no orchestrator is open for
  // this id and `open` is empty, so there is nothing to carry the answer.
  project = "another-project";
  EXPECT_EQ(set.answer_with_engine(store, "aq", ApprovalDecision::Deny).error().message(),
            "the original project's work is unavailable");
  EXPECT_TRUE(set.answer_with_engine(store, "q1", ApprovalDecision::Deny));  // a task's question
}

TEST(Siblings, AFixedOrchestratorStaysWithItsOwnProject) {
  Fixture f;
  const auto alpha = VOK_MUST(f.vok.create_project("alpha", ""));
  const auto beta = VOK_MUST(f.vok.create_project("beta", ""));
  App app("VOK");
  app.vok = f.vok;
  // Given directly instead of through a factory, so there is one orchestrator, tied to alpha, and
  // no means of making another for beta.
  app.orchestrator = std::make_shared<FakeOrchestrator>(alpha.id.str());
  auto opened = VOK_MUST(App::open(std::move(app), Start{.project = "alpha"},
                                   vok_turn::approval::ChannelApprover::channel().first));
  const Siblings siblings = opened.interaction.siblings();
  auto same = VOK_MUST(siblings.open_new("side-a", alpha.id.str(),
                                         vok_turn::approval::ChannelApprover::channel().first));
  EXPECT_EQ(same.orchestrator(), opened.interaction.orchestrator());
  auto other = VOK_MUST(siblings.open_new("side-b", beta.id.str(),
                                          vok_turn::approval::ChannelApprover::channel().first));
  // The conversation in beta still opens, but without an orchestrator; handing it alpha's would
  // let it act on another project's work.
  EXPECT_EQ(other.orchestrator(), nullptr);
  EXPECT_EQ(other.session().record.id.str(), "side-b");
  EXPECT_EQ(siblings.project_orchestrator(beta.id.str()).error().message(),
            "this project does not support agent conversations");
}

// What a stop left half done is finished before any project's work can start: the hook runs
// once, on the facade, before the orchestrators of the projects with work are made.
TEST(AppOpen, TheHookBeforeWorkRunsBeforeAnyOrchestratorIsMade) {
  Fixture f;
  const auto alpha = VOK_MUST(f.vok.create_project("alpha", ""));
  const auto beta = VOK_MUST(f.vok.create_project("beta", ""));
  f.factory->work = {beta.id.str()};
  App app("VOK");
  app.vok = f.vok;
  app.orchestrate = f.factory;
  // One entry per run of the hook, holding the factory's count at that moment. Comparing with {0}
  // checks two things at once: the hook ran a single time, and nothing had been made yet.
  std::vector<int> made_before;
  app.before_work = [&](const vok_sdk::Vok& vok) {
    EXPECT_EQ(vok.engine(), f.vok.engine());
    made_before.push_back(f.factory->calls.load());
  };
  auto opened = VOK_MUST(App::open(std::move(app), Start{.project = "alpha"},
                                   vok_turn::approval::ChannelApprover::channel().first));
  EXPECT_EQ(made_before, std::vector<int>{0});
  EXPECT_EQ(f.factory->calls.load(), 2);  // alpha shown, beta woken for its work
  (void)alpha;
}

TEST(OrchestratorSet, WithoutOrchestratorsTheEventStreamIsClosed) {
  OrchestratorSet set{};
  EXPECT_TRUE(set.list().empty());
  auto rx = set.subscribe();
  // The token never cancels, so this returns only because the stream reports itself closed; a
  // stream that was merely empty would block the test here.
  auto e = rx.recv(vok_os::sync::CancelToken::never());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().reason, vok_os::sync::WaitError::closed);
}

}  // namespace
}  // namespace vok_interact::interaction
