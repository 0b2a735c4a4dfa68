// The capability block of a turn's system prompt: for each capability of the agent's
// catalog, the actions that serve it now, split by whether their tool reports itself healthy.
//
// Tool health is asked of every adapter at once, each on a thread of its own, and the
// answers are awaited together until one shared deadline (1.5 s by default). A tool that has
// not answered by then (a plug-in server that hangs, say) counts as not ready, so one stuck
// tool never keeps a turn from starting. A tool whose earlier check is still running is not
// asked again until that check returns, so a tool that never answers holds one thread, not
// one per turn.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_tools {
class Registry;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::capability {

// How long the health checks of one system prompt may take together.
inline constexpr std::chrono::milliseconds kHealthWait{1500};

struct HealthWait {
  std::chrono::milliseconds limit = kHealthWait;
  // Fired (the turn stopped): the checks not yet answered count as not ready at once.
  vok_os::sync::CancelToken stop = vok_os::sync::CancelToken::never();
};

// Adapter name → whether it reported itself healthy in time, in registry order: of two
// adapters with one name, the later one's answer stands.
std::map<std::string, bool, std::less<>> adapter_health(const vok_tools::Registry& registry,
                                                        const HealthWait& wait = {});

// One capability of the catalog and the actions serving it (byte order, no repeats).
struct Coverage {
  vok_core::action::Capability capability;
  std::vector<std::string> available;    // their tool is healthy
  std::vector<std::string> unavailable;  // their tool is not healthy (or did not answer)

  friend bool operator==(const Coverage&, const Coverage&) = default;
};

// One Coverage per capability of the profile's catalog, in catalog order. An action whose
// adapter is not in the registry counts as healthy; capabilities the catalog does not list
// are dropped.
std::vector<Coverage> coverage(const vok_tools::Registry& registry,
                               const profile::AgentProfile& profile, const HealthWait& wait = {});

// The block: the heading line, then one line per Coverage (each ending in a line feed).
std::string capability_index(const vok_tools::Registry& registry,
                             const profile::AgentProfile& profile, const HealthWait& wait = {});

}  // namespace vok_runtime::capability
