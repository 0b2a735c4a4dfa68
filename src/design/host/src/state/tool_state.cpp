// The design tool state the calls read, from the agents' design tool source (tool_state.hpp).
#include "vok_design_host/state/tool_state.hpp"

#include "vok_design_tools/source/source.hpp"

namespace vok_design_host {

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
