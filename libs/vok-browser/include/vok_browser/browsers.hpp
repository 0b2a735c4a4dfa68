// Browsers: the browser as a per-agent service. Every agent gets a browser tool of its own
// over the one shared BrowserService, told apart by its owner text; all agents share the
// same two browsers. Releasing an owner closes its pages; a failure to close them is a
// warning in the log ("an owner's browser pages did not close"), never the caller's.
#pragma once

#include <memory>

#include "vok_browser/service.hpp"
#include "vok_runtime/agent/per_agent.hpp"

namespace vok_browser {

class Browsers final : public vok_runtime::agent::PerAgent {
 public:
  explicit Browsers(std::shared_ptr<BrowserService> service) : service_(std::move(service)) {}

  // A tool with the empty owner text.
  std::shared_ptr<vok_tools::Adapter> listing() override;
  // A new tool for the owner (two for one owner share its pages).
  std::shared_ptr<vok_tools::Adapter> for_owner(const vok_runtime::agent::Owner& owner) override;
  // reading::distill.
  vok_runtime::distill::Distiller distiller() override;
  // None: the browser offers nothing to acquire.
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition() override {
    return nullptr;
  }
  void release(const vok_runtime::agent::Owner& owner,
               const vok_os::sync::CancelToken& cancel) override;

  const std::shared_ptr<BrowserService>& service() const { return service_; }

 private:
  std::shared_ptr<BrowserService> service_;
};

}  // namespace vok_browser
