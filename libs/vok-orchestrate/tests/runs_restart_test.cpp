// Automation runs across processes: a runtime killed while its run waits for the person, and
// the answer that takes the run up in another; result reports delivered once, or retried.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "runs_step_fixture.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/roles/webhooks.hpp"
#include "vok_orchestrate/runs/pending_kept.hpp"
#include "vok_orchestrate/runs/reports.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/recovery.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/invocations.hpp"
#include "vok_test/child_process.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_runtime::approval::ApprovalDecision;
using vok_store::records::RecordTransaction;

// A core of project "p" over the store folder `root`, opened while no other process holds it;
// or over a given engine with `models` for its lanes.
struct AtRoot {
  std::shared_ptr<vok_store::Store> store;
  core::EngineHandle engine;
  TestDriver driver;
  core::Handle core;
  core::Feed::Receiver feed;

  explicit AtRoot(const std::filesystem::path& root)
      : AtRoot(
            std::make_shared<const vok_runtime::engine::Engine>(vok_runtime::engine::Engine::create(
                std::make_shared<vok_store::Store>(vok_test::open_store(root)),
                vok_tools::Registry())),
            nullptr) {}
  AtRoot(core::EngineHandle opened, std::shared_ptr<core::ModelResolver> models)
      : store(opened->store()),
        engine(std::move(opened)),
        core(*core::Inner::make(core::CoreSettings{
            .engine = engine,
            .project = "p",
            .driver = driver.driver(),
            .models = std::move(models),
            .calendar =
                [] {
                  return schedule::Calendar{.now_ms = static_cast<std::int64_t>(kStart),
                                            .local = std::nullopt};
                }})),
        feed(core->events().subscribe()) {}
  ~AtRoot() {
    core->run_drivers().stop();
    core->waits().wait_drivers();
  }
  RunRecord run(const std::string& id) {
    auto got = runs::stored_run(*core, id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : RunRecord{};
  }
  template <class Done>
  RunRecord wait_run(const std::string& id, Done&& done) {
    for (;;) {
      RunRecord now = run(id);
      if (done(now) || ::testing::Test::HasFatalFailure()) return now;
      (void)feed.recv(vok_os::sync::CancelToken::never());
    }
  }
};

// A run of `draft` admitted in `root` with `selections` and `descriptors` (those of the actions
// it grants) frozen, driven by another process (given `mode` after the run) that is killed
// (`signal`) while the run waits for the person; answers the question it asked.
std::string killed_while_waiting(const std::filesystem::path& root, automation::Draft draft,
                                 automation::Selections selections,
                                 const std::vector<std::string>& mode, std::string& run,
                                 std::map<std::string, vok_core::ActionDescriptor> descriptors = {},
                                 int signal = SIGKILL) {
  {
    AtRoot first(root);
    save_revision(*first.store, "a-1", 1, std::move(draft));
    prepare_start(*first.store, "a-1", 1, "r-1");
    runs::FrozenAdmission in = manual_admission("a-1", 1, "r-1");
    in.prepared.value.selections = std::move(selections);
    in.prepared.value.descriptors = std::move(descriptors);
    const auto admitted = runs::admit_frozen_run(*first.core, in);
    EXPECT_TRUE(admitted) << admitted.error().message();
    if (!admitted) return {};
    run = admitted->run.id;
  }
  std::vector<std::string> args = {root.string(), "p", run};
  args.insert(args.end(), mode.begin(), mode.end());
  vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_run_driver"), args);
  const std::string said = other.line();
  if (signal == SIGKILL) {
    other.kill();
  } else {
    EXPECT_EQ(::kill(other.pid(), signal), 0);
    const int status = other.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
  }
  EXPECT_TRUE(said.starts_with("waiting aq-")) << said;
  return said.starts_with("waiting ") ? said.substr(8) : std::string();
}

// A run of an approval automation showing `shown`, left waiting by a killed driver.
std::string left_waiting(const std::filesystem::path& root, const std::string& shown,
                         std::string& run) {
  return killed_while_waiting(root, approval_draft(shown), {}, {}, run);
}

TEST(RunRestart, AnAnswerTakesUpARunWhoseDriverWasKilledWhileItWaited) {
  vok_test::TempDir dir;
  std::string id;
  const std::string asked = left_waiting(dir.path(), "ship it", id);
  ASSERT_FALSE(asked.empty());
  AtRoot next(dir.path());
  const RunRecord left = next.run(id);
  EXPECT_EQ(left.phase, RunPhase::waiting_approval);
  ASSERT_TRUE(left.owner);
  EXPECT_NE(left.owner->token, next.core->claimant().token);
  const automation::RunQuestion q = *left.steps[0].question;
  EXPECT_EQ(q.id, asked);

  // The dead owner's run is answered here and driven on here, with the question it asked.
  const auto answered =
      runs::answer_question(*next.core, id, q.id, q.digest, ApprovalDecision::AllowOnce);
  ASSERT_TRUE(answered) << answered.error().message();
  const RunRecord done = next.wait_run(
      id, [](const RunRecord& r) { return r.phase == RunPhase::completed && !r.owner; });
  EXPECT_EQ(done.output.text, "ship it");
  EXPECT_EQ(done.steps[0].question->id, q.id);
}

TEST(RunRestart, AStartUpRecoveryTakesAWaitingRunBackAndAsksNoSecondQuestion) {
  vok_test::TempDir dir;
  std::string id;
  const std::string asked = left_waiting(dir.path(), "the digest", id);
  ASSERT_FALSE(asked.empty());
  AtRoot next(dir.path());
  ASSERT_TRUE(runs::recover_runs(*next.core));
  const RunRecord waiting = next.wait_run(id, [&](const RunRecord& r) {
    return r.phase == RunPhase::waiting_approval && r.owner &&
           r.owner->token == next.core->claimant().token;
  });
  EXPECT_EQ(waiting.steps[0].question->id, asked);
}

// A run waiting for the person whose driver died (SIGKILL, or SIGTERM, which is no cancel) is
// taken back by a start-up's recovery: its claim makes it "running" under this runtime, and its
// driver's first pass asks the question it kept again (no second question), which makes it
// "waiting_approval" once more and is announced; the program's stop then leaves it waiting for
// the next start, where it is answered and completes.
TEST(RunRestart, ARecoveredWaitingRunIsClaimedRunningAndAsksItsQuestionAgain) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    vok_test::TempDir dir;
    std::string id;
    const std::string asked =
        killed_while_waiting(dir.path(), approval_draft("ship it"), {}, {}, id, {}, signal);
    ASSERT_FALSE(asked.empty());
    RunRecord left;
    {
      AtRoot next(dir.path());
      {
        // The claim alone, as the recovery makes it, in a transaction undone afterwards.
        const auto probed = next.core->store().records().transact(
            next.core->project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
              const auto claimed = VOK_TRY(runs::claim_run_in(tx, *next.core, id));
              EXPECT_TRUE(claimed.taken);
              EXPECT_EQ(claimed.run.phase, RunPhase::running);
              return std::unexpected(OrchError::not_allowed("undone"));
            });
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().message(), "undone");
      }
      auto feed = next.core->events().subscribe();
      ASSERT_TRUE(runs::recover_runs(*next.core));
      ASSERT_TRUE(next_event<event::kind::Automation>(
          feed, [&](const event::kind::Automation& a) { return a.run == id; }));
      const RunRecord waiting = next.run(id);
      EXPECT_EQ(waiting.phase, RunPhase::waiting_approval);
      ASSERT_TRUE(waiting.owner);
      EXPECT_EQ(waiting.owner->token, next.core->claimant().token);
      ASSERT_TRUE(waiting.steps[0].question);
      EXPECT_EQ(waiting.steps[0].question->id, asked);
      next.core->run_drivers().stop();
      left = next.run(id);
    }
    EXPECT_EQ(left.phase, RunPhase::waiting_approval);
    ASSERT_TRUE(left.steps[0].question);
    EXPECT_EQ(left.steps[0].question->id, asked);

    AtRoot again(dir.path());
    ASSERT_TRUE(runs::recover_runs(*again.core));
    (void)again.wait_run(id, [&](const RunRecord& r) {
      return r.phase == RunPhase::waiting_approval && r.owner &&
             r.owner->token == again.core->claimant().token;
    });
    const automation::RunQuestion q = *left.steps[0].question;
    const auto answered =
        runs::answer_question(*again.core, id, q.id, q.digest, ApprovalDecision::AllowOnce);
    ASSERT_TRUE(answered) << answered.error().message();
    const RunRecord done = again.wait_run(
        id, [](const RunRecord& r) { return r.phase == RunPhase::completed && !r.owner; });
    EXPECT_EQ(done.output.text, "ship it");
    EXPECT_EQ(done.steps[0].question->id, asked);
  }
}

// A core of project "p" opened as the program opens it after a restart: the engine on the
// store folder (its recovery asking which changes awaiting approval a run resumes) with the
// road's notes, and every lane answering with the scripted model.
struct Reopened {
  std::shared_ptr<RoadNotes> notes = std::make_shared<RoadNotes>();
  std::shared_ptr<RoadModel> model;
  AtRoot at;

  Reopened(const std::filesystem::path& root, std::string script)
      : model(std::make_shared<RoadModel>(std::move(script))),
        at(open_engine(root, notes), std::make_shared<OneModelLanes>(model)) {}
  static core::EngineHandle open_engine(const std::filesystem::path& root,
                                        std::shared_ptr<RoadNotes> notes) {
    vok_tools::Registry registry;
    registry.register_adapter(std::move(notes));
    return std::make_shared<const vok_runtime::engine::Engine>(
        VOK_MUST(vok_runtime::engine::Engine::open_with(root, std::move(registry),
                                                        &runs::run_resumes_pending)));
  }
};

// The one call recorded for the step turn "think" of `run`.
vok_core::Invocation think_call(const vok_store::Store& store, const RunRecord& run) {
  const auto calls = store.invocations().list_of_work(run.steps[0].scope, run.id + "/think");
  EXPECT_TRUE(calls && calls->size() == 1);
  return calls && calls->size() == 1 ? calls->front() : vok_core::Invocation{};
}

// A general agent's step stops at a change whose question the run keeps; its driver is killed
// there. After the restart the engine's recovery leaves that change pending (while a chat's
// change the same process asked about is failed), and once the person answers, the run goes
// on with the very call it stored: asked once, run once.
TEST(RunRestart, AChangeARunAskedAboutOutlivesAKillAndRunsOnceWhenAnswered) {
  struct Order {
    const char* name;
    bool recovered_first;  // the start-up takes the run up before the answer comes
  };
  for (const Order order : {Order{"recovered, then answered", true},
                            Order{"answered, which takes the run up", false}}) {
    SCOPED_TRACE(order.name);
    vok_test::TempDir dir;
    std::string id;
    const std::string asked = killed_while_waiting(
        dir.path(), thinking_draft("Write it down", "", {"notes.write"}),
        {{"think", automation::FrozenSelection{.model = "mock-script", .agent = std::nullopt}}},
        {"change"}, id, {{"notes.write", RoadNotes{}.actions().at(1)}});
    ASSERT_FALSE(asked.empty());
    // The killed process asked about a chat's change too.
    vok_core::Invocation left;
    vok_core::Invocation chat = vok_core::Invocation::create(
        "notes.write", vok_core::RiskTier::Mutate, vok_core::json::Value::object());
    {
      const auto store = vok_test::open_store(dir.path());
      const auto stored = store.records().get(automation::kRunKind, id);
      ASSERT_TRUE(stored && *stored);
      left = think_call(store, VOK_MUST(vok_core::json::from_value<RunRecord>(**stored)));
      ASSERT_EQ(left.status, vok_core::InvocationStatus::PendingApproval);
      ASSERT_TRUE(left.pid);
      chat.pid = left.pid;
      chat.pid_start = left.pid_start;
      ASSERT_TRUE(store.invocations().create("p", chat));
    }

    Reopened next(dir.path(), R"([{"content": "Written after the restart."}])");
    const RunRecord before = next.at.run(id);
    EXPECT_EQ(think_call(*next.at.engine->store(), before), left);
    const auto lost = VOK_MUST(next.at.engine->store()->invocations().get("p", chat.id.str()));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->status, vok_core::InvocationStatus::Failed);
    EXPECT_EQ(lost->error, vok_runtime::engine::kApprovalLost);

    const automation::RunQuestion q = before.questions.at(asked);
    if (order.recovered_first) {
      ASSERT_TRUE(runs::recover_runs(*next.at.core));
      // Taken up here, the step asks about its stored change again and finds its question.
      const RunRecord taken = next.at.wait_run(id, [&](const RunRecord& r) {
        return !automation::is_active(r.phase) ||
               (r.phase == RunPhase::waiting_approval && r.owner &&
                r.owner->token == next.at.core->claimant().token);
      });
      ASSERT_EQ(taken.phase, RunPhase::waiting_approval) << taken.error.value_or("no error");
      EXPECT_TRUE(next.notes->calls().empty());
    }
    const auto answered =
        runs::answer_question(*next.at.core, id, q.id, q.digest, ApprovalDecision::AllowOnce);
    ASSERT_TRUE(answered) << answered.error().message();
    const RunRecord done = next.at.wait_run(
        id, [](const RunRecord& r) { return !automation::is_active(r.phase) && !r.owner; });
    EXPECT_EQ(done.phase, RunPhase::completed) << done.error.value_or("no error");
    EXPECT_EQ(done.output.text, "Written after the restart.");
    ASSERT_EQ(done.questions.size(), 1u);
    EXPECT_EQ(done.questions.at(asked).decision, ApprovalDecision::AllowOnce);
    EXPECT_EQ(next.notes->calls(), std::vector<std::string>{"notes.write"});
    const vok_core::Invocation ran = think_call(*next.at.engine->store(), done);
    EXPECT_EQ(ran.id, left.id);
    EXPECT_EQ(ran.status, vok_core::InvocationStatus::Ok);
    EXPECT_EQ(next.model->calls(), 1);
  }
}

// An automation adopted from a schedule that reported into the conversation `chat`.
automation::Draft reporting(automation::Draft d) {
  d.name = "  Morning notes  ";
  return d;
}

struct Reporting : Automated {
  std::string chat;
  explicit Reporting(bool chat_exists) {
    automation::Draft d = reporting(result_draft());
    ++revision;
    automation::Revision r{.legacy = automation::LegacyPolicies{},
                           .automation = automation,
                           .number = revision,
                           .draft = std::move(d),
                           .created_ms = kStart};
    if (chat_exists) {
      vok_runtime::session::SessionRecord made = vok_runtime::session::SessionRecord::empty(
          vok_core::SessionId::create(), vok_core::ProjectId("p"),
          vok_runtime::session::CarryPolicy{}, std::nullopt);
      chat = made.id.str();
      EXPECT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
        VOK_TRY(tx.create_session(chat, VOK_MUST(vok_core::json::to_value(made))));
        return {};
      }));
    } else {
      chat = "s-gone";
    }
    r.legacy->report_to = chat;
    r.digest = VOK_MUST(r.computed_digest());
    EXPECT_TRUE(in_tx([&](RecordTransaction& tx) -> Status {
      VOK_TRY(automation::insert_revision(tx, r));
      return automation::put_definition(tx, automation::Definition{.id = automation,
                                                                   .project = "p",
                                                                   .revision = revision,
                                                                   .created_ms = kStart,
                                                                   .updated_ms = kStart});
    }));
  }
  runs::ReportDelivery report(const std::string& run) {
    auto got = folder.store->records().get(runs::kReportKind, run);
    EXPECT_TRUE(got && *got);
    return VOK_MUST(vok_core::json::from_value<runs::ReportDelivery>(**got));
  }
};

// A runtime killed (SIGKILL) right after it admitted a webhook delivery, as its receiver
// answers 202: the run that answer admitted and executed is the next start's to
// take up, and runs to its end once, with the delivery's inputs and its one entry in the log.
TEST(RunRestart, ADeliveryWhoseRuntimeIsKilledRightAfterItsAnswerIsRunAtTheNextStart) {
  vok_test::TempDir dir;
  std::string endpoint;
  std::string connection;
  {
    AtRoot first(dir.path());
    automation::Draft draft = result_draft();
    draft.trigger = automation::trigger::Webhook{};
    save_revision(*first.store, "a-1", 1, std::move(draft));
    project_roles::CoreWebhooks hooks(first.core);
    const auto receipt = hooks.configure_webhook("a-1", 1, "r-1", "http://127.0.0.1:8123/", 60);
    ASSERT_TRUE(receipt) << receipt.error().message();
    endpoint = receipt->endpoint;
    connection = receipt->connection.id;
    const auto probed = hooks.record_webhook_probe(endpoint, connection, true);
    ASSERT_TRUE(probed) << probed.error().message();
    // What activation leaves: the grant active with the verified draft, the endpoint armed.
    ASSERT_TRUE(first.store->records().transact("p", [&](RecordTransaction& tx) -> Status {
      automation::PreparedActivation grant;
      grant.value = automation::Activation{.webhook = probed->draft_snapshot(),
                                           .id = "ag-1",
                                           .automation = "a-1",
                                           .revision = 1,
                                           .phase = automation::ActivationPhase::active};
      VOK_TRY(seal_grant(tx, grant));
      VOK_TRY(tx.put_record(automation::kActivationKind, "ag-1",
                            VOK_MUST(vok_core::json::to_value(grant))));
      auto def = VOK_TRY(automation::read_definition(tx, "a-1")).value();
      def.enabled = true;
      def.active_revision = 1;
      def.activation = "ag-1";
      VOK_TRY(automation::put_definition(tx, def));
      VOK_TRY(automation::webhooks::arm(tx, def.webhook, probed->draft_snapshot(), kStart));
      return {};
    }));
  }
  vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_run_driver"),
                               {dir.path().string(), "p", endpoint, "deliver", connection, "e-1",
                                std::to_string(kStart + 1)});
  const std::string said = other.line();
  const int status = other.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(said.starts_with("answered ar-")) << said;
  const std::string id = said.substr(9);

  AtRoot next(dir.path());
  ASSERT_TRUE(runs::recover_runs(*next.core));
  const RunRecord done = next.wait_run(
      id, [](const RunRecord& r) { return r.phase == RunPhase::completed && !r.owner; });
  EXPECT_EQ(done.output.text, "topic:\n\nrain");
  next.core->run_drivers().wait_idle();
  const auto items = VOK_MUST(next.store->records().list(board::kWorkKind, "p"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["state"], "done");
  project_roles::CoreWebhooks hooks(next.core);
  const auto log = VOK_MUST(hooks.webhook_deliveries(endpoint));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].state, automation::DeliveryState::admitted);
  EXPECT_EQ(log[0].run, id);
}

TEST(RunReports, ACompletedRunIsReportedOnceIntoItsConversation) {
  Reporting a(true);
  auto feed = a.core->events().subscribe();
  const RunRecord admitted = a.admitted("r-1", {{"topic", automation::InputValue::text("sun")}});
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  a.wait_settled(admitted.id, RunPhase::completed);
  // The chat's pages hear of the post, once, as of a task schedule's.
  ASSERT_TRUE(runs::deliver_reports(*a.core));
  std::size_t posted = 0;
  while (auto got = feed.try_recv())
    if (const auto* e = std::get_if<event::OrchEvent>(&*got))
      if (const auto* p = std::get_if<event::kind::Posted>(&e->kind)) {
        EXPECT_EQ(p->session, a.chat);
        EXPECT_EQ(p->post.work, admitted.id);
        ++posted;
      }
  EXPECT_EQ(posted, 1u);
  const runs::ReportDelivery sent = a.report(admitted.id);
  EXPECT_EQ(sent.state, runs::ReportState::delivered);
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.title, "Morning notes");
  EXPECT_EQ(sent.from, "  Morning notes  ");
  EXPECT_EQ(sent.text, "topic:\n\nsun");
  // Delivering again posts nothing more.
  ASSERT_TRUE(runs::deliver_reports(*a.core));
  const auto posts = vok_runtime::session::posts(*a.folder.engine, a.chat, 0, 10);
  ASSERT_TRUE(posts);
  ASSERT_EQ(posts->size(), 1u);
  EXPECT_EQ(posts->front().post.work, admitted.id);
}

// A report whose conversation is gone stays pending and is tried again at each due pass, the
// wait growing to 640 s and staying there, however many attempts failed; one an earlier build
// gave up ("undeliverable") reads as pending and is tried again.
TEST(RunReports, AReportWhoseConversationIsGoneIsRetriedWithoutLimit) {
  Reporting a(false);
  const RunRecord admitted = a.admitted();
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  a.wait_settled(admitted.id, RunPhase::completed);
  runs::ReportDelivery first = a.report(admitted.id);
  EXPECT_EQ(first.state, runs::ReportState::pending);
  EXPECT_EQ(first.attempts, 1u);
  EXPECT_TRUE(first.error);
  for (std::uint32_t n = 2; n <= 12; ++n) {
    a.now->store(a.report(admitted.id).retry_ms);
    ASSERT_TRUE(runs::deliver_reports(*a.core));
    const runs::ReportDelivery after = a.report(admitted.id);
    EXPECT_EQ(after.state, runs::ReportState::pending) << n;
    EXPECT_EQ(after.attempts, n);
    EXPECT_EQ(after.retry_ms - a.now->load(), 5000u << std::min<std::uint32_t>(n - 1, 7)) << n;
  }
  // Not yet due: nothing is tried.
  ASSERT_TRUE(runs::deliver_reports(*a.core));
  EXPECT_EQ(a.report(admitted.id).attempts, 12u);

  vok_core::json::Value old = *vok_core::json::to_value(a.report(admitted.id));
  old["state"] = "undeliverable";
  ASSERT_TRUE(a.folder.store->records().put(runs::kReportKind, admitted.id, "p", old));
  EXPECT_EQ(a.report(admitted.id).state, runs::ReportState::pending);
  a.now->store(a.report(admitted.id).retry_ms);
  ASSERT_TRUE(runs::deliver_reports(*a.core));
  const auto stored = a.folder.store->records().get(runs::kReportKind, admitted.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["state"], "pending");
  EXPECT_EQ((**stored)["attempts"], 13);
}

}  // namespace
}  // namespace vok_orchestrate::testing
