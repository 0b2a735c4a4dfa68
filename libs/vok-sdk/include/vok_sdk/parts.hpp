// vok_sdk::Parts: what `VokBuilder::build` assembled for a facade, beside its engine and its
// settings: the agent profile, the skill and instruction lists, the per-agent services, the
// model router with the current selection, the subscription runtime, the process service, the
// connections and the external agent programs' catalog.
// A facade's copy copies its parts: the profile and the lists are its own, every service
// handle is shared. `Vok::parts()` reads them, `Vok::parts_mut()` changes them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_model/session/subscription_runtime.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_sdk/per_agent.hpp"

namespace vok_connect::connections {
class Connections;
class SignIns;
}  // namespace vok_connect::connections

namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker

namespace vok_sdk {

struct Parts {
  vok_runtime::profile::AgentProfile profile;
  std::vector<std::string> allowed_skills;
  std::vector<std::string> instruction_files;
  PerAgentList per_agent;  // in the order web, browsers, computers
  vok_runtime::router::ModelRouter router;
  std::shared_ptr<vok_runtime::router::CurrentModel> current;
  vok_model::session::SubscriptionRuntime subscriptions;
  // The project process service, when processes are on: the same handle the process tool and
  // the installer use, for the host that lists, stops and follows project processes.
  std::optional<vok_proc::Processes> processes;
  // The connected accounts, when connections are on: the one service the sign-in, the
  // capability listing and the connected tools share.
  std::shared_ptr<vok_connect::connections::Connections> connections;
  // The sign-ins of the connections finished in the background (with the connections): they
  // end, cancelled, when the last copy of the facade goes.
  std::shared_ptr<vok_connect::connections::SignIns> sign_ins;
  // The external agent programs' catalog, when workers are on: the orchestrators run the
  // turns of agents whose model names such a program through it.
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers;
};

}  // namespace vok_sdk
