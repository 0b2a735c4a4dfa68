// The project's schedules as the core sees them: loading them with the rest of the records,
// the timer that starts their occurrences, and what a chat turn is offered of them.
//
// No schedule is made in this application yet: nothing is loaded, the timer does not tick,
// and no chat turn is offered scheduling tools. The records, the timer and the offer grow
// here when the schedules come.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "vok_orchestrate/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::record {
struct AgentRecord;
struct TaskRecord;
}  // namespace vok_orchestrate::record

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::schedule {

// How often the timer looks for due occurrences.
inline constexpr std::chrono::seconds kTimerPeriod{20};

// Reads the project's live schedules while the core loads; none is stored yet.
Status load(const vok_store::Store& store, std::string_view project);

// Starts the timer of the core's schedules, holding only `core` (weakly); with no schedules
// there is nothing to start.
void spawn_timer(const std::weak_ptr<core::Inner>& core, std::chrono::seconds period);

// The scheduling tools offered to a chat turn of `agent` for `task`.
struct Offer {
  std::optional<bool> schedule;  // none: nothing offered
  bool unschedule = false;
  bool unattended = false;  // the chat runs in mode "auto"
};
std::optional<Offer> offer(const core::Inner& core, const record::TaskRecord& task,
                           const record::AgentRecord& agent);

}  // namespace vok_orchestrate::schedule
