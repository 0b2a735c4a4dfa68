// The program's orchestrators: the factory the interaction application makes each project's
// orchestrator with, and the coordinator profile every orchestrator offers its agents.
//
// An orchestrator is the project's `vok_orchestrate::core::ProjectOrchestrator` over the
// facade: the task runner drives its tasks, its models follow the facade's current selection
// (and its subscriptions), its agents get the facade's per-agent tools, its approvals go
// through the gate the interaction layer gives it, and it keeps the named profile
// "coordinator". Each one gets the idle sweeper of its model lanes (every 300 seconds); the
// factory keeps the sweepers, so they end with the factory (the application's last handle).
//
// Thread safety: `make` may be called from any thread (the interaction layer calls it under
// its own lock).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker

namespace vok_desktop::compose {

inline constexpr std::string_view kCoordinatorName = "coordinator";
inline constexpr std::string_view kCoordinatorSummary =
    "splits and delegates; no file tools up front";
// How often an orchestrator's model lanes let go of idle vendor sessions.
inline constexpr std::chrono::seconds kSweepPeriod{300};

// The coordinator's profile: the default one with the design actions offered from the first
// step (no file tools up front) and the desktop's prompts.
vok_runtime::profile::AgentProfile coordinator_profile();

// The factory of the program's orchestrators.
// `workers`: the catalog of external agent programs the orchestrators run agents' tasks on
// (none: no agent runs on a program). `opening`, cancelled once the program is open: the
// automation runs an orchestrator takes up before are driven from then on, so that the rest
// of the opening does not wait at the store for their drivers' passes (an opening that never
// ends leaves them to the orchestrators' stop); none: they are driven once taken up.
std::shared_ptr<vok_interact::interaction::OrchestratorFactory> orchestrator_factory(
    std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers = nullptr,
    std::optional<vok_os::sync::CancelToken> opening = std::nullopt);

}  // namespace vok_desktop::compose
