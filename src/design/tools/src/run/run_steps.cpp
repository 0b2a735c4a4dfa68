// The common steps of a design adapter's run (run_steps.hpp).
#include "run/run_steps.hpp"

#include <algorithm>

#include "vok_design/core_source/core_source.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/tools.hpp"

namespace vok_design_tools::detail {

vok_tools::Result<Opened> open_run(const DesignSource& design, const vok_tools::RunCtx& ctx) {
  if (!ctx.project) return std::unexpected(tool_error("Project context is unavailable"));
  auto source = design.source(*ctx.project);
  if (!source) return std::unexpected(tool_error(source.error().message()));
  auto engine = design.engine();
  if (!engine) return std::unexpected(tool_error(engine.error().message()));
  const auto clashes = vok_runtime::engine::source_conflicts_for(*(*engine), *ctx.project);
  // Refuses the run when another source in this project already claims this tool's name.
  if (std::find(clashes.begin(), clashes.end(), kToolName) != clashes.end())
    return std::unexpected(tool_error("Design tool namespace is unavailable"));
  // Copied out before the source is moved into the result.
  std::string owner = (*source)->owner();
  return Opened{std::move(*source), std::move(owner), std::move(*engine)};
}

// Locks in two stages: reads_mutex covers only the map lookup, and the wait for the owner's mutex
// comes after its release, so a slow read of one project does not hold up another.
std::unique_lock<std::mutex> read_turn(SourceState& state, std::string_view owner) {
  std::mutex* turn = nullptr;
  {
    std::lock_guard held(state.reads_mutex);
    // Finds the owner's mutex or builds it in place. The pointer is used after reads_mutex is
    // released, so entries must keep their address and stay in the map.
    turn = &state.project_reads.try_emplace(std::string(owner)).first->second;
  }
  return std::unique_lock(*turn);
}

// An `after` that is not a string counts as absent, so the page starts at the beginning.
std::optional<std::string> after_of(const Value& input) {
  if (input.is_object() && input.contains("after") && input.at("after").is_string())
    return input.at("after").get<std::string>();
  return std::nullopt;
}

}  // namespace vok_design_tools::detail

namespace vok_design_tools {

std::string DesignTool::name() {
  return std::string(kToolName);
}

std::vector<vok_tools::ActionDescriptor> DesignTool::actions() {
  return *action_list();
}

std::optional<std::string> DesignTool::summary() {
  return std::string(kSummary);
}

}  // namespace vok_design_tools
