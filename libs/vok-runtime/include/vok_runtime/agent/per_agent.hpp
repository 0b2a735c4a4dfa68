// vok_runtime::agent::PerAgent: a service that keeps resources per agent (the web tool, a
// browser, a computer). It lists one tool adapter without an owner, hands each agent the
// adapter its turns use, distils that tool's results, may offer capability acquisition,
// and releases an agent's resources when asked. None of its operations fails.
// Thread safety: shared; every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_model {
class Provider;
}  // namespace vok_model

namespace vok_tools {
class Adapter;
}  // namespace vok_tools

namespace vok_runtime::acquire {
class AcquisitionProvider;
}  // namespace vok_runtime::acquire

namespace vok_runtime::agent {

// The agent that will use a per-agent adapter: its identifying text and its model.
struct Owner {
  std::string id;
  std::shared_ptr<const vok_model::Provider> provider{};
};

class PerAgent {
 public:
  virtual ~PerAgent() = default;

  // 1. The service's adapter as listed without an owner.
  virtual std::shared_ptr<vok_tools::Adapter> listing() = 0;
  // 2. The adapter that this owner's turns use.
  virtual std::shared_ptr<vok_tools::Adapter> for_owner(const Owner& owner) = 0;
  // 3. The service's result distiller.
  virtual distill::Distiller distiller() = 0;
  // 4. The service's capability acquisition, when it offers one.
  virtual std::shared_ptr<acquire::AcquisitionProvider> acquisition() = 0;
  // 5. Blocks until the owner's per-agent resources are released (or `cancel` fires).
  virtual void release(const Owner& owner, const vok_os::sync::CancelToken& cancel) = 0;
};

}  // namespace vok_runtime::agent
