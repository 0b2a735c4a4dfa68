// A model resolver for the tests and their helper programs: every lane answers with the one
// model it was given (account "acct", model "mock-script", four calls at a time); nothing is
// closed or swept.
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

class OneModelLanes final : public core::ModelResolver {
 public:
  explicit OneModelLanes(std::shared_ptr<vok_model::Provider> model) : model_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view, std::optional<std::string>,
                                     const vok_os::sync::CancelToken&) override {
    return std::make_shared<const core::AgentModels>(
        core::AgentModels{.account = "acct",
                          .model = "mock-script",
                          .router = vok_runtime::router::ModelRouter(model_),
                          .capacity = {},
                          .session = nullptr});
  }
  std::string selection_spec(const core::AgentModels& m) const override { return m.model; }
  Status validate_selection(std::string_view, const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::uint64_t> default_version() const override { return 1; }
  bool is_current(const core::AgentModels&) const override { return true; }
  vok_model::capacity::Capacity capacity_of(std::string_view) const override {
    return vok_model::capacity::Capacity{.max_concurrent = 4};
  }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view, const vok_os::sync::CancelToken&) override {}
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override { return 0; }

 private:
  std::shared_ptr<vok_model::Provider> model_;
};

}  // namespace vok_orchestrate::testing
