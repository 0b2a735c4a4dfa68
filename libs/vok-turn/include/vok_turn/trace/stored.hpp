// Turn traces in the record store: the conversation keeps each turn's record, in the form the
// trace mode chooses, under the turn's index (the store scrubs credentials from it), and the
// traces of its newest 1001 turns only. A trace that is missing, unreadable or larger than
// the trace bounds (trace.hpp) reads as none: a trace is a view, never the turn itself.
//
// A finished turn's trace is stored whole (save_trace). A running turn's is stored in parts
// (RunningTrace): the first holds the record so far, each later one what changed since the
// part before it: {"from": the number of stored events it keeps, "events": the stored events
// from there on, "elapsed_ms", "cancelled", "error", "live"}, the first also "input" (after
// "from"). `load_trace` joins the parts into the record a whole save of the same moment
// would have stored, and reads it like one; the whole save at the end takes the parts' place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The stored trace of turn `index` read as a record (joined from its parts while the turn
// runs), or none.
std::optional<TurnRecord> load_trace(const vok_store::Store& store, std::string_view session,
                                     std::uint32_t index);

// The trace of one running turn, stored under `index` as the trace mode keeps it, one part a
// save. Each save reads the recorder's changes since the previous save (TurnRecorder::changes,
// so the recorder's one such reader is this) and stores them as the next part: its cost
// follows what the turn added since, not the whole turn. The first save, a save after one that
// failed, and one whose changes reach back to the first event (the recorder started again)
// store the whole record as part 0, which replaces whatever the store held of the turn's trace.
// Not thread-safe: one save at a time.
class RunningTrace {
 public:
  RunningTrace(std::string session, std::uint32_t index, TraceMode mode);

  // Stores the changes since the previous save; nothing under Off.
  vok_store::StoreResult<void> save(const vok_store::Store& store, TurnRecorder& recorder);

 private:
  std::string session_;
  std::uint32_t index_ = 0;
  TraceMode mode_{};
  std::uint32_t next_part_ = 0;  // 0: the next save stores the whole record
  // kept_[i]: how many of the first i recorded events the stored trace holds.
  std::vector<std::size_t> kept_;
};

}  // namespace vok_turn::trace
