// Reading a project's orchestrator events back from the store's event log (stream
// "orch:{project}"). Each row's JSON is read as an event and given the row's sequence number;
// the first row that does not read fails the whole call with the `Json` kind, a store
// failure with the `Store` kind: no partial list is returned.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/event/orch_event.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::event {

// The stored events numbered above `after`, ascending, at most `limit`.
Result<std::vector<OrchEvent>> events_after(const vok_store::Store& store, std::string_view project,
                                            std::uint64_t after, std::uint64_t limit);
// Every stored event of the project that concerns `task`, ascending, read in pages of 1000.
Result<std::vector<OrchEvent>> task_trace(const vok_store::Store& store, std::string_view project,
                                          std::string_view task);

}  // namespace vok_orchestrate::event
