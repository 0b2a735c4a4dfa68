// The meta-tools: the tools the turn loop answers itself (loading actions, evidence, the
// working state, showing things, outside knowledge, capabilities) with their definitions as
// the model is sent them, and the rule that cuts an action name into adapter and verb.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_model/tool_def.hpp"

namespace vok_runtime::catalog {

// Which optional meta-tools a step offers; all off unless the turn loop turns them on.
struct MetaToolSwitches {
  bool knowledge = false;    // an outside knowledge source is configured: search_knowledge
  bool acquisition = false;  // capability acquisition is on: the three capability tools
  bool present = false;      // the turn may show things beside the conversation: present
};

// Fresh definitions, in this order: load_action, get_evidence, search_evidence,
// record_state, then present, search_knowledge, find_capability, propose_capability and
// acquire_capability as their switches allow (four to nine). list_actions and record_note
// are meta-tools too but are never offered with a definition.
std::vector<vok_model::ToolDef> meta_tool_defs(MetaToolSwitches switches);

// True exactly for the eleven meta-tool names (bytes, case-sensitive), whatever was
// offered in the step: "load_action", "list_actions", "get_evidence", "search_evidence",
// "record_state", "record_note", "present", "search_knowledge", "find_capability",
// "propose_capability", "acquire_capability".
bool is_meta_tool(std::string_view name);

// An action name cut at its first ".": the adapter before it and the verb after it; a name
// without a dot is all adapter with an empty verb.
std::pair<std::string, std::string> split_action(std::string_view name);

}  // namespace vok_runtime::catalog
