// The capability index and action lookup: the system prompt's one line per tool adapter,
// the actions of one adapter, a loaded action as a tool definition, and the actions that
// best match a request. All read a registry's descriptors afresh and change nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_model/tool_def.hpp"

namespace vok_tools {
class Registry;
}

namespace vok_runtime::catalog {

// The label of a risk tier in the index and in tool definitions: "read-only", "observe",
// "changes-state".
std::string_view risk_label(vok_core::RiskTier risk);

// The index block: the header line "Tools (use load_action(name) to get an action's schema
// before calling it):", then per adapter part (bytewise order) "- <adapter> [<highest risk
// label>]: <actions by verb, joined by ", ">" with " (<summary>)" when the adapter has a
// summary, each line ending in a line feed.
std::string capability_index(const vok_tools::Registry& registry);

// The descriptors whose adapter part equals `adapter` byte for byte, in registry order.
std::vector<vok_core::ActionDescriptor> list_actions(const vok_tools::Registry& registry,
                                                     std::string_view adapter);

// A loaded action as the model is offered it: its name, "[<risk label>] <summary>" and a
// copy of its input schema.
vok_model::ToolDef action_tooldef(const vok_core::ActionDescriptor& descriptor);

// At most `limit` names of the registry's actions that best match the words of `need`,
// best first (`vok_core::catalog::matching_actions` over `Registry::actions`).
std::vector<std::string> matching_actions(const vok_tools::Registry& registry,
                                          std::string_view need, std::size_t limit);

}  // namespace vok_runtime::catalog
