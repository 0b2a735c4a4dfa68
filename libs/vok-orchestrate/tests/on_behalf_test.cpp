// The approver of a task's turn: recorded answers, carried decisions, the grants of the
// orchestrator's gate and questions answered by the person or through the orchestrator.
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/approvals.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_runtime/approval/gate.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

// The person behind the orchestrator's gate: answers `answer` at once, or, without one, waits
// until the request is dropped.
class OnBehalfPerson final : public vok_runtime::approval::Approver {
 public:
  std::optional<ApprovalDecision> decide(const ApprovalRequest&,
                                         const vok_os::sync::CancelToken& cancel) override {
    ++asked;
    if (answer) return answer;
    (void)cancel.sleep_for(std::chrono::hours(1));
    return std::nullopt;
  }
  std::optional<ApprovalDecision> answer;
  std::atomic<int> asked{0};
};

struct Behalf {
  CoreFolder folder;
  TestDriver driver;
  std::shared_ptr<OnBehalfPerson> person = std::make_shared<OnBehalfPerson>();
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate =
      std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  core::Handle core;

  Behalf() : core(gated_core(folder, driver, gate, {"writer", "other"})) {
    for (const auto& [id, owner] : {std::pair{"t1", "writer"}, std::pair{"t2", "other"}}) {
      TaskRecord t = core_task(id);
      t.owner = owner;
      t.state = record::TaskState::Running;
      folder.save(t);
      EXPECT_TRUE(core->tasks().add_task(t));
    }
  }
  ~Behalf() { core->waits().wait_drivers(); }

  core::OnBehalf approver(const std::string& agent, const std::string& task) {
    return core::OnBehalf(agent, task, core, gate);
  }
  std::size_t count(std::string_view type) const {
    auto events = core->events().events_after(0, 1000);
    EXPECT_TRUE(events);
    std::size_t n = 0;
    if (events)
      for (const auto& e : *events) n += e.type() == type;
    return n;
  }
};

ApprovalRequest on_behalf_write(std::string file = "a.txt") {
  ApprovalRequest r;
  r.action = "files.write";
  r.grant_class = "files:write";
  r.preview = "write " + file;
  r.input = vok_core::json::Value{{"path", file}};
  return r;
}

// Runs `decide` on a thread; once the question is asked, `answer` it.
std::optional<ApprovalDecision> on_behalf_asked(
    Behalf& b, const std::string& agent, const std::string& task, ApprovalRequest r,
    const std::function<void(const std::string&)>& answer) {
  auto feed = b.core->events().subscribe();
  std::optional<ApprovalDecision> got;
  std::thread turn([&] {
    auto approver = b.approver(agent, task);
    got = approver.decide(r, vok_os::sync::CancelToken::never());
  });
  for (;;) {
    auto e = feed.recv(vok_os::sync::CancelToken::never());
    EXPECT_TRUE(e);
    if (!e) break;
    const auto* ev = std::get_if<event::OrchEvent>(&*e);
    if (!ev || ev->type() != "asked") continue;
    answer(std::get<event::kind::Asked>(ev->kind).question);
    break;
  }
  turn.join();
  return got;
}

TEST(OnBehalf, AnAnswerThroughTheOrchestratorEndsTheWaitAndIsRememberedInItsGate) {
  Behalf b;
  const auto got = on_behalf_asked(b, "writer", "t1", on_behalf_write(), [&](const std::string& q) {
    const TaskRecord t = *b.core->tasks().task("t1");
    EXPECT_EQ(t.state, record::TaskState::Waiting);
    EXPECT_EQ(t.waiting_on, "your answer");
    EXPECT_TRUE(b.core->turns().answer_question("t1", q, ApprovalDecision::AllowSession));
  });
  EXPECT_EQ(got, ApprovalDecision::AllowSession);
  // Settled: the question is gone from the record, live and stored.
  const TaskRecord t = *b.folder.stored("t1");
  EXPECT_FALSE(t.question);
  EXPECT_FALSE(b.core->tasks().task("t1")->question);
  EXPECT_EQ(t.usage.asked, 1U);
  EXPECT_EQ(b.count("asked"), 1U);
  EXPECT_EQ(b.count("answered"), 1U);
  EXPECT_TRUE(b.gate->is_granted("files:write"));

  // The next call of the class is allowed at once, without a question, for this agent and
  // for another: the grant is the orchestrator's gate's.
  auto again = b.approver("writer", "t1");
  EXPECT_EQ(again.decide(on_behalf_write("b.txt"), vok_os::sync::CancelToken::never()),
            ApprovalDecision::AllowSession);
  auto other = b.approver("other", "t2");
  EXPECT_EQ(other.decide(on_behalf_write("c.txt"), vok_os::sync::CancelToken::never()),
            ApprovalDecision::AllowSession);
  EXPECT_EQ(b.count("asked"), 1U);
}

TEST(OnBehalf, ThePersonBehindTheGateMayAnswerFirst) {
  Behalf b;
  b.person->answer = ApprovalDecision::AllowOnce;
  auto approver = b.approver("writer", "t1");
  EXPECT_EQ(approver.decide(on_behalf_write(), vok_os::sync::CancelToken::never()),
            ApprovalDecision::AllowOnce);
  EXPECT_FALSE(b.folder.stored("t1")->question);
  EXPECT_EQ(b.count("answered"), 1U);
  EXPECT_NE(b.core->tasks().task("t1")->state, record::TaskState::Waiting);
}

// An allowance the person gave to a waiting turn is not taken again by the next attempt that
// a stop of the process leaves: that attempt's same call asks the person again.
TEST(OnBehalf, AnAllowanceGivenToAWaitingTurnIsNotReusedAfterAStop) {
  Behalf b;
  EXPECT_EQ(on_behalf_asked(b, "writer", "t1", on_behalf_write(),
                            [&](const std::string& q) {
                              EXPECT_TRUE(b.core->turns().answer_question(
                                  "t1", q, ApprovalDecision::AllowOnce));
                            }),
            ApprovalDecision::AllowOnce);
  // The process stops during the attempt: its decisions are carried to the next one.
  (void)b.core->tasks().update_task("t1", [](TaskRecord& t) {
    record::carry_current_decisions(t);
    ++t.attempts;
  });
  b.person->answer = ApprovalDecision::Deny;
  auto next = b.approver("writer", "t1");
  EXPECT_EQ(next.decide(on_behalf_write(), vok_os::sync::CancelToken::never()),
            ApprovalDecision::Deny);
  EXPECT_EQ(b.count("asked"), 2U);
  EXPECT_EQ(b.core->tasks().task("t1")->usage.asked, 2U);
}

TEST(OnBehalf, ARecordedAnswerForTheSameCallIsTakenWithoutAsking) {
  Behalf b;
  (void)b.core->tasks().update_task("t1", [](TaskRecord& t) {
    ApprovalRequest asked = on_behalf_write();
    t.question = record::Question{
        .id = "q-00000001", .request = asked, .answer = ApprovalDecision::AllowOnce};
  });
  auto approver = b.approver("writer", "t1");
  EXPECT_EQ(approver.decide(on_behalf_write(), vok_os::sync::CancelToken::never()),
            ApprovalDecision::AllowOnce);
  EXPECT_FALSE(b.folder.stored("t1")->question);
  EXPECT_EQ(b.count("asked") + b.count("answered"), 0U);
  EXPECT_EQ(b.core->tasks().task("t1")->usage.asked, 0U);
}

// The recorded call and the asked one are compared as values: members in any order are the
// same input, 1 and 1.0 are not.
TEST(OnBehalf, ARecordedAnswerMatchesItsInputAsAValue) {
  struct Case {
    const char* asked;
    bool taken;
  };
  for (const Case& c :
       {Case{R"({"n":1,"path":"a.txt"})", true}, Case{R"({"path":"a.txt","n":1.0})", false}}) {
    Behalf b;
    b.person->answer = ApprovalDecision::Deny;
    (void)b.core->tasks().update_task("t1", [](TaskRecord& t) {
      ApprovalRequest recorded = on_behalf_write();
      recorded.input = vok_core::json::Value::parse(R"({"path":"a.txt","n":1})");
      t.question = record::Question{
          .id = "q-00000001", .request = recorded, .answer = ApprovalDecision::AllowOnce};
    });
    ApprovalRequest asked = on_behalf_write();
    asked.input = vok_core::json::Value::parse(c.asked);
    auto approver = b.approver("writer", "t1");
    EXPECT_EQ(approver.decide(asked, vok_os::sync::CancelToken::never()),
              c.taken ? ApprovalDecision::AllowOnce : ApprovalDecision::Deny)
        << c.asked;
    EXPECT_EQ(b.count("asked"), c.taken ? 0U : 1U) << c.asked;
  }
}

TEST(OnBehalf, ARecordedAnswerForAnotherInputIsNotUsed) {
  Behalf b;
  b.person->answer = ApprovalDecision::Deny;
  (void)b.core->tasks().update_task("t1", [](TaskRecord& t) {
    t.question = record::Question{.id = "q-00000001",
                                  .request = on_behalf_write("other.txt"),
                                  .answer = ApprovalDecision::AllowOnce};
  });
  auto approver = b.approver("writer", "t1");
  EXPECT_EQ(approver.decide(on_behalf_write(), vok_os::sync::CancelToken::never()),
            ApprovalDecision::Deny);
  EXPECT_EQ(b.count("asked"), 1U);
}

TEST(OnBehalf, OnlyACarriedDenyOrAProgramsChangeIsTakenFromAnInterruptedAttempt) {
  struct Case {
    std::string action;
    ApprovalDecision carried;
    bool asks;
  };
  const std::vector<Case> cases{
      {"files.write", ApprovalDecision::Deny, false},
      {"files.write", ApprovalDecision::AllowSession, true},
      {"program.change", ApprovalDecision::AllowOnce, false},
  };
  for (const Case& c : cases) {
    Behalf b;
    b.person->answer = ApprovalDecision::AllowOnce;
    ApprovalRequest r = on_behalf_write();
    r.action = c.action;
    (void)b.core->tasks().update_task("t1", [&](TaskRecord& t) {
      t.decisions.push_back(record::Decision{.key = record::Decision::key_of(r.action, r.input),
                                             .decision = c.carried,
                                             .carry = true});
    });
    auto approver = b.approver("writer", "t1");
    const auto got = approver.decide(r, vok_os::sync::CancelToken::never());
    EXPECT_EQ(got, c.asks ? ApprovalDecision::AllowOnce : c.carried) << c.action;
    EXPECT_EQ(b.count("asked"), c.asks ? 1U : 0U) << c.action;
  }
}

TEST(OnBehalf, ACancelledTurnStopsWaitingAndGivesTheTaskBack) {
  Behalf b;
  vok_os::sync::CancelToken cancel;
  auto feed = b.core->events().subscribe();
  std::optional<ApprovalDecision> got{ApprovalDecision::AllowOnce};
  std::thread turn([&] {
    auto approver = b.approver("writer", "t1");
    got = approver.decide(on_behalf_write(), cancel);
  });
  for (;;) {
    auto e = feed.recv(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(e);
    const auto* ev = std::get_if<event::OrchEvent>(&*e);
    if (ev && ev->type() == "asked") break;
  }
  cancel.cancel();
  turn.join();
  EXPECT_FALSE(got);
  auto state = b.core->live().lock();
  EXPECT_TRUE(state->tasks.at("t1").waiting_for.empty());
  EXPECT_FALSE(state->tasks.at("t1").answer_tx);
}

}  // namespace
}  // namespace vok_orchestrate::testing
