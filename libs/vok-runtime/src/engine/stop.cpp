// Stopping every view's turns through the stop state the engine's views share.
#include "vok_runtime/engine/stop.hpp"

namespace vok_runtime::engine {

void stop_soon(const Engine& engine) {
  engine.stopping()->token().cancel();
}

bool is_stopping(const Engine& engine) {
  return engine.stopping()->token().is_cancelled();
}

Status runs_ended(const Engine& engine, const vok_os::sync::CancelToken& cancel,
                  std::optional<vok_os::sync::Deadline> deadline) {
  return engine.stopping()->idle(cancel, deadline);
}

}  // namespace vok_runtime::engine
