// WorkChange: what a caller wants changed in a work item; every part optional, an absent one
// leaves that part alone.
//
// JSON (read only): an object of the keys title, note, state, owner, blocked, before, board in
// any order (null reads as absent, unknown keys skipped, a repeated key refused), or the array
// of the seven values by position (missing trailing ones absent).
#pragma once

#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/board/work_state.hpp"

namespace vok_orchestrate::board {

struct WorkChange {
  std::optional<std::string> title{};
  std::optional<std::string> note{};
  std::optional<WorkState> state{};
  std::optional<std::string> owner{};
  std::optional<std::string> blocked{};
  std::optional<std::string> before{};  // the item of the same column to stand before
  std::optional<std::string> board;     // blank: no move

  friend bool operator==(const WorkChange&, const WorkChange&) = default;
};
VOK_JSON_CODEC(WorkChange);

}  // namespace vok_orchestrate::board
