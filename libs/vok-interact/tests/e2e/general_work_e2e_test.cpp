// A chat bound to a work item, held through App and Interaction with the scripted mock model
// (VOK_PROVIDER=mock, VOK_MOCK_SCRIPT) and an orchestrator over a real core of the window's
// project: each message is admitted as General work, answered, settled, and its board item
// moved to done; the same line sent again is a second message, never a replay of the first.
// The General-work role's steps themselves are tested over the core in vok-orchestrate
// (general_chat_test.cpp); here, that its refusal reaches the turn.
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
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/general/chat.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_orchestrate/models/models.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_orchestrate/work/board_control.hpp"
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

// An orchestrator whose General-work role tells the turn what a test says, and keeps the
// message it was asked to run and how the turn's record stood when it was asked and when it
// got the turn back.
class ScriptedGeneralWork final : public orch::AbsentOrchestrator {
 public:
  explicit ScriptedGeneralWork(orch::ChatTurn told)
      : AbsentOrchestrator("scripted"), told_(std::move(told)) {}
  orch::GeneralWorkRole& general() override { return general_; }
  // The models the turn is told of when the script names admitted work.
  void give(vok_runtime::router::ModelRouter router) {
    std::lock_guard held(mutex_);
    if (told_.work) told_.models = std::move(router);
  }
  struct Asked {
    std::string session;
    std::string text;
    std::optional<std::string> work_item;
    bool after = false;       // the role got the turn back
    bool started = false;     // the record was started with the message when it was asked
    bool live_after = false;  // the record was still not finished when it got the turn back
  };
  // The recorder of the turn the role is asked about next.
  void watch(std::shared_ptr<vok_turn::trace::TurnRecorder> recorder) {
    std::lock_guard held(mutex_);
    recorder_ = std::move(recorder);
  }
  std::vector<Asked> asked() {
    std::lock_guard held(mutex_);
    return asked_;
  }

 private:
  struct General final : orch::AbsentGeneralWork {
    explicit General(ScriptedGeneralWork& o) : o(o) {}
    void run_chat_turn(const orch::ChatMessage& message, const orch::ChatTurnBody& turn) override {
      orch::ChatTurn told;
      {
        std::lock_guard held(o.mutex_);
        const auto record = o.recorder_ ? std::optional(o.recorder_->snapshot()) : std::nullopt;
        o.asked_.push_back({.session = std::string(message.session),
                            .text = std::string(message.text),
                            .work_item = message.work_item,
                            .started = record && record->live && record->input == message.text});
        told = o.told_;
      }
      turn(told);
      std::lock_guard held(o.mutex_);
      o.asked_.back().after = true;
      o.asked_.back().live_after = o.recorder_ && o.recorder_->snapshot().live;
    }
    ScriptedGeneralWork& o;
  };
  orch::ChatTurn told_;
  std::mutex mutex_;
  std::vector<Asked> asked_;
  std::shared_ptr<vok_turn::trace::TurnRecorder> recorder_;
  General general_{*this};
};

TEST(GeneralWorkE2E, AMessageTheGeneralWorkRoleRefusesRunsNoTurn) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  std::ofstream(script_file) << vok_sdk::testing::script({vok_sdk::testing::step("never seen")});
  clean.mock_script(script_file);
  GeneralWorkStart admitted;
  admitted.receipt.id = "wr-1";
  admitted.receipt.work = "w-1";
  admitted.receipt.model = "scripted-model";
  admitted.outcome = GeneralWorkStart::Begun{"go"};
  struct Case {
    std::string name;
    std::optional<orch::ChatTurn> told;  // none: the window has no orchestrator
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no orchestrator", std::nullopt, "this conversation's work cannot run in this application"},
      {"busy", orch::ChatTurn{.refused = "this work is busy; wait for its answer"},
       "this work is busy; wait for its answer"},
      {"cancelled",
       orch::ChatTurn{.work = admitted, .refused = "this message was cancelled before starting"},
       "this message was cancelled before starting"},
  };
  for (const auto& c : cases) {
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path() / c.name).critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    std::shared_ptr<ScriptedGeneralWork> scripted;
    if (c.told) {
      scripted = std::make_shared<ScriptedGeneralWork>(*c.told);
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
    if (scripted) scripted->watch(control.recorder);
    const TurnEnd end = ix.run_turn("go", general_work_quiet(), control);
    ASSERT_TRUE(end.failed()) << c.name;
    EXPECT_FALSE(end.record.live) << c.name;
    const auto* rejected = std::get_if<vok_sdk::VokError::AdmissionRejected>(&end.failed()->kind());
    ASSERT_TRUE(rejected) << c.name;
    EXPECT_EQ(rejected->reason, c.reason) << c.name;
    EXPECT_FALSE(end.trace_index) << c.name;
    EXPECT_EQ(ix.session().record.turn_count, 0U) << c.name;
    if (scripted) {
      // The role was asked once, with the window's binding, and got the turn back.
      const auto asked = scripted->asked();
      ASSERT_EQ(asked.size(), 1U) << c.name;
      EXPECT_EQ(asked[0].session, session) << c.name;
      EXPECT_EQ(asked[0].text, "go") << c.name;
      EXPECT_EQ(asked[0].work_item, "w-1") << c.name;
      EXPECT_TRUE(asked[0].after) << c.name;
      // The record is started before the role admits the message, and finished only after
      // the role released and settled it.
      EXPECT_TRUE(asked[0].started) << c.name;
      EXPECT_TRUE(asked[0].live_after) << c.name;
    }
  }
}

}  // namespace
}  // namespace vok_interact::interaction
