// The schedules' least forms: nothing stored, nothing ticking, nothing offered; see
// schedules.hpp.
#include "vok_orchestrate/schedule/schedules.hpp"

namespace vok_orchestrate::schedule {

Status load(const vok_store::Store&, std::string_view) {
  return {};
}

void spawn_timer(const std::weak_ptr<core::Inner>&, std::chrono::seconds) {}

std::optional<Offer> offer(const core::Inner&, const record::TaskRecord&,
                           const record::AgentRecord&) {
  return std::nullopt;
}

}  // namespace vok_orchestrate::schedule
