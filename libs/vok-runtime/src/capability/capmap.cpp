// The capability map: declared capabilities first, derived ones otherwise.
#include "vok_runtime/capability/capmap.hpp"

namespace vok_runtime::capability {

std::vector<vok_core::action::Capability> capabilities_of(
    const vok_core::ActionDescriptor& descriptor, const Mapper& mapper) {
  if (!descriptor.capabilities.empty()) return descriptor.capabilities;
  if (!mapper) return {};
  return mapper(descriptor);
}

Mapper declared_only() {
  return
      [](const vok_core::ActionDescriptor&) { return std::vector<vok_core::action::Capability>{}; };
}

}  // namespace vok_runtime::capability
