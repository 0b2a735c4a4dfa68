// The meta-tool names.
#include "vok_runtime/events/meta_tools.hpp"

#include <algorithm>
#include <array>

namespace vok_runtime::events {

namespace {

// Names the tools for which `is_meta_tool` answers true. It compares whole names with exact case,
// so "present" is found but "Present" is not; the scan ignores order.
constexpr std::array<std::string_view, 11> kMetaTools = {
    "present",          "load_action",        "record_note",        "list_actions",
    "get_evidence",     "record_state",       "search_evidence",    "find_capability",
    "search_knowledge", "propose_capability", "acquire_capability",
};

}  // namespace

bool is_meta_tool(std::string_view name) {
  return std::ranges::find(kMetaTools, name) != kMetaTools.end();
}

}  // namespace vok_runtime::events
