// The field tables of the agent programs' offers (worker.hpp), for whoever declares their JSON
// shapes (the host's page records) beside the codec that writes them. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/core/worker.hpp"

namespace vok_orchestrate::core::worker::records {

inline constexpr auto kWorkerModel = vok_core::json::record<WorkerModel>(
    "struct WorkerModel", vok_core::json::field("spec", &WorkerModel::spec),
    vok_core::json::field("title", &WorkerModel::title));

inline constexpr auto kWorkerAction = vok_core::json::record<WorkerAction>(
    "struct WorkerAction", vok_core::json::field("id", &WorkerAction::id),
    vok_core::json::field("kind", &WorkerAction::kind),
    vok_core::json::field("label", &WorkerAction::label));

inline constexpr auto kWorkerOffer = vok_core::json::record<WorkerOffer>(
    "struct WorkerOffer", vok_core::json::field("spec", &WorkerOffer::spec),
    vok_core::json::field("title", &WorkerOffer::title),
    vok_core::json::field("discoverable", &WorkerOffer::discoverable),
    vok_core::json::field("state", &WorkerOffer::state),
    vok_core::json::field("models", &WorkerOffer::models),
    vok_core::json::field("action", &WorkerOffer::action));

}  // namespace vok_orchestrate::core::worker::records
