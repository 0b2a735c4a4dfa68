// Where a step's context budget goes: the ContextReport of the request a step is about to
// send, part by part (counted by events::step_report), and the context preview, the same
// report for the first step of a turn that has not started, made without calling the model.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vok_core/ids.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/harness/opening.hpp"

namespace vok_core::research {
struct ResearchState;
}
namespace vok_runtime::engine {
class Engine;
}
namespace vok_runtime::profile {
struct AgentProfile;
}
namespace vok_runtime::budget {
class WorkingSet;
}

namespace vok_runtime::harness {

class Harness;
struct SystemPrompt;

// What a step assembled, as the report reads it.
struct ReportInputs {
  const SystemPrompt& prompt;
  std::string_view digest{};  // the working state's digest of the step
  const FirstTurn& first;
  std::string_view opening{};  // the rendered opening message, as pinned
  const budget::WorkingSet& working;
  // One count per round pushed, in order: the tokens of the evidence retrieved in it.
  std::span<const std::uint32_t> retrieved{};
  std::uint32_t total = 0;  // the assembled request's total
  std::span<const vok_model::ToolDef> tools{};
  std::uint64_t loaded_actions = 0;
  std::uint64_t step = 0;  // the latest `step` event's index; 0 in the preview
};

// The step's report, role "reason"; its budget is `request_budget` of the harness.
events::ContextReport report(const Harness& harness, const profile::AgentProfile& profile,
                             const ReportInputs& in);

// The research state as the working-state message shows it (its digest, 6 items a section).
using StateDigest = std::function<std::string(const vok_core::research::ResearchState&)>;

// The report of the first step of the next turn, without calling the model: the system
// prompt, the opening with the loaded actions and the working set, the stored research state
// of (project, the harness's chat) or an empty one, the working-state message reserved in the
// assembly, the tool set; then `report` with step 0 and one round of 0 retrieved tokens.
// Emits no event and saves nothing. Errors of the opening and the store end it.
Result<events::ContextReport> preview_context(const Harness& harness, const engine::Engine& engine,
                                              const profile::AgentProfile& profile,
                                              const vok_core::ProjectId& project,
                                              std::string_view message, const MemoryRecall& recall,
                                              const StateDigest& digest);

}  // namespace vok_runtime::harness
