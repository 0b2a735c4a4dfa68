// Turn traces in the record store: the conversation keeps each turn's record, in the form the
// trace mode chooses, under the turn's index (the store scrubs credentials from it), and the
// traces of its newest 1001 turns only. A trace that is missing, unreadable or larger than
// the trace bounds (trace.hpp) reads as none: a trace is a view, never the turn itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vok_store/error.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_turn::trace {

// How many older traces a conversation keeps below its newest one.
inline constexpr std::uint32_t kTracesKept = 1000;

// Stores `for_storage(record, mode)` as the trace of turn `index`; nothing under Off.
vok_store::StoreResult<void> save_trace(const vok_store::Store& store, std::string_view session,
                                        std::uint32_t index, const TurnRecord& record,
                                        TraceMode mode);
// Deletes the conversation's traces more than kTracesKept below turn `index`.
vok_store::StoreResult<void> keep_newest_traces(const vok_store::Store& store,
                                                std::string_view session, std::uint32_t index);
// The stored trace of turn `index` read as a record, or none.
std::optional<TurnRecord> load_trace(const vok_store::Store& store, std::string_view session,
                                     std::uint32_t index);

}  // namespace vok_turn::trace
