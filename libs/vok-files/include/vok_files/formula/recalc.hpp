// Recalculation: every formula cell of a workbook computed again and its result stored as the
// cell's value. The engine replaces only what it fully understands: a formula that does not
// parse, calls a function it does not know, or depends on such a formula gives no result and
// its cell keeps its stored value; spreadsheet errors (#DIV/0! and the like) are results.
//
// Each formula cell is computed once. A reference back into a cell being computed gives
// "#REF!", so the first cell of a cycle (sheets in order, cells row by row) is the one that
// sees it. Chains of dependencies are followed on an explicit stack rather than the machine
// stack, so a sheet where every cell refers to the next, however long, computes; a formula
// itself nests at most 100 levels (parser.hpp). Runs on the caller's thread.
//
// A recalculation takes at most 20,000,000 steps (a cell read, a stored cell that a range
// passes over, a byte of joined text); ranges cost the cells stored in them, not their area.
// Once the budget is spent it computes nothing more: the cells computed by then get their
// results and every other formula cell keeps its stored value, as one the engine does not
// understand. It never fails.
#pragma once

#include <cstdint>

namespace vok_files::model {
struct Workbook;
}  // namespace vok_files::model

namespace vok_files::formula {

// The steps of one recalculation.
inline constexpr std::uint64_t kRecalcSteps = 20'000'000;

void recalc(model::Workbook& workbook);
// As recalc, within `steps` steps instead of kRecalcSteps (the same counting: a smaller
// budget is spent by a smaller sheet).
void recalc_within(model::Workbook& workbook, std::uint64_t steps);

}  // namespace vok_files::formula
