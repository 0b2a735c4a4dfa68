// Step: what an agent is doing now: the task, the action it called, that call's input
// (shortened) and when. Kept in memory, one per agent, and shown in the graph's agent nodes;
// written, never read back.
//
// JSON: {"task":…,"action":…,"input":…,"since_ms":…}.
#pragma once

#include <cstdint>
#include <string>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::record {

struct Step {
  std::string task;
  std::string action;
  vok_core::json::BoxedValue input;  // shortened by `clip_strings` (text.hpp)
  std::uint64_t since_ms = 0;

  friend bool operator==(const Step&, const Step&) = default;
};
VOK_JSON_CODEC(Step);

}  // namespace vok_orchestrate::record
