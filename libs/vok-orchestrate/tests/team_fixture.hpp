// What the team tests stand on: cores of one store folder driven by the real task runner, each
// agent answering from a scripted model of its own (so tasks that run at once never take each
// other's replies), every call noted with the system prompt and messages the turn gave it, and
// the board tool among the engine's tools.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "one_model_lanes.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/tools/board_tools.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace vok_orchestrate::testing {

// One agent's scripted model at zero delay; it notes what each call was given.
class TeamModel final : public vok_model::Provider {
 public:
  struct Call {
    std::string system;
    std::string messages;  // every message's content, one after another
  };

  explicit TeamModel(std::string_view script)
      : mock_(std::move(*vok_model::mock::MockProvider::from_script_text(
            script, std::chrono::milliseconds(0)))) {}

  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override {
    Call call{.system = std::string(system), .messages = {}};
    for (const vok_model::Message& m : messages) call.messages += m.content + "\n";
    {
      std::lock_guard held(mutex_);
      calls_.push_back(std::move(call));
    }
    return mock_->complete(system, messages, tools, cancel);
  }
  std::string describe() const override { return "team model"; }
  std::string model_id() const override { return "mock-script"; }

  std::vector<Call> calls() const {
    std::lock_guard held(mutex_);
    return calls_;
  }

 private:
  std::unique_ptr<vok_model::mock::MockProvider> mock_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// Every lane of an agent (keys "{project}/{agent}", threads below them) answers with the model
// given for that agent's name; an agent without one answers "(no script)".
class TeamLanes final : public Lanes {
 public:
  TeamLanes() : Lanes(8) {}
  std::shared_ptr<TeamModel> give(const std::string& agent, std::string_view script) {
    auto model = std::make_shared<TeamModel>(script);
    std::lock_guard held(mutex_);
    models_[agent] = model;
    return model;
  }
  std::shared_ptr<TeamModel> model(const std::string& agent) const {
    std::lock_guard held(mutex_);
    auto it = models_.find(agent);
    return it == models_.end() ? nullptr : it->second;
  }

  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    std::string_view agent = lane.substr(lane.find('/') + 1);
    agent = agent.substr(0, agent.find('/'));
    std::shared_ptr<TeamModel> found = model(std::string(agent));
    if (!found) found = give(std::string(agent), R"script([{"content": "(no script)"}])script");
    return lane_models(found);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TeamModel>> models_;
};

// The board tool over a core made after the engine that serves it: the engine's tools reach
// every task turn whose agent's patterns allow them. It holds the core weakly, so the core
// (which holds the engine) is not kept alive by its own tool.
class TeamBoard final : public vok_tools::Adapter {
 public:
  void bind(const core::Handle& core) { core_ = core; }

  std::string name() override { return "board"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    auto core = core_.lock();
    return core ? tools::BoardTools(core).actions() : std::vector<vok_tools::ActionDescriptor>{};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override {
    auto core = core_.lock();
    if (!core) return std::unexpected(vok_tools::AdapterError::Tool{"the orchestrator is gone"});
    return tools::BoardTools(core).run(action, std::move(input), ctx, cancel);
  }

 private:
  std::weak_ptr<core::Inner> core_;
};

// A core of `project` over `store`, driven by the real task runner, its agents answering from
// `lanes`, the board tool among its engine's tools.
inline core::Handle team_core(const std::shared_ptr<vok_store::Store>& store,
                              const std::string& project, std::shared_ptr<TeamLanes> lanes) {
  auto board = std::make_shared<TeamBoard>();
  vok_tools::Registry registry;
  registry.register_adapter(board);
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, std::move(registry)));
  auto made = core::Inner::make(core::CoreSettings{
      .engine = engine,
      .project = project,
      .driver = core::task_runner(
          core::RunnerOptions{.attempt = {.commit_pause = std::chrono::milliseconds(1),
                                          .commit_most_pause = std::chrono::milliseconds(1)}}),
      .models = std::move(lanes),
      .capacity = 8});
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return nullptr;
  board->bind(*made);
  return std::move(*made);
}

// An agent that may use every tool and reach every other agent, with no self-check (the scripts
// hold the model's replies and nothing else).
inline spec::AgentSpec team_agent(std::string name) {
  spec::AgentSpec s = spec::AgentSpec(std::move(name)).with_tools({"*"}).with_delegates_to({"*"});
  s.critic = false;
  return s;
}

// Creates the person's own message to `agent` (a chat turn from outside) and starts it.
inline std::string team_message(core::Inner& core, const std::string& agent,
                                const std::string& text) {
  spec::TaskSpec s(text);
  s.person = true;
  auto id = core.runs().create_run(agent, std::move(s), record::Origin::external(), std::nullopt,
                                   std::nullopt);
  EXPECT_TRUE(id) << id.error().message();
  if (!id) return {};
  auto started = core.runs().start(*id);
  EXPECT_TRUE(started) << started.error().message();
  return *id;
}

// The task's final record once every runner has returned.
inline record::TaskRecord team_settled(core::Inner& core, const std::string& id) {
  auto done = core.waits().wait_final(id, vok_os::sync::CancelToken::never());
  EXPECT_TRUE(done && *done) << (done ? "none" : done.error().message());
  core.waits().wait_drivers();
  return done && *done ? **done : record::TaskRecord{};
}

}  // namespace vok_orchestrate::testing
