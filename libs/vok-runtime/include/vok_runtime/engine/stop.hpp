// Stopping: the stop state (`cancel::Stopping`) is one per engine and shared by every view,
// so asking any view to stop asks every turn of the engine.
//
// Thread safety: every function may be called from any thread on a shared engine or its views.
#pragma once

#include <optional>

#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::engine {

// Asks every view's turns to stop; there is no way back.
void stop_soon(const Engine& engine);
bool is_stopping(const Engine& engine);
// Blocks until no turn runs (see Stopping::idle).
Status runs_ended(const Engine& engine, const vok_os::sync::CancelToken& cancel,
                  std::optional<vok_os::sync::Deadline> deadline = std::nullopt);

}  // namespace vok_runtime::engine
