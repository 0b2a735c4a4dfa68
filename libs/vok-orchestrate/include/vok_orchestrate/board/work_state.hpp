// The two small values a work item is built from: `WorkState`, the column an item stands in,
// and `WorkStep`, one line of an item's log.
//
//   todo   "todo"   "To do"        (word in JSON and item lines, label for people)
//   doing  "doing"  "In progress"
//   done   "done"   "Done"
//
// JSON: a state is its word (reading also takes {"done":null}); a step is
// {"at_ms":…,"by":…,"text":…}, all three required (arrays of exactly three).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_orchestrate::board {

enum class WorkState : std::uint8_t { Todo, Doing, Done };

std::string_view as_str(WorkState state);
std::string_view label(WorkState state);

// The state a person or a model names: trimmed, lower-cased, "-" and "_" read as blanks,
// then one of "todo", "to do", "doing", "progress", "in progress", "done"; none otherwise.
std::optional<WorkState> parse_work_state(std::string_view text);

VOK_JSON_CODEC(WorkState);

struct WorkStep {
  std::uint64_t at_ms = 0;
  std::string by;    // "user" (the person), "chat" (a conversation's agent) or an agent's name
  std::string text;  // what was done, in the past tense without a subject

  friend bool operator==(const WorkStep&, const WorkStep&) = default;
};
VOK_JSON_CODEC(WorkStep);

}  // namespace vok_orchestrate::board
