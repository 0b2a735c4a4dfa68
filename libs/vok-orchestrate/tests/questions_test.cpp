// Answers to the questions tasks ask, and the list of open questions.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_runtime/approval/gate.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using vok_runtime::approval::ApprovalDecision;

class QuestionsApprover final : public vok_runtime::approval::Approver {
 public:
  std::optional<ApprovalDecision> decide(const vok_runtime::approval::ApprovalRequest&,
                                         const vok_os::sync::CancelToken&) override {
    return ApprovalDecision::Deny;
  }
};

// A core with a gate and agent "writer", whose tasks ask about writing files.
struct Asking {
  CoreFolder folder;
  TestDriver driver;
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate =
      std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<QuestionsApprover>());
  core::Handle core;

  explicit Asking(vok_store::OpenOptions options = {})
      : folder(std::move(options)), core(gated_core(folder, driver, gate, {"writer"})) {}
  ~Asking() { core->waits().wait_drivers(); }

  // Stored task `id` whose question `question` was asked at `asked_ms`.
  void ask(const std::string& id, const std::string& question, std::uint64_t asked_ms,
           record::TaskState state = record::TaskState::Waiting) {
    TaskRecord t = core_task(id);
    vok_runtime::approval::ApprovalRequest request;
    request.action = "files.write";
    request.grant_class = "files:write";
    request.preview = "write a.txt";
    t.question = record::Question{.id = question, .request = request, .asked_ms = asked_ms};
    t.state = state;
    folder.save(t);
    EXPECT_TRUE(core->tasks().add_task(t));
  }
  std::size_t answered_events() const {
    auto events = core->events().events_after(0, 1000);
    EXPECT_TRUE(events);
    std::size_t n = 0;
    if (events)
      for (const auto& e : *events) n += e.type() == "answered";
    return n;
  }
};

std::string questions_refusal(const Status& s) {
  return s ? "" : s.error().message();
}

TEST(Questions, AWaitingTurnGetsTheAnswerAndDoesTheRest) {
  Asking a;
  a.ask("t1", "q-00000001", 5);
  auto [tx, rx] = vok_os::sync::OneShot<ApprovalDecision>::channel();
  {
    auto state = a.core->live().lock();
    state->tasks.at("t1").answer_tx = std::move(tx);
  }
  ASSERT_TRUE(a.core->turns().answer_question("t1", "q-00000001", ApprovalDecision::AllowOnce));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ApprovalDecision::AllowOnce);
  EXPECT_EQ(a.answered_events(), 0U);  // the turn announces it
  // Stored before it was acknowledged: a process stopped now leaves it to the next attempt.
  EXPECT_EQ(a.core->tasks().task("t1")->question->answer, ApprovalDecision::AllowOnce);
  EXPECT_EQ(a.folder.stored("t1")->question->answer, ApprovalDecision::AllowOnce);
}

TEST(Questions, WithNoTurnWaitingTheAnswerIsKeptAnnouncedRememberedAndWakesTheDriver) {
  Asking a;
  a.ask("t1", "q-00000001", 5);
  vok_os::sync::Watch<std::uint64_t>::Receiver wake = [&] {
    auto state = a.core->live().lock();
    return state->tasks.at("t1").wake.subscribe();
  }();
  // A turn that asked and is gone: its end of the channel was dropped.
  {
    auto [tx, rx] = vok_os::sync::OneShot<ApprovalDecision>::channel();
    auto state = a.core->live().lock();
    state->tasks.at("t1").answer_tx = std::move(tx);
  }
  ASSERT_TRUE(a.core->turns().answer_question("t1", "q-00000001", ApprovalDecision::AllowAlways));
  const TaskRecord stored = *a.folder.stored("t1");
  ASSERT_TRUE(stored.question);
  EXPECT_EQ(stored.question->answer, ApprovalDecision::AllowAlways);
  EXPECT_EQ(stored.question->request.preview, "write a.txt");
  EXPECT_EQ(a.answered_events(), 1U);
  // The grant is remembered for the question's request, as the waiting turn would have.
  EXPECT_TRUE(a.gate->is_granted("files:write"));
  EXPECT_TRUE(
      wake.changed_until(vok_os::sync::CancelToken(), vok_os::sync::Clock::now()).has_value());
  // Answered once, it is no longer open.
  EXPECT_EQ(questions_refusal(
                a.core->turns().answer_question("t1", "q-00000001", ApprovalDecision::Deny)),
            "task t1 waits for no answer");
  EXPECT_TRUE(a.core->tasks().questions().empty());
}

// What the driver's wake-up counted at each write of the store, once armed.
struct WakeAtWrites {
  std::mutex mutex;
  std::optional<vok_os::sync::Watch<std::uint64_t>::Receiver> wake;
  std::vector<std::uint64_t> seen;
  void operator()() {
    std::lock_guard held(mutex);
    if (wake) seen.push_back(wake->borrow());
  }
};

// The driver woken by an answer no turn waited for begins its next attempt at once: the answer
// is stored and announced before it wakes, so that nothing of that attempt comes first.
TEST(Questions, AnAnswerNoTurnWaitedForIsStoredAndAnnouncedBeforeTheDriverWakes) {
  auto probe = std::make_shared<WakeAtWrites>();
  Asking a(vok_store::OpenOptions{.clock = [probe] {
    (*probe)();
    return vok_core::time::DateTime::now();
  }});
  a.ask("t1", "q-00000001", 5);
  auto feed = a.core->events().subscribe();
  {
    auto state = a.core->live().lock();
    auto wake = state->tasks.at("t1").wake.subscribe();
    std::lock_guard held(probe->mutex);
    probe->wake.emplace(std::move(wake));
  }
  const std::uint64_t before = [&] {
    std::lock_guard held(probe->mutex);
    return probe->wake->borrow();
  }();
  ASSERT_TRUE(a.core->turns().answer_question("t1", "q-00000001", ApprovalDecision::AllowOnce));
  std::vector<std::uint64_t> seen;
  std::uint64_t after = 0;
  {
    std::lock_guard held(probe->mutex);
    seen = std::exchange(probe->seen, {});
    after = probe->wake->borrow();
    probe->wake.reset();
  }
  // The record's save and the event's log entry, each before the wake-up.
  ASSERT_GE(seen.size(), 2U);
  for (const std::uint64_t n : seen) EXPECT_EQ(n, before);
  EXPECT_EQ(after, before + 1);
  EXPECT_TRUE(next_event<event::kind::Answered>(feed));
  EXPECT_EQ(a.folder.stored("t1")->question->answer, ApprovalDecision::AllowOnce);
}

TEST(Questions, AnAnswerMeantForAReplacedQuestionIsRefusedAndChangesNothing) {
  Asking a;
  a.ask("t1", "q-00000002", 5);
  EXPECT_EQ(questions_refusal(
                a.core->turns().answer_question("t1", "q-00000001", ApprovalDecision::AllowOnce)),
            "that approval is no longer pending");
  EXPECT_FALSE(a.core->tasks().task("t1")->question->answer);
  EXPECT_EQ(a.answered_events(), 0U);
  EXPECT_EQ(
      questions_refusal(a.core->turns().answer_question("nope", "q-1", ApprovalDecision::Deny)),
      "no task `nope`");
}

TEST(Questions, AnEndedTaskWaitsForNoAnswerAndIsNotListed) {
  Asking a;
  a.ask("t1", "q-00000001", 5, record::TaskState::Cancelled);
  EXPECT_EQ(questions_refusal(
                a.core->turns().answer_question("t1", "q-00000001", ApprovalDecision::Deny)),
            "task t1 waits for no answer");
  EXPECT_TRUE(a.core->tasks().questions().empty());
}

TEST(Questions, OpenQuestionsAreListedOldestFirst) {
  Asking a;
  a.ask("t1", "q-00000001", 3000);
  a.ask("t2", "q-00000002", 1000);
  a.ask("t3", "q-00000003", 2000);
  std::vector<std::string> ids;
  for (const TaskRecord& t : a.core->tasks().questions()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t3", "t1"}));
}

}  // namespace
}  // namespace vok_orchestrate::testing
