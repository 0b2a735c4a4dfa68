// The person's view of the project's work boards, as the blank /board shows it: each board's
// heading "{goal} · {id}", its items grouped by column ("To do", "In progress", all rows;
// "Done", the first five, its heading counting them all) in tables of item, owner and title,
// and a closing line naming the board commands. Pure: reads only its arguments, in the
// order given.
#pragma once

#include <cstddef>
#include <vector>

#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/views.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_interact::orchestration {

// The done items each board shows.
inline constexpr std::size_t kBoardDoneRows = 5;

// `items` are the items of every board together; an item of no listed board is not shown.
vok_turn::report::Report board_report(const std::vector<vok_orchestrate::board::Board>& boards,
                                      const std::vector<vok_orchestrate::board::WorkItem>& items);
// The same of what the orchestrator keeps for it (`BoardRows` of at least kBoardDoneRows done
// rows): the Done column counts every done item of the board, of which `rows` holds the first.
vok_turn::report::Report board_report(const std::vector<vok_orchestrate::board::Board>& boards,
                                      const vok_orchestrate::board::BoardRows& rows);

}  // namespace vok_interact::orchestration
