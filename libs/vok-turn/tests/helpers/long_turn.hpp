// The events of a long turn for the tests of its running trace: call `i` of the turn is a
// tool call, a sentence of streamed text in two pieces and the call's result, whose summary
// is `summary_bytes` long. The same for the test and for the process it kills.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_turn::testing {

inline std::vector<vok_runtime::events::HarnessEvent> long_turn_call(std::size_t i,
                                                                     std::size_t summary_bytes) {
  using E = vok_runtime::events::HarnessEvent;
  const std::string id = "call-" + std::to_string(i);
  std::string summary = "line " + std::to_string(i) + ": ";
  summary.resize(summary_bytes, static_cast<char>('a' + i % 26));
  return {E{E::ToolCall{.id = id,
                        .action = "files.read",
                        .input = vok_core::json::Value{{"path", "src/" + id + ".cpp"}}}},
          E{E::TextDelta{"Reading "}}, E{E::TextDelta{id + "."}},
          E{E::ToolResult{.id = id,
                          .action = "files.read",
                          .ok = true,
                          .summary = std::move(summary),
                          .invocation = "inv-" + std::to_string(i),
                          .duration_ms = 3,
                          .error = {},
                          .context_tokens = 40,
                          .raw_tokens = 50,
                          .files = {},
                          .before = {}}}};
}

}  // namespace vok_turn::testing
