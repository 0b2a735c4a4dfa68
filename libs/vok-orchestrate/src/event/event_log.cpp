// Reading the orchestrator's event log; see event_log.hpp.
#include "vok_orchestrate/event/event_log.hpp"

#include <limits>

#include "vok_core/json/codec.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::event {

namespace json = vok_core::json;

namespace {

constexpr std::uint64_t kTracePage = 1000;

}  // namespace

Result<std::vector<OrchEvent>> events_after(const vok_store::Store& store, std::string_view project,
                                            std::uint64_t after, std::uint64_t limit) {
  // The log numbers rows with signed 64-bit integers; a cursor beyond them has nothing after.
  if (after > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::vector<OrchEvent>{};
  const auto rows = VOK_TRY(
      store.records().list_events(stream_of(project), static_cast<std::int64_t>(after), limit));
  std::vector<OrchEvent> out;
  out.reserve(rows.size());
  for (const auto& [seq, value] : rows) {
    OrchEvent event = VOK_TRY(json::from_value<OrchEvent>(value));
    event.seq = static_cast<std::uint64_t>(seq);
    out.push_back(std::move(event));
  }
  return out;
}

Result<std::vector<OrchEvent>> task_trace(const vok_store::Store& store, std::string_view project,
                                          std::string_view task) {
  std::vector<OrchEvent> out;
  std::uint64_t after = 0;
  while (true) {
    std::vector<OrchEvent> page = VOK_TRY(events_after(store, project, after, kTracePage));
    if (page.empty()) return out;
    after = page.back().seq;
    for (OrchEvent& e : page)
      if (e.concerns(task)) out.push_back(std::move(e));
  }
}

}  // namespace vok_orchestrate::event
