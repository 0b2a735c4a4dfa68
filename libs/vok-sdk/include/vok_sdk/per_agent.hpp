// The per-agent tool sources of a facade (web, browsers, computers), as the facade's parts
// (parts.hpp) hold them and its tool listings (vok.hpp) read them.
#pragma once

#include <memory>
#include <vector>

namespace vok_runtime::agent {
class PerAgent;
}  // namespace vok_runtime::agent

namespace vok_sdk {

using PerAgentList = std::vector<std::shared_ptr<vok_runtime::agent::PerAgent>>;

}  // namespace vok_sdk
