// The orchestrator benchmarks' lanes whose models are never asked: every lane resolves to a
// model that refuses calls, named by the selection asked for ("m" without one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/core/elsewhere.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_runtime/router/router.hpp"

namespace orch_bench {

class UnaskedLanes final : public vok_orchestrate::core::ModelResolver {
 public:
  vok_orchestrate::Result<vok_orchestrate::core::SharedModels> resolve(
      std::string_view, std::optional<std::string> spec,
      const vok_os::sync::CancelToken&) override {
    namespace core = vok_orchestrate::core;
    return std::make_shared<const core::AgentModels>(
        core::AgentModels{.account = "acct",
                          .model = spec.value_or("m"),
                          .router = vok_runtime::router::ModelRouter(
                              std::make_shared<const core::elsewhere::Elsewhere>("bench model")),
                          .capacity = {},
                          .session = nullptr});
  }
  std::string selection_spec(const vok_orchestrate::core::AgentModels& m) const override {
    return m.model;
  }
  vok_orchestrate::Status validate_selection(std::string_view,
                                             const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::uint64_t> default_version() const override { return 1; }
  bool is_current(const vok_orchestrate::core::AgentModels&) const override { return true; }
  vok_model::capacity::Capacity capacity_of(std::string_view) const override { return {}; }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view, const vok_os::sync::CancelToken&) override {}
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override { return 0; }
};

}  // namespace orch_bench
