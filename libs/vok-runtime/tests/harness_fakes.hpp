// Stand-ins for the turn stages' tests: a model whose traits the test sets (it is never
// called), an adapter offering the descriptors the test gives with a health answer the test
// controls (also one that hangs until released), and a harness on that model.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/provider.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_runtime::testing {

// A model that answers nothing; only its traits are read.
class TraitModel final : public vok_model::Provider {
 public:
  bool pictures = false;
  std::optional<std::uint32_t> window;
  bool caches_whole = false;

  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    ADD_FAILURE() << "the model was called";
    return vok_model::Completion{};
  }
  bool reads_pictures() const override { return pictures; }
  std::optional<std::uint32_t> context_window() const override { return window; }
  bool caches_system_prompt_whole() const override { return caches_whole; }
  std::string describe() const override { return "trait model"; }
  std::string model_id() const override { return "trait"; }
};

inline harness::Harness harness_on(std::shared_ptr<TraitModel> model,
                                   harness::TurnSettings settings = {}) {
  return harness::Harness(harness::ModelRouter(std::move(model)), std::move(settings));
}
inline harness::Harness plain_harness(harness::TurnSettings settings = {}) {
  return harness_on(std::make_shared<TraitModel>(), std::move(settings));
}

// A descriptor in one call: name, summary, risk, capabilities, stays_in_plan.
inline vok_core::ActionDescriptor action(std::string name, std::string summary = "does it",
                                         vok_core::RiskTier risk = vok_core::RiskTier::Read,
                                         std::vector<std::string> capabilities = {},
                                         bool stays_in_plan = false) {
  auto d = vok_core::ActionDescriptor::create(std::move(name), std::move(summary), risk);
  for (auto& c : capabilities) d.capabilities.emplace_back(std::move(c));
  d.stays_in_plan = stays_in_plan;
  return d;
}

// An adapter offering the given descriptors. `healthy` is its health answer; with `hang`
// set, health waits until `release` fires (ignoring its own cancel token, as a stuck plug-in
// would) and then fires `returned`.
class DescribedAdapter : public vok_tools::Adapter {
 public:
  DescribedAdapter(std::string name, std::vector<vok_core::ActionDescriptor> actions,
                   bool healthy = true)
      : name_(std::move(name)), actions_(std::move(actions)), healthy_(healthy) {}

  bool hang = false;
  vok_os::sync::CancelToken release;
  vok_os::sync::CancelToken returned;
  std::atomic<int> asked{0};
  // When set, health waits until `expected` checks sharing it have begun (or gives up, not
  // ready, when its own cancel token fires).
  struct Barrier {
    int expected = 0;
    std::atomic<int> arrived{0};
    vok_os::sync::CancelToken all_in;
  };
  std::shared_ptr<Barrier> barrier;

  std::string name() override { return name_; }
  std::vector<vok_core::ActionDescriptor> actions() override { return actions_; }
  vok_tools::AdapterHealth health(const vok_os::sync::CancelToken& cancel) override {
    ++asked;
    if (barrier) {
      if (++barrier->arrived == barrier->expected) barrier->all_in.cancel();
      if (vok_os::sync::wait_any({barrier->all_in, cancel}) != 0U) return {"gave up", false};
    }
    if (hang) {
      (void)vok_os::sync::wait_any({release});
      returned.cancel();
    }
    return {healthy_ ? "" : "down", healthy_};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value(std::string(action)));
  }

 private:
  std::string name_;
  std::vector<vok_core::ActionDescriptor> actions_;
  bool healthy_;
};

}  // namespace vok_runtime::testing
