// The host's door to an orchestrator's control: one orchestration request run on an
// orchestrator of this computer, its failure as the host's error (agents.cpp).
#pragma once

#include "vok_host/error.hpp"
#include "vok_interact/orchestration/control.hpp"

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_host {

Result<vok_interact::orchestration::ControlOutcome> control_on(
    vok_orchestrate::Orchestrator& orchestrator, vok_interact::orchestration::Control control);

}  // namespace vok_host
