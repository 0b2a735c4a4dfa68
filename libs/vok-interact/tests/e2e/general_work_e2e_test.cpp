// A chat bound to a work item, held through App and Interaction with the scripted mock model
// (VOK_PROVIDER=mock, VOK_MOCK_SCRIPT) and an orchestrator over a real core of the window's
// project: each message is admitted as General work, answered, settled, and its board item
// moved to done; the same line sent again is a second message, never a replay of the first.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "core_orchestrator.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/board/control.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/project_orchestrator.hpp"
#include "vok_orchestrate/general/chat.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/records.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_orchestrate/models/models.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
namespace orch = vok_orchestrate;

TEST(GeneralWorkE2E, AChatBoundToAWorkItemRunsEachLineAsSettledGeneralWork) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  std::ofstream(script_file) << vok_sdk::testing::script({
      vok_sdk::testing::step("The notes are written."),
      vok_sdk::testing::step("Written again."),
  });
  clean.mock_script(script_file);
  auto factory = std::make_shared<CoreGeneralWorkFactory>();
  App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = VOK_MUST(App::open(std::move(app).with_orchestrate(factory), Start{}, approver));
  Interaction& ix = opened.interaction;
  const orch::core::Handle core = factory->last();
  ASSERT_TRUE(core);
  const vok_store::Store& store = core->store();
  const std::string project = ix.project().id.str();
  const std::string session = ix.session().record.id.str();

  // The window's conversation is bound to an item of the project's board, both ways.
  const auto item = bind_to_new_item(core, session);

  const std::vector<std::string> answers = {"The notes are written.", "Written again."};
  std::vector<std::string> receipts;
  for (std::size_t turn = 0; turn < answers.size(); ++turn) {
    TurnControl control;
    const TurnEnd end = ix.run_turn("Write the notes for Monday", general_work_quiet(), control);
    ASSERT_TRUE(end.answered()) << *end.error_line();
    EXPECT_EQ(end.answered()->answer, answers[turn]);
    EXPECT_EQ(end.trace_index, turn);

    // One more submission each time: the same line is a new message.
    const auto listed = VOK_MUST(store.records().list(orch::admission::kSubmissionKind, project));
    ASSERT_EQ(listed.size(), turn + 1);
    std::optional<orch::admission::Submission> latest;
    for (const json::Value& v : listed) {
      auto s = VOK_MUST(json::from_value<orch::admission::Submission>(v));
      if (s.receipt.turn == turn) latest = std::move(s);
    }
    ASSERT_TRUE(latest) << turn;
    const orch::admission::WorkReceipt& receipt = latest->receipt;
    EXPECT_EQ(receipt.origin, "conversation");
    EXPECT_EQ(receipt.conversation, session);
    EXPECT_EQ(receipt.work, item.id);
    EXPECT_TRUE(latest->target.is_general());
    receipts.push_back(receipt.id);

    // Settled: the result retained, the claim given up, the item done.
    EXPECT_EQ(orch::general::general_work_state(*core, receipt.id), GeneralWorkState::Completed);
    const auto result = VOK_MUST(orch::general::settle_general_work(*core, receipt.id));
    ASSERT_TRUE(result) << turn;
    EXPECT_TRUE(VOK_MUST(store.records().get(orch::general::kResultKind, receipt.id)));
    const auto slot = VOK_MUST(
        store.records().get(orch::general::kSlotKind,
                            orch::general::slot_id(session, static_cast<std::uint32_t>(turn))));
    ASSERT_TRUE(slot);
    EXPECT_TRUE(VOK_MUST(json::from_value<orch::general::GeneralSlot>(*slot)).owner ==
                std::nullopt);
    const auto moved = VOK_MUST(store.records().get(orch::board::kWorkKind, item.id));
    ASSERT_TRUE(moved);
    EXPECT_EQ(VOK_MUST(json::from_value<orch::board::WorkItem>(*moved)).state,
              orch::board::WorkState::Done);
    // The conversation runs with the selection frozen at admission.
    EXPECT_EQ(ix.session().record.model, receipt.model);
  }
  EXPECT_NE(receipts[0], receipts[1]);
}

// An orchestrator that answers the General work steps as a test says, and notes each step it
// was asked for.
class ScriptedGeneralWork final : public orch::AbsentOrchestrator {
 public:
  struct Answers {
    std::optional<std::string> prepare_error = std::nullopt;
    std::optional<std::string> models_error = std::nullopt;
    GeneralWorkState state = GeneralWorkState::Starting;
  };
  explicit ScriptedGeneralWork(Answers answers)
      : AbsentOrchestrator("scripted"), answers_(std::move(answers)) {}
  orch::GeneralWorkRole& general() override { return general_; }
  // The models an admission is given.
  void give(vok_runtime::router::ModelRouter router) {
    std::lock_guard held(mutex_);
    router_ = std::move(router);
  }
  std::vector<std::string> steps() {
    std::lock_guard held(mutex_);
    return steps_;
  }

 private:
  struct General final : orch::AbsentGeneralWork {
    explicit General(ScriptedGeneralWork& o) : o(o) {}
    orch::Result<GeneralWorkStart> prepare_general_turn(std::string_view, std::string_view,
                                                        std::optional<std::string>) override {
      o.note("prepare");
      if (o.answers_.prepare_error)
        return std::unexpected(orch::OrchError::not_allowed(*o.answers_.prepare_error));
      GeneralWorkStart start;
      start.receipt.id = "wr-1";
      start.receipt.work = "w-1";
      start.receipt.model = "scripted-model";
      start.outcome = GeneralWorkStart::Begun{"go"};
      return start;
    }
    orch::Result<vok_runtime::router::ModelRouter> general_work_models(
        const GeneralWorkStart&) override {
      o.note("models");
      if (o.answers_.models_error)
        return std::unexpected(orch::OrchError::not_allowed(*o.answers_.models_error));
      std::lock_guard held(o.mutex_);
      return *o.router_;
    }
    orch::Result<GeneralWorkState> general_work_state(std::string_view) override {
      o.note("state");
      return o.answers_.state;
    }
    void close_general_work_models(const GeneralWorkStart&) override { o.note("close"); }
    orch::Status end_general_work(std::string_view) override {
      o.note("end");
      return std::unexpected(
          orch::OrchError::not_allowed("another runtime owns this General turn"));
    }
    orch::Status settle_general_work(std::string_view) override {
      o.note("settle");
      return {};
    }
    ScriptedGeneralWork& o;
  };
  void note(std::string step) {
    std::lock_guard held(mutex_);
    steps_.push_back(std::move(step));
  }
  Answers answers_;
  std::optional<vok_runtime::router::ModelRouter> router_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
  General general_{*this};
};

TEST(GeneralWorkE2E, AMessageTheAdmissionRefusesRunsNoTurnAndSettlesWhatWasAdmitted) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  std::ofstream(script_file) << vok_sdk::testing::script({vok_sdk::testing::step("never seen")});
  clean.mock_script(script_file);
  using Steps = std::vector<std::string>;
  const Steps admitted = {"prepare", "models", "state", "close", "end", "settle"};
  struct Case {
    std::string name;
    std::optional<ScriptedGeneralWork::Answers> orchestrator;  // none: the window has none
    std::string reason;
    Steps steps;
  };
  const std::vector<Case> cases = {
      {"no orchestrator",
       std::nullopt,
       "this conversation's work cannot run in this application",
       {}},
      {"busy",
       ScriptedGeneralWork::Answers{.prepare_error = "this work is busy; wait for its answer"},
       "this work is busy; wait for its answer",
       {"prepare"}},
      {"no models",
       ScriptedGeneralWork::Answers{.models_error = "the admitted model selection is unavailable"},
       "the admitted model selection is unavailable", admitted},
      {"cancelled", ScriptedGeneralWork::Answers{.state = GeneralWorkState::Cancelled},
       "this message was cancelled before starting", admitted},
  };
  for (const auto& c : cases) {
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path() / c.name).critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    std::shared_ptr<ScriptedGeneralWork> scripted;
    if (c.orchestrator) {
      scripted = std::make_shared<ScriptedGeneralWork>(*c.orchestrator);
      app.orchestrator = scripted;
    }
    auto opened = VOK_MUST(App::open(std::move(app), Start{}, approver));
    Interaction& ix = opened.interaction;
    if (scripted) scripted->give(ix.vok().parts().router);
    const auto& store = *ix.vok().engine()->store();
    const std::string session = ix.session().record.id.str();
    std::optional<json::Value> stored = VOK_MUST(store.sessions().get(session));
    json::Value conversation = stored.value_or(json::Value());
    conversation["work_item"] = "w-1";
    ASSERT_TRUE(store.sessions().put(session, ix.project().id.str(), conversation));

    TurnControl control;
    const TurnEnd end = ix.run_turn("go", general_work_quiet(), control);
    ASSERT_TRUE(end.failed()) << c.name;
    const auto* rejected = std::get_if<vok_sdk::VokError::AdmissionRejected>(&end.failed()->kind());
    ASSERT_TRUE(rejected) << c.name;
    EXPECT_EQ(rejected->reason, c.reason) << c.name;
    EXPECT_FALSE(end.trace_index) << c.name;
    EXPECT_EQ(ix.session().record.turn_count, 0U) << c.name;
    if (scripted) {
      EXPECT_EQ(scripted->steps(), c.steps) << c.name;
    }
  }
}

}  // namespace
}  // namespace vok_interact::interaction
