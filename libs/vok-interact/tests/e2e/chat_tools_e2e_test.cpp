// A chat turn through App and Interaction with the scripted mock model (VOK_PROVIDER=mock,
// VOK_MOCK_SCRIPT) and an orchestrator over a real core whose task runner runs the colleagues'
// turns: the chat is offered the agents and board tools, hands a task to each of two colleagues
// in one reply, waits for both and answers with their results; the results it took are not
// posted into the chat a second time. A chat that creates an agent gets one that still asks.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "../../../vok-orchestrate/tests/one_model_lanes.hpp"
#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/mode/mode_tool.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
namespace orch = vok_orchestrate;

// The colleagues' model: every call answers with the objective of the task's brief.
class ObjectiveEcho final : public vok_model::Provider {
 public:
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message> messages,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    std::string objective;
    for (const vok_model::Message& m : messages) {
      const std::string_view heading = "== OBJECTIVE ==\n";
      const auto at = m.content.find(heading);
      if (m.role != vok_model::Role::User || at == std::string::npos) continue;
      const std::string_view rest = std::string_view(m.content).substr(at + heading.size());
      objective = std::string(rest.substr(0, rest.find('\n')));
      break;
    }
    return vok_model::Completion{.text = "found: " + objective, .tool_calls = {}, .usage = {}};
  }
  std::string describe() const override { return "objective echo"; }
  std::string model_id() const override { return "mock-script"; }
};

// Each project's orchestrator over a core of its own whose tasks run on the echo model through
// the real task runner; keeps the last core for the test to look into.
class ColleaguesFactory final : public OrchestratorFactory {
 public:
  orch::Result<SharedOrchestrator> make(
      const vok_sdk::Vok& vok, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate>) override {
    auto core = VOK_TRY(orch::core::Inner::make(orch::core::CoreSettings{
        .engine = vok.engine(),
        .project = project.id.str(),
        .driver = orch::core::task_runner(orch::core::RunnerOptions{
            .attempt = {.commit_pause = std::chrono::milliseconds(1),
                        .commit_most_pause = std::chrono::milliseconds(1)}}),
        .models =
            std::make_shared<orch::testing::OneModelLanes>(std::make_shared<ObjectiveEcho>())}));
    std::lock_guard held(mutex_);
    last_ = core;
    return std::make_shared<orch::core::ProjectOrchestrator>(std::move(core),
                                                             vok_sdk::PerAgentList{});
  }
  // Nothing to take up at start.
  orch::Result<std::vector<std::string>> projects_with_work(const vok_store::Store&) override {
    return std::vector<std::string>{};
  }
  // This stand-in routes no webhook.
  orch::Result<std::optional<orch::automation::WebhookEndpoint>> webhook_route(
      const vok_store::Store&, std::string_view) override {
    return std::nullopt;
  }
  orch::core::Handle last() {
    std::lock_guard held(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  orch::core::Handle last_;
};

OnEvent chat_tools_quiet() {
  return [](const vok_runtime::events::HarnessEvent&,
            const std::optional<vok_turn::activity::Activity>&) {};
}

struct ChatWindow {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::shared_ptr<ColleaguesFactory> factory = std::make_shared<ColleaguesFactory>();
  std::optional<App::Opened> opened;
  orch::core::Handle core;

  explicit ChatWindow(std::initializer_list<std::string> steps) {
    const auto script_file = root.path() / "script.json";
    std::ofstream(script_file) << vok_sdk::testing::script(steps);
    clean.mock_script(script_file);
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    opened.emplace(
        VOK_MUST(App::open(std::move(app).with_orchestrate(factory), Start{}, approver)));
    core = factory->last();
  }
  ~ChatWindow() {
    if (core) core->waits().wait_drivers();
  }
  Interaction& ix() { return opened->interaction; }
};

json::Value delegate_call(std::string_view to, std::string_view objective) {
  return json::Value{{"name", "agents.delegate"},
                     {"arguments", json::Value{{"to", to}, {"objective", objective}}}};
}

TEST(ChatToolsE2E, AChatHandsTaskToTwoColleaguesWaitsAndAnswersWithTheirResults) {
  ChatWindow w({
      vok_sdk::testing::step("",
                             json::Value::array({delegate_call("alpha", "look into the attic"),
                                                 delegate_call("beta", "look into the cellar")})),
      vok_sdk::testing::step("Alpha looked into the attic.\nBeta looked into the cellar."),
  });
  ASSERT_TRUE(w.core);
  for (const char* name : {"alpha", "beta"})
    ASSERT_TRUE(w.core->agents().spawn_record(orch::spec::AgentSpec(name).with_role("looks around"),
                                              std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt));

  // The chat's turn is offered the agents tool and the board tool beside the mode tool.
  std::vector<std::string> offered;
  for (const auto& set : model_tools(w.ix(), std::make_shared<vok_turn::mode::PendingMode>()))
    offered.push_back(set.adapter->name());
  EXPECT_EQ(offered, (std::vector<std::string>{"agents", "board", "mode"}));

  TurnControl control;
  const TurnEnd end =
      w.ix().run_turn("Ask the team where the keys are", chat_tools_quiet(), control);
  ASSERT_TRUE(end.answered()) << *end.error_line();
  EXPECT_EQ(end.answered()->answer, "Alpha looked into the attic.\nBeta looked into the cellar.");
  w.core->waits().wait_drivers();

  const std::string session = w.ix().session().record.id.str();
  std::vector<std::pair<std::string, std::string>> handed;
  for (const auto& t : w.core->tasks().all()) {
    ASSERT_EQ(t.report_to, session) << t.id;
    EXPECT_EQ(t.state, orch::record::TaskState::Done) << t.id;
    EXPECT_TRUE(t.reported) << t.id;  // taken by the waiting turn
    EXPECT_EQ(t.work, "session:" + session + "/0") << t.id;
    handed.emplace_back(t.owner, t.result.value_or(""));
  }
  std::ranges::sort(handed);
  EXPECT_EQ(handed,
            (std::vector<std::pair<std::string, std::string>>{
                {"alpha", "found: look into the attic"}, {"beta", "found: look into the cellar"}}));
  // Nothing was posted into the chat: the turn took both results itself.
  const auto events = VOK_MUST(w.core->events().events_after(0, 10'000));
  for (const auto& e : events)
    EXPECT_FALSE(std::holds_alternative<orch::event::kind::Posted>(e.kind));
}

TEST(ChatToolsE2E, AChatCreatesASpecialistThatStillAsks) {
  ChatWindow w({
      vok_sdk::testing::step(
          "", vok_sdk::testing::call(
                  "agents.create", json::Value{{"name", "Reviewer"}, {"role", "reviews drafts"}})),
      vok_sdk::testing::step("A reviewer is made.\nIts changes will ask you first."),
  });
  ASSERT_TRUE(w.core);
  TurnControl control;
  const TurnEnd end = w.ix().run_turn("Make me a reviewer", chat_tools_quiet(), control);
  ASSERT_TRUE(end.answered()) << *end.error_line();
  EXPECT_EQ(end.answered()->answer, "A reviewer is made.\nIts changes will ask you first.");
  const auto made = w.core->agents().agent("reviewer");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->spec.role, "reviews drafts");
  EXPECT_EQ(made->spec.tools, std::vector<std::string>{"*"});
  EXPECT_FALSE(made->spec.allow_mutate);
  EXPECT_FALSE(w.core->agents().acts_alone("reviewer"));
}

}  // namespace
}  // namespace vok_interact::interaction
