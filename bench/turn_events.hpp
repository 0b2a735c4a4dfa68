// The events of a made-up agent turn for the benchmarks: each step a context report, a
// streamed reply, one model call and one file read with its result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vok_runtime/events/harness_event.hpp"

namespace vok_bench {

using vok_runtime::events::ContextReport;
using vok_runtime::events::FileBefore;
using vok_runtime::events::HarnessEvent;

// Most parts are fixed; working_state grows by 7 and tool_rounds by 90 a step, so the total is
// 3680 + 97 × step: 3777 for step 1. It first passes the budget of 32000 at step 292, with 32004.
inline ContextReport step_report(std::uint64_t step) {
  ContextReport r;
  r.step = step;
  r.role = "reason";
  r.instructions = 900;
  r.project = 120;
  r.capability_index = 640;
  r.working_state = 310 + static_cast<std::uint32_t>(step) * 7;
  r.task = 210;
  r.tool_rounds = 1200 + static_cast<std::uint32_t>(step) * 90;
  r.model_output = 300;
  r.tool_schemas = 2400;
  r.action_schemas = 1800;
  r.loaded_actions = 6;
  // Must follow the assignments above, whose values it adds. The two schema figures are not part
  // of the sum.
  r.total = r.instructions + r.project + r.capability_index + r.working_state + r.task +
            r.tool_rounds + r.model_output;
  r.budget = 32000;
  return r;
}

// The events of one turn of `steps` steps: each step a report, a streamed reply, one model
// call and one action call with its result.
inline std::vector<HarnessEvent> turn(std::uint32_t steps) {
  using E = HarnessEvent;
  using vok_core::json::Value;
  // Two opening events, nine for each step and two closing ones: turn(10) gives 94 events and
  // turn(0) just 4. Nothing is random, so equal arguments give equal turns.
  std::vector<HarnessEvent> events;
  events.push_back({E::Classified{false}});
  events.push_back({E::Plan{{"Read the failing test", "Find the cause", "Fix and re-run"}}});
  for (std::uint32_t s = 1; s <= steps; ++s) {
    events.push_back({E::Step{s}});
    events.push_back({E::Context{step_report(s)}});
    for (int d = 0; d < 4; ++d) events.push_back({E::TextDelta{"Looking at the next file "}});
    // prompt_tokens grows by 90 a step, in line with tool_rounds in the step's report: step 3 has
    // 4270 here and 1470 there.
    events.push_back({E::ModelCall{"reason",
                                   "claude-sonnet-4",
                                   {.prompt_tokens = 4000 + s * 90,
                                    .completion_tokens = 180,
                                    .measured = true,
                                    .cached_tokens = 3000},
                                   2400,
                                   380,
                                   0}});
    // The id built from the step number is repeated in the result below. That pairs the two
    // events, so both must be changed together.
    events.push_back({E::ToolCall{
        "call_" + std::to_string(s), "files.read",
        Value{
            {"path", "src/module_" + std::to_string(s) + ".cpp"}, {"start", 1}, {"lines", 200}}}});
    events.push_back({E::ToolResult{"call_" + std::to_string(s),
                                    "files.read",
                                    true,
                                    "Read 200 lines of src/module.cpp",
                                    "0193b2c4-7d1e-7a00-9c4e-" + std::to_string(100000 + s),
                                    12,
                                    std::nullopt,
                                    1450,
                                    2100,
                                    {},
                                    {FileBefore{"src/module.cpp", std::string(64, 'a')}}}});
  }
  // The closing pair does not depend on the number of steps; the answer is always 1200 characters
  // long.
  events.push_back({E::SelfCheck{true, "every claim cites a call"}});
  events.push_back({E::Answer{std::string(1200, 'x'), true}});
  return events;
}

}  // namespace vok_bench
