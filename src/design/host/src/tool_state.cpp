// The design tool state of a program whose tool source keeps none (tool_state.hpp).
#include "vok_design_host/tool_state.hpp"

namespace vok_design_host {

// Holds the engine weakly, so engine() turns null once its last owner lets go. bound_ remembers
// the binding itself, which is why a second bind fails even then.
vok_design::Status BoundState::bind(const std::shared_ptr<const Engine>& engine) {
  std::lock_guard lock(mutex_);
  if (bound_) return vok_design::fail("Design source is already bound");
  bound_ = true;
  engine_ = engine;
  return {};
}

// The first reason stays: a later call fails and leaves it as it was.
vok_design::Status BoundState::mark_unavailable(std::string reason) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return vok_design::fail("Design availability was already set");
  unavailable_ = std::move(reason);
  return {};
}

// Unlike the two setters above, each call replaces what was kept, and nullopt clears it.
void BoundState::record_failure(std::optional<CatalogFailure> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

std::shared_ptr<const Engine> BoundState::engine() const {
  std::lock_guard lock(mutex_);
  return engine_.lock();
}

std::optional<std::string> BoundState::unavailable() const {
  std::lock_guard lock(mutex_);
  return unavailable_;
}

std::optional<CatalogFailure> BoundState::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace vok_design_host
