// The field tables of the board's records (a step of an item's log, a board, a work item), for
// whoever declares their JSON shapes (the host's page records) beside the codec that writes
// them. Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/board/work_state.hpp"

namespace vok_orchestrate::board::records {

inline constexpr auto kWorkStep = vok_core::json::record<WorkStep>(
    "struct WorkStep", vok_core::json::field("at_ms", &WorkStep::at_ms),
    vok_core::json::field("by", &WorkStep::by), vok_core::json::field("text", &WorkStep::text));

inline constexpr auto kBoard = vok_core::json::record<Board>(
    "struct Board", vok_core::json::field("id", &Board::id),
    vok_core::json::field("project", &Board::project), vok_core::json::field("goal", &Board::goal),
    vok_core::json::field("by", &Board::by).or_default(),
    vok_core::json::field("chat", &Board::chat),
    vok_core::json::field("created_ms", &Board::created_ms));

inline constexpr auto kWorkItem = vok_core::json::record<WorkItem>(
    "struct WorkItem", vok_core::json::field("id", &WorkItem::id),
    vok_core::json::field("project", &WorkItem::project),
    vok_core::json::field("board", &WorkItem::board).or_default(),
    vok_core::json::field("title", &WorkItem::title),
    vok_core::json::field("note", &WorkItem::note).or_default(),
    vok_core::json::field("state", &WorkItem::state).or_default(),
    vok_core::json::field("owner", &WorkItem::owner).or_default(),
    vok_core::json::field("blocked", &WorkItem::blocked).or_default(),
    vok_core::json::field("tasks", &WorkItem::tasks).or_default(),
    vok_core::json::field("conversation", &WorkItem::conversation).optional(),
    vok_core::json::field("archived_by", &WorkItem::archived_by).optional(),
    vok_core::json::field("run", &WorkItem::run).optional(),
    vok_core::json::field("rank", &WorkItem::rank).or_default(),
    vok_core::json::field("log", &WorkItem::log).or_default(),
    vok_core::json::field("by", &WorkItem::by).or_default(),
    vok_core::json::field("created_ms", &WorkItem::created_ms),
    vok_core::json::field("updated_ms", &WorkItem::updated_ms).or_default(),
    vok_core::json::field("done_ms", &WorkItem::done_ms).or_default());

}  // namespace vok_orchestrate::board::records
