// The interface's own answers of the optional adapter and tool-source operations.
#include "vok_tools/adapter.hpp"

#include "vok_tools/tool_source.hpp"

namespace vok_tools {

AdapterHealth Adapter::health(const vok_os::sync::CancelToken& /*cancel*/) {
  return AdapterHealth{.detail = "", .ok = true};
}

std::vector<std::string> Adapter::continued(std::span<const std::string> /*work_items*/) {
  return {};
}

std::optional<std::string> Adapter::summary() {
  return std::nullopt;
}

ActionList Adapter::action_list() {
  return std::make_shared<const std::vector<ActionDescriptor>>(actions());
}

std::vector<std::string> ToolSource::reserved_names() {
  return {};
}

}  // namespace vok_tools
