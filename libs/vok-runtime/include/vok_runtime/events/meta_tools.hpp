// The names of the meta-tools: the tools the turn loop answers itself instead of running an
// action. Context reports count tool definitions with and without them.
#pragma once

#include <string_view>

namespace vok_runtime::events {

// True exactly for "present", "load_action", "record_note", "list_actions", "get_evidence",
// "record_state", "search_evidence", "find_capability", "search_knowledge",
// "propose_capability" and "acquire_capability".
bool is_meta_tool(std::string_view name);

}  // namespace vok_runtime::events
