// The per-agent registry over the shared browser service.
#include "vok_browser/browsers.hpp"

#include "vok_browser/browser.hpp"
#include "vok_browser/reading.hpp"
#include "vok_os/log.hpp"

namespace vok_browser {

// The owner id is empty because listing the actions reads only the service, never the owner.
std::shared_ptr<vok_tools::Adapter> Browsers::listing() {
  return std::make_shared<Browser>("", service_);
}

std::shared_ptr<vok_tools::Adapter> Browsers::for_owner(const vok_runtime::agent::Owner& owner) {
  return std::make_shared<Browser>(owner.id, service_);
}

vok_runtime::distill::Distiller Browsers::distiller() {
  return reading::distill;
}

// Returns nothing to the caller: a failed close is logged with the owner's id and the release
// still counts as finished.
void Browsers::release(const vok_runtime::agent::Owner& owner,
                       const vok_os::sync::CancelToken& cancel) {
  if (auto closed = service_->release(owner.id, cancel); !closed)
    vok_os::log::warn("vok_browser", "an owner's browser pages did not close",
                      {{"owner", owner.id}, {"error", closed.error().message()}});
}

}  // namespace vok_browser
