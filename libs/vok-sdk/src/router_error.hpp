// The failure of a model router as the facade reports it: a provider that could not be built
// or bound is the facade's Provider error with the model layer's error itself, as it was
// before the agent layer wrapped it; anything else is Runtime.
#pragma once

#include "vok_runtime/error.hpp"
#include "vok_sdk/error.hpp"

namespace vok_sdk {

inline VokError router_error(vok_runtime::AgentError error) {
  if (const auto* provider = error.get<vok_runtime::AgentError::Provider>())
    return VokError(provider->error);
  return VokError(std::move(error));
}

}  // namespace vok_sdk
