// Models: the orchestrator's model lanes. Every agent (and every conversation thread of an
// agent) talks to its model through a lane, a named slot that binds it to one model, one
// account and, for subscription back ends, one resumable vendor session. A lane is resolved
// from four sources, in this order:
//
//   1. the facade's current model selection (`CurrentModel`), when the agent names no model
//      or names the one in use (its strong tier's model id, or its description with the first
//      blank turned into ":");
//   2. providers registered for exact model specs (`fixed`);
//   3. the subscription runtime, which keeps the managed vendor sessions of subscription back
//      ends and their accounts' limiters;
//   4. a provider built by name (`vok_model::build`) for every other spec.
//
// Every provider of sources 1, 2 and 4 stands behind its account's limiter (the runtime's for
// the accounts it manages, else one of this resolver's own, made once per account), so the
// model calls of one account are capped across every agent and task of the process. Towards
// the provider, a lane's conversation is "agent/" and the lane.
//
// Thread safety: every operation may be called from any thread; only the own limiters change
// after construction, under a mutex held for their look-up or insert.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/capacity/capacity.hpp"
#include "vok_model/capacity/limiter.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/session/ledger.hpp"
#include "vok_model/session/policy.hpp"
#include "vok_model/session/subscription_runtime.hpp"
#include "vok_orchestrate/core/values.hpp"
#include "vok_runtime/router/router.hpp"

namespace vok_orchestrate::models {

using core::AgentModels;
using core::SharedModels;

// The account a model selection's calls count against: its text up to the first ":" or blank.
std::string account_of(std::string_view spec);

class Models;

struct ModelsBuilder {
  std::optional<std::string> default_spec{};  // used when an agent names no model
  std::optional<vok_model::session::SessionPolicy> policy{};
  std::map<std::string, vok_model::SharedProvider, std::less<>> fixed{};
  std::map<std::string, vok_model::capacity::Capacity, std::less<>> capacities{};
  std::shared_ptr<vok_runtime::router::CurrentModel> current;
  std::shared_ptr<vok_model::session::SessionLedger> ledger{};
  std::optional<vok_model::session::SubscriptionRuntime> runtime;

  // With a runtime given, the capacities of the accounts it manages are set on it (an account
  // already in use keeps its own, with a warning); without one, a runtime is built from the
  // policy, the ledger and every capacity.
  std::shared_ptr<Models> build() &&;
};

class Models final : public core::ModelResolver {
 public:
  static ModelsBuilder builder() { return ModelsBuilder{}; }

  Result<SharedModels> resolve(std::string_view lane, std::optional<std::string> spec,
                               const vok_os::sync::CancelToken& cancel) override;
  std::string selection_spec(const AgentModels& models) const override;
  Status validate_selection(std::string_view spec,
                            const vok_os::sync::CancelToken& cancel) override;
  std::optional<std::uint64_t> default_version() const override;
  bool is_current(const AgentModels& models) const override;
  vok_model::capacity::Capacity capacity_of(std::string_view account) const override;
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override;
  std::vector<vok_model::session::SessionSnapshot> sessions() const override;
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view lane) const override;
  void close(std::string_view lane, const vok_os::sync::CancelToken& cancel) override;
  std::size_t sweep_idle(const vok_os::sync::CancelToken& cancel) override;

  // `provider` behind the limiter of `account`.
  vok_model::SharedProvider limited(vok_model::SharedProvider provider,
                                    std::string_view account) const;
  // A model set whose two tiers are one limited provider.
  AgentModels single(vok_model::SharedProvider provider, std::string account,
                     std::string model) const;

  const vok_model::session::SubscriptionRuntime& runtime() const { return runtime_; }

 private:
  friend struct ModelsBuilder;
  Models(std::optional<std::string> default_spec, vok_model::session::SubscriptionRuntime runtime,
         std::map<std::string, vok_model::SharedProvider, std::less<>> fixed,
         std::map<std::string, vok_model::capacity::Capacity, std::less<>> capacities,
         std::shared_ptr<vok_runtime::router::CurrentModel> current);
  Result<SharedModels> resolve_spec(std::string_view lane, const std::string& spec) const;
  Result<SharedModels> resolve_router(std::string_view lane,
                                      const vok_runtime::router::ModelRouter& router) const;

  std::optional<std::string> default_;
  vok_model::session::SubscriptionRuntime runtime_;
  std::map<std::string, vok_model::SharedProvider, std::less<>> fixed_;
  std::map<std::string, vok_model::capacity::Capacity, std::less<>> capacities_;
  std::shared_ptr<vok_runtime::router::CurrentModel> current_;
  mutable std::mutex limiters_mutex_;
  mutable std::map<std::string, std::shared_ptr<vok_model::capacity::Limiter>, std::less<>>
      limiters_;
};

}  // namespace vok_orchestrate::models
