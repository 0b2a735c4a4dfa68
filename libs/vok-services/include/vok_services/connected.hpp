// How connected accounts reach the agents. `ConnectedTools` is, over one Connections:
//
//   a tool source   one adapter per catalog capability that has a service and an account
//                   serving it (the mail and calendar tools), in catalog order, made afresh
//                   from the account list on every call;
//   an acquisition  provider for the capabilities that need an account: it describes them
//                   to the model (find, propose), offers the connectable ones, and once the
//                   person connected one (the approver that connects capabilities runs the
//                   sign-in) hands its tool to the running turn (acquire).
//
// Needs are resolved by `Connections::capability_for`. Nothing is stored; no operation fails.
// `asks_a_person` is true for every need it knows: a capability is connected by the person
// signing in on the provider's page, so the turn always asks first, whatever the chat's mode.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vok_connect/connections/connections.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_tools/tool_source.hpp"

namespace vok_services {

// The tool adapter of `service` acting in `account`; none for a service this program has no
// tool for.
std::shared_ptr<vok_tools::Adapter> adapter(
    std::string_view service, const vok_connect::connections::Connections& connections,
    std::string_view account);

class ConnectedTools final : public vok_tools::ToolSource,
                             public vok_runtime::acquire::AcquisitionProvider {
 public:
  explicit ConnectedTools(vok_connect::connections::Connections connections)
      : connections_(std::move(connections)) {}

  // The adapter of a capability's service over the account serving it; none without either.
  std::shared_ptr<vok_tools::Adapter> tools_of(const vok_connect::catalog::Capability& c) const;

  // ToolSource.
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters() override;
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters_for(std::string_view) override {
    return adapters();
  }
  std::vector<std::string> reserved_names() override { return {}; }

  // AcquisitionProvider. `approved` of acquire is whether the person agreed, that is whether
  // a sign-in was started for it.
  std::string find(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  std::string propose(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  vok_runtime::acquire::AcquisitionResult acquire(std::string_view need, bool approved,
                                                  const vok_os::sync::CancelToken& cancel) override;
  bool active() override;
  std::optional<std::string> offer() override;
  bool knows(std::string_view need) override;
  bool asks_a_person(std::string_view need) override { return knows(need); }

  const vok_connect::connections::Connections& connections() const { return connections_; }

 private:
  vok_connect::connections::Connections connections_;
};

}  // namespace vok_services
