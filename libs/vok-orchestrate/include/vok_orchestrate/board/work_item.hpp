// WorkItem: one piece of work on a board (store kind "orch_work", id = the item's id): what it
// is, its column, owner and blocker, the tasks, conversation and run that carry it out, and a
// log of at most 30 steps. The operations change the value in memory only and log each real
// change through `step`; the caller writes the item back inside its store transaction.
//
// JSON, keys in this order: id, project, board, title, note, state, owner (null when none),
// blocked (null when none), tasks, conversation (left out when none), archived_by (left out
// when empty), run (left out when none), rank (a float), log, by, created_ms, updated_ms,
// done_ms (null when none): 15 to 18 keys. Reading: `id`, `project`, `title`, `created_ms`
// required; arrays need the first 16 values ("struct WorkItem with 18 elements").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/board/work_state.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::board {

inline constexpr std::string_view kWorkKind = "orch_work";
inline constexpr std::size_t kTitleChars = 200;
inline constexpr std::size_t kStepChars = 300;
inline constexpr std::size_t kBlockerChars = 300;
inline constexpr std::size_t kLogSteps = 30;

struct WorkItem {
  std::string id;  // "w-" and 8 lower-case hex digits
  std::string project;
  std::string board;
  std::string title;
  std::string note;
  WorkState state = WorkState::Todo;
  std::optional<std::string> owner;
  std::optional<std::string> blocked;
  std::vector<std::string> tasks;
  std::optional<std::string> conversation;
  std::vector<std::string> archived_by;
  std::optional<std::string> run;
  double rank = 0;
  std::vector<WorkStep> log;
  std::string by;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<std::uint64_t> done_ms;

  // A new item on `board`, made by `by`, its title trimmed and clipped to 200 characters,
  // with the one step "added it".
  static WorkItem make(std::string project, std::string board, std::string by,
                       std::string_view title);

  // Appends a step (its text clipped to 300 characters), keeps the newest 30 and refreshes
  // `updated_ms`.
  void step(std::string_view by, std::string_view text);
  // Moves the item ("moved it to {label}"); entering done stamps `done_ms` and clears the
  // blocker, leaving it clears `done_ms`. The same state changes nothing.
  void set_state(std::string_view by, WorkState state);
  // "took it", "gave it to the person", "gave it to {owner}" or "left it unassigned".
  void set_owner(std::string_view by, std::optional<std::string> owner);
  // "blocked: {blocker}" or "unblocked"; a blocker empty after trimming is none.
  void set_blocked(std::string_view by, std::optional<std::string> blocked);

  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};
VOK_JSON_CODEC(WorkItem);

// Inserts `item` in the transaction of its project under a fresh id, as `insert_board` does.
Result<WorkItem> insert_item(vok_store::records::RecordTransaction& tx, WorkItem item);

}  // namespace vok_orchestrate::board
