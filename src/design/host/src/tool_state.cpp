// The design tool state of a program whose tool source keeps none (tool_state.hpp).
#include "vok_design_host/tool_state.hpp"

#include "vok_design_tools/source.hpp"

namespace vok_design_host {

vok_design::Status BoundState::bind(const std::shared_ptr<const Engine>& engine) {
  std::lock_guard lock(mutex_);
  if (bound_) return vok_design::fail("Design source is already bound");
  bound_ = true;
  engine_ = engine;
  return {};
}

vok_design::Status BoundState::mark_unavailable(std::string reason) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return vok_design::fail("Design availability was already set");
  unavailable_ = std::move(reason);
  return {};
}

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

vok_design::Result<std::uint64_t> BoundState::recover(
    const vok_design::core_source::CoreSource&) const {
  return std::uint64_t{0};
}

namespace {

class SourceState final : public ToolState {
 public:
  explicit SourceState(vok_design_tools::DesignSource source) : source_(std::move(source)) {}

  std::shared_ptr<const Engine> engine() const override {
    // The engine check's answer: the engine while bound and alive, whatever reason is kept.
    const auto& cells = *source_.state();
    std::lock_guard lock(cells.cells_mutex);
    return cells.engine ? cells.engine->lock() : nullptr;
  }
  std::optional<std::string> unavailable() const override { return source_.unavailable(); }
  std::optional<CatalogFailure> failure() const override {
    auto failed = source_.failure();
    if (!failed) return std::nullopt;
    return CatalogFailure{failed->project, failed->message};
  }
  vok_design::Result<std::uint64_t> recover(
      const vok_design::core_source::CoreSource& source) const override {
    return source_.recover(source);
  }

 private:
  vok_design_tools::DesignSource source_;
};

}  // namespace

std::shared_ptr<const ToolState> state_of(vok_design_tools::DesignSource source) {
  return std::make_shared<const SourceState>(std::move(source));
}

}  // namespace vok_design_host
