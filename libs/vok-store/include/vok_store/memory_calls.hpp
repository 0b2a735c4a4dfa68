// A project memory that an agent's call suggests in a turn whose calls are recorded in a place
// of their own directly below the project (a chat's work records them in one), rather than in
// the project itself: `record_suggestion`.
#pragma once

#include <optional>
#include <string_view>

#include "vok_core/memory.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Store;

// Records the suggestion as `MemoryRecords::record` does (memory_rules.hpp), the call looked up
// in `calls_in` instead of the project: a place whose parent is the project. A call recorded
// anywhere else, or a `calls_in` that is not directly below the project, is refused as a call
// of another project is ("source call not found in this project").
StoreResult<vok_core::memory::ProjectMemory> record_suggestion(
    const Store& store, std::string_view project_id, std::string_view topic,
    std::string_view correction, const vok_core::memory::AgentSource& source,
    std::optional<std::string_view> replaces, std::string_view calls_in);

}  // namespace vok_store
