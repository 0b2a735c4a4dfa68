// Storing and loading turn traces (see stored.hpp).
#include "vok_turn/trace/stored.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_turn::trace {

vok_store::StoreResult<void> save_trace(const vok_store::Store& store, std::string_view session,
                                        std::uint32_t index, const TurnRecord& record,
                                        TraceMode mode) {
  const auto kept = for_storage(record, mode);
  if (!kept) return {};
  auto value = vok_core::json::to_value(*kept);
  if (!value) return std::unexpected(vok_store::StoreError(value.error()));
  return store.sessions().put_trace(session, index, *value);
}

vok_store::StoreResult<void> keep_newest_traces(const vok_store::Store& store,
                                                std::string_view session, std::uint32_t index) {
  const std::uint32_t bound = index >= kTracesKept ? index - kTracesKept : 0;
  return store.sessions().prune_traces(session, bound);
}

std::optional<TurnRecord> load_trace(const vok_store::Store& store, std::string_view session,
                                     std::uint32_t index) {
  const auto stored = store.sessions().get_trace(session, index);
  if (!stored || !*stored) return std::nullopt;
  // The stored text is read back through the bounded reader, like a trace from elsewhere.
  auto record = read_turn_record(vok_core::json::dump(**stored));
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace vok_turn::trace
