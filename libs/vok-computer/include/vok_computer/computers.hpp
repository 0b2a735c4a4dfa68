// The computer as a per-agent service of the agent runtime: every agent gets a computer tool
// of its own over the one shared service; the turn-on provider lets an agent ask the person to
// switch the computer on ("acquire_capability" with the need "computer").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vok_computer/service.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/capability/acquire.hpp"

namespace vok_computer {

// Whether a need names the computer: a word (letters, digits, "." and "*") that is app, apps,
// native, screen, reduzuv, computer, application or applications, or begins with "computer."
// and has at least nine bytes.
bool names_the_computer(std::string_view text);

class TurnOn final : public vok_runtime::acquire::AcquisitionProvider {
 public:
  explicit TurnOn(std::shared_ptr<ComputerService> service) : service_(std::move(service)) {}
  std::string find(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  std::string propose(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  vok_runtime::acquire::AcquisitionResult acquire(std::string_view need, bool approved,
                                                  const vok_os::sync::CancelToken& cancel) override;
  bool active() override { return !service_->is_on(); }
  std::optional<std::string> offer() override;
  bool knows(std::string_view need) override { return names_the_computer(need); }
  bool asks_a_person(std::string_view) override { return true; }

 private:
  std::shared_ptr<ComputerService> service_;
};

class Computers final : public vok_runtime::agent::PerAgent {
 public:
  explicit Computers(std::shared_ptr<ComputerService> service) : service_(std::move(service)) {}
  std::shared_ptr<vok_tools::Adapter> listing() override;
  std::shared_ptr<vok_tools::Adapter> for_owner(const vok_runtime::agent::Owner& owner) override;
  vok_runtime::distill::Distiller distiller() override;
  // None for a service without a switch file.
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition() override;
  void release(const vok_runtime::agent::Owner&, const vok_os::sync::CancelToken&) override {}
  const std::shared_ptr<ComputerService>& service() const { return service_; }

 private:
  std::shared_ptr<ComputerService> service_;
};

}  // namespace vok_computer
