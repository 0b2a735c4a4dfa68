// Automation runs across processes: a runtime killed while its run waits for the person, and
// the answer that takes the run up in another; result reports delivered once, or given up.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/runs/reports.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_test/child_process.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_runtime::approval::ApprovalDecision;
using vok_store::records::RecordTransaction;

// A core of project "p" over the store folder `root`, opened while no other process holds it.
struct AtRoot {
  std::shared_ptr<vok_store::Store> store;
  core::EngineHandle engine;
  TestDriver driver;
  core::Handle core;
  core::Feed::Receiver feed;

  explicit AtRoot(const std::filesystem::path& root)
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(root))),
        engine(std::make_shared<const vok_runtime::engine::Engine>(
            vok_runtime::engine::Engine::create(store, vok_tools::Registry()))),
        core(*core::Inner::make(core::CoreSettings{
            .engine = engine,
            .project = "p",
            .driver = driver.driver(),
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

// A run of an approval automation admitted in `root`, driven by another process that is
// killed while the run waits for the person; answers the question it asked.
std::string left_waiting(const std::filesystem::path& root, const std::string& shown,
                         std::string& run) {
  {
    AtRoot first(root);
    save_revision(*first.store, "a-1", 1, approval_draft(shown));
    prepare_start(*first.store, "a-1", 1, "r-1");
    const auto admitted = runs::admit_frozen_run(*first.core, manual_admission("a-1", 1, "r-1"));
    EXPECT_TRUE(admitted) << admitted.error().message();
    if (!admitted) return {};
    run = admitted->run.id;
  }
  vok_test::ChildProcess other(vok_test::beside_test("vok_orchestrate_test_run_driver"),
                               {root.string(), "p", run});
  const std::string said = other.line();
  other.kill();
  EXPECT_TRUE(said.starts_with("waiting aq-")) << said;
  return said.starts_with("waiting ") ? said.substr(8) : std::string();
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

TEST(RunReports, ACompletedRunIsReportedOnceIntoItsConversation) {
  Reporting a(true);
  const RunRecord admitted = a.admitted("r-1", {{"topic", automation::InputValue::text("sun")}});
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  a.wait_settled(admitted.id, RunPhase::completed);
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

TEST(RunReports, AReportWhoseConversationIsGoneIsGivenUpNotRetriedForever) {
  Reporting a(false);
  const RunRecord admitted = a.admitted();
  ASSERT_TRUE(runs::execute_run(*a.core, admitted.id));
  a.wait_settled(admitted.id, RunPhase::completed);
  const runs::ReportDelivery given_up = a.report(admitted.id);
  EXPECT_EQ(given_up.state, runs::ReportState::undeliverable);
  EXPECT_EQ(given_up.attempts, 1u);
  EXPECT_TRUE(given_up.error);
  // Later passes leave it alone.
  a.now->store(kStart + 3'600'000);
  ASSERT_TRUE(runs::deliver_reports(*a.core));
  EXPECT_EQ(a.report(admitted.id).attempts, 1u);
}

}  // namespace
}  // namespace vok_orchestrate::testing
