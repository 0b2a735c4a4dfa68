// The orchestrator benchmarks' model lanes:
//   `Lanes`, what every benchmark resolver shares (nothing is closed, swept or stored; every
//   selection is valid; `max_concurrent` calls per account);
//   `UnaskedLanes`, whose models are never asked: every lane resolves to a model that refuses
//   calls, named by the selection asked for ("m" without one);
//   `ScriptedLanes`, whose lanes of one agent (keys "{project}/{agent}", threads below them)
//   answer from that agent's own scripted mock model at zero delay, which notes when each of
//   its calls began and ended;
//   `open_core`, a core of the project "p" over a fresh store whose driver leaves every task
//   queued where it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../libs/vok-orchestrate/tests/one_model_lanes.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/core/elsewhere.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/registry.hpp"

namespace orch_bench {

using Lanes = vok_orchestrate::testing::Lanes;

class UnaskedLanes final : public Lanes {
 public:
  vok_orchestrate::Result<vok_orchestrate::core::SharedModels> resolve(
      std::string_view, std::optional<std::string> spec,
      const vok_os::sync::CancelToken&) override {
    return lane_models(
        std::make_shared<const vok_orchestrate::core::elsewhere::Elsewhere>("bench model"),
        spec.value_or("m"));
  }
};

// A scripted mock model that notes the start and end of each call.
class TimedModel final : public vok_model::Provider {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    Clock::time_point start;
    Clock::time_point end;
  };

  explicit TimedModel(std::string_view script) {
    auto made =
        vok_model::mock::MockProvider::from_script_text(script, std::chrono::milliseconds(0), true);
    if (!made) {
      std::fprintf(stderr, "the script does not read: %s\n", made.error().message().c_str());
      std::abort();
    }
    mock_ = std::move(*made);
  }
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override {
    const auto start = Clock::now();
    auto reply = mock_->complete(system, messages, tools, cancel);
    const auto end = Clock::now();
    std::lock_guard held(mutex_);
    calls_.push_back({start, end});
    return reply;
  }
  std::string describe() const override { return "bench model"; }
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

class ScriptedLanes final : public Lanes {
 public:
  // `scripts`: agent name -> its model's script; an agent without one aborts the benchmark.
  explicit ScriptedLanes(const std::map<std::string, std::string>& scripts,
                         std::uint32_t max_concurrent = 8)
      : Lanes(max_concurrent) {
    for (const auto& [agent, script] : scripts)
      models_.emplace(agent, std::make_shared<TimedModel>(script));
  }
  vok_orchestrate::Result<vok_orchestrate::core::SharedModels> resolve(
      std::string_view lane, std::optional<std::string>,
      const vok_os::sync::CancelToken&) override {
    std::string_view agent = lane.substr(lane.find('/') + 1);
    agent = agent.substr(0, agent.find('/'));
    auto it = models_.find(std::string(agent));
    if (it == models_.end()) std::abort();
    return lane_models(it->second, "mock-script");
  }
  std::shared_ptr<TimedModel> model(const std::string& agent) const {
    auto it = models_.find(agent);
    return it == models_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, std::shared_ptr<TimedModel>> models_;  // fixed once made
};

// The store opened in `dir` and a core of the project "p" over it, with `models` as its lanes
// (none: every account has the core's capacity); the core's driver leaves every task queued
// where it is, giving its lease back. A failure stops the benchmark.
struct StoreCore {
  std::shared_ptr<vok_store::Store> store;
  vok_orchestrate::core::Handle core;
};
inline StoreCore open_core(const std::filesystem::path& dir,
                           std::shared_ptr<vok_orchestrate::core::ModelResolver> models = {}) {
  namespace core = vok_orchestrate::core;
  auto opened = vok_store::Store::open(dir);
  if (!opened) std::abort();
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  auto made = core::Inner::make(core::CoreSettings{
      .engine = engine,
      .project = "p",
      .driver =
          [](core::Handle core, std::string, std::optional<core::ExecutionLease> lease) {
            core->owners().give_back(std::move(lease));
          },
      .models = std::move(models)});
  if (!made) std::abort();
  return StoreCore{std::move(store), std::move(*made)};
}

}  // namespace orch_bench
