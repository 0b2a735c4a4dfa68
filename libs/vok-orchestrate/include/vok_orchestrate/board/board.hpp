// Board: one goal of a project; its work items point at it by id (store kind "orch_board",
// id = the board's id).
//
// JSON: {"id":…,"project":…,"goal":…,"by":…,"chat":…|null,"created_ms":…}, always all six.
// Reading: `id`, `project`, `goal` and `created_ms` required; `by` absent reads as ""; `chat`
// absent or null as none; arrays of exactly six.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::board {

inline constexpr std::string_view kBoardKind = "orch_board";
inline constexpr std::size_t kGoalChars = 120;

struct Board {
  std::string id;  // "b-" and 8 lower-case hex digits
  std::string project;
  std::string goal;  // trimmed, at most 120 characters (and "…" when cut)
  std::string by;
  std::optional<std::string> chat;
  std::uint64_t created_ms = 0;

  // A new board with a fresh id, its goal trimmed and clipped, made now. Checks nothing.
  static Board make(std::string project, std::string by, std::string_view goal,
                    std::optional<std::string> chat);
  // Whether the board stands for `goal`: equal after both are split at white space, joined
  // with single blanks and lower-cased.
  bool is_goal(std::string_view goal) const;

  friend bool operator==(const Board&, const Board&) = default;
};
VOK_JSON_CODEC(Board);

// Inserts `board` in the transaction of its project under a fresh id: its own id, or, while
// that names a stored board, a new one drawn (ids carry only 32 random bits). Never replaces
// a board. Answers the board as stored.
Result<Board> insert_board(vok_store::records::RecordTransaction& tx, Board board);

// "{prefix}" and the first 8 hex digits of a random UUID: the ids of boards ("b-") and work
// items ("w-").
std::string draw_board_id(std::string_view prefix);

}  // namespace vok_orchestrate::board
