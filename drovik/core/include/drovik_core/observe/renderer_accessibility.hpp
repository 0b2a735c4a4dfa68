// Every tree observation of the engine goes through here. Applications that draw with an
// embedded web renderer expose an almost empty tree until their renderer accessibility is
// switched on; the platform then fails the observation with details holding
// "renderer_accessibility_activation_required": true. This wrapper takes the interaction
// lease, asks the platform to switch the renderer of the exact process instance on (at most
// once per call), releases the lease and retries with pauses of 25 ms doubling to 400 ms
// until the tree is there or the caller's deadline runs out. The time spent waiting for the
// lease and activating is not charged to the caller (the deadline is extended by it, never
// past an inherited one). The lease is never held while sleeping or observing.
//
// The observation's deadline is the request's, capped by the thread's inherited deadline.
#pragma once

#include "drovik_core/adapter/ops.hpp"

namespace drovik_core::renderer_accessibility {

Result<ObservedTree> observe_tree(const Platform& platform, const ObservationRoot& root,
                                  ObservationRequest request);

// Whether an error asks for renderer activation.
bool activation_required(const AdapterError& error);

}  // namespace drovik_core::renderer_accessibility
