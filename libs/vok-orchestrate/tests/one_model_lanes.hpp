// Model resolvers for the tests, their helper programs and the benchmarks: `Lanes`, what they
// all share; `OneModelLanes`, whose every lane answers with the one model it was given (account
// "acct", model "mock-script", four calls at a time).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_model/provider.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_runtime/router/router.hpp"

namespace vok_orchestrate::testing {

// What every such resolver shares: nothing is closed, swept or stored; every selection is
// valid; `max_concurrent` calls per account (none given: no cap).
class Lanes : public core::ModelResolver {
 public:
  explicit Lanes(std::uint32_t max_concurrent = 0) : max_concurrent_(max_concurrent) {}

  std::string selection_spec(const core::AgentModels& m) const override { return m.model; }
  Status validate_selection(std::string_view, const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::uint64_t> default_version() const override { return 1; }
  bool is_current(const core::AgentModels&) const override { return true; }
  vok_model::capacity::Capacity capacity_of(std::string_view) const override {
    if (max_concurrent_ == 0) return {};
    return vok_model::capacity::Capacity{.max_concurrent = max_concurrent_};
  }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view, const vok_os::sync::CancelToken&) override {}
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override { return 0; }

 protected:
  // The models of a lane: account "acct", `name` as the model, `model` answering.
  static core::SharedModels lane_models(std::shared_ptr<const vok_model::Provider> model,
                                        std::string name = "mock-script") {
    return std::make_shared<const core::AgentModels>(
        core::AgentModels{.account = "acct",
                          .model = std::move(name),
                          .router = vok_runtime::router::ModelRouter(std::move(model)),
                          .capacity = {},
                          .session = nullptr});
  }

 private:
  std::uint32_t max_concurrent_;
};

class OneModelLanes final : public Lanes {
 public:
  explicit OneModelLanes(std::shared_ptr<vok_model::Provider> model)
      : Lanes(4), model_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    return lane_models(model_);
  }

 private:
  std::shared_ptr<vok_model::Provider> model_;
};

}  // namespace vok_orchestrate::testing
