// The reviewed actions of the services connected to the VOK Account, offered to agents as the
// tool "integration": "integration.list" (observe) shows the connected services and their
// reviewed actions; "integration.run" (mutate, asked each time) runs one of them through the
// cloud. The agent handles only ids; every call goes to the cloud API as the signed-in account.
//
// A run binds a cloud turn to a nonce (SHA-256 of the installation's salt, ":" and the call's
// invocation id, so a repeated invocation sends the same nonce), executes, and always releases
// the bound turn before it reports. An execute reply whose "state" is "effect_unknown" adds an
// unconfirmed external effect "integration:{turn}".
//
// Thread safety: the source and its adapters hold only the shared cloud handle; calls run at
// once on any threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vok_cloud/cloud.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/tool_source.hpp"

namespace vok_cloud {

// {"integrations": the catalog's "offers", "connections": the connections' "connections"}.
CloudResult<Value> integration_list(const Cloud& cloud, const CancelToken& cancel);
// The salt (made and stored on first use), the nonce, and the turn the cloud bound to it.
CloudResult<std::string> integration_turn(const Cloud& cloud, std::string_view invocation,
                                          const CancelToken& cancel);
CloudResult<Value> integration_run(const Cloud& cloud, std::string_view turn,
                                   std::string_view connection, std::string_view offer,
                                   std::string_view operation, std::string_view invocation,
                                   const Value& arguments, const CancelToken& cancel);
// Failures are dropped.
void integration_release(const Cloud& cloud, std::string_view turn, const CancelToken& cancel);
// Lower-case hex of SHA-256(salt ":" invocation).
std::string turn_nonce(std::string_view salt, std::string_view invocation);

class ManagedIntegrationAdapter final : public vok_tools::Adapter {
 public:
  explicit ManagedIntegrationAdapter(std::shared_ptr<const Cloud> cloud)
      : cloud_(std::move(cloud)) {}
  std::string name() override { return "integration"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::AdapterHealth health(const CancelToken& cancel) override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const CancelToken& cancel) override;
  std::optional<std::string> summary() override;

 private:
  std::shared_ptr<const Cloud> cloud_;
};

class ManagedIntegrations final : public vok_tools::ToolSource {
 public:
  explicit ManagedIntegrations(std::shared_ptr<const Cloud> cloud) : cloud_(std::move(cloud)) {}
  // One adapter while the account is signed in, none otherwise.
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters() override;
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters_for(std::string_view) override {
    return adapters();
  }
  std::vector<std::string> reserved_names() override { return {}; }

 private:
  std::shared_ptr<const Cloud> cloud_;
};

}  // namespace vok_cloud
