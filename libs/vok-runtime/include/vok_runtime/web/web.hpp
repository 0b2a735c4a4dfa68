// vok_runtime::web::Web: the web tool as a per-agent service. Every agent gets its own copy
// of the configured tool whose first search back end is that agent's own model; copies share
// the tool's client and back ends, and nothing is kept per agent.
// Thread safety: shared; every operation may be called from any thread.
#pragma once

#include <memory>

#include "vok_runtime/agent/per_agent.hpp"
#include "vok_tools/web/web_adapter.hpp"

namespace vok_runtime::web {

class Web final : public agent::PerAgent {
 public:
  explicit Web(vok_tools::web::WebAdapter tool) : tool_(std::move(tool)) {}

  // The configured tool, without a model back end.
  std::shared_ptr<vok_tools::Adapter> listing() override;
  // The owner's own copy: its model asked first, then the tool's back ends.
  std::shared_ptr<vok_tools::Adapter> for_owner(const agent::Owner& owner) override;
  // The web tool's distiller.
  distill::Distiller distiller() override;
  // None: the web offers nothing to acquire.
  std::shared_ptr<acquire::AcquisitionProvider> acquisition() override { return nullptr; }
  // Nothing is held per agent.
  void release(const agent::Owner&, const vok_os::sync::CancelToken&) override {}

 private:
  vok_tools::web::WebAdapter tool_;
};

}  // namespace vok_runtime::web
