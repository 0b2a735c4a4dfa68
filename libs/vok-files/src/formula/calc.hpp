// The state of one recalculation and the evaluator shared by recalc.cpp (cells, references,
// operators) and functions.cpp (the 36 functions).
//
// An outcome is a value or none ("nothing": the formula is not understood and its cell keeps
// its stored value). Nothing passes straight up through every caller, which the evaluator
// also uses to set a computation aside: when cells nest deeper than the machine stack should
// follow (kMaxCellDepth cells, or kMaxEvalDepth expression levels), the cell that would go
// deeper is not entered; the evaluation unwinds as nothing with `suspended` set and the chain
// of cells in progress recorded, and recalc() computes the needed cell on its own explicit
// stack first and then computes the chain again from its innermost cell outward. Evaluation
// only reads the workbook and the cache, so a computation that starts again takes the same
// path and finds what it needed cached; every cell is still computed exactly once, with the
// same cells in progress as a plain recursion would have.
//
// A recalculation has a budget of steps (kRecalcSteps unless it is given one): every cell read,
// every stored cell a range walks past and every byte of text joined takes one. Once it is spent
// every evaluation gives nothing at once and recalc() stops, leaving every formula not yet
// computed with its stored value, so no sheet costs more than the budget whatever its ranges span;
// a range walks the stored cells of the sheet (row by row, jumping over the columns outside it),
// never the addresses of its area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vok_files/formula/parser.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/formula/value.hpp"
#include "vok_files/model/content.hpp"

namespace vok_files::formula {

struct Key {
  std::uint32_t sheet = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t h = (static_cast<std::uint64_t>(k.row) << 32) ^ k.col;
    h ^= static_cast<std::uint64_t>(k.sheet) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};

using Outcome = std::optional<V>;

inline constexpr int kMaxCellDepth = 64;
inline constexpr int kMaxEvalDepth = 1000;
// A range of more cells than this gives "#NUM!".
inline constexpr std::uint64_t kMaxRangeCells = 1000000;

class Calc {
 public:
  explicit Calc(const model::Workbook& workbook, std::uint64_t budget = kRecalcSteps)
      : workbook_(workbook), budget_(budget) {}

  std::unordered_map<Key, Expr, KeyHash> formulas;
  std::unordered_map<Key, Outcome, KeyHash> cache;
  std::unordered_set<Key, KeyHash> visiting;

  // The value of one cell (see the header).
  Outcome cell(std::uint32_t sheet, std::uint32_t row, std::uint32_t col);
  Outcome eval(const Expr& e, std::uint32_t node, std::uint32_t sheet);
  // One function call; nothing for a name the engine does not know (functions.cpp).
  Outcome call(const Expr& e, const Node& call, std::uint32_t sheet);
  // The sheet a name refers to (none: the current one), ASCII case folded; none if missing.
  std::optional<std::uint32_t> sheet_of(const Node& n, std::uint32_t current) const;

  // Computes `key` and everything it needs, on an explicit stack; it is cached afterwards.
  void compute(const Key& key);

  // Takes `steps` of the budget; false once it is spent (and from then on).
  bool charge(std::uint64_t steps) {
    if (exhausted_ || steps > budget_) {
      exhausted_ = true;
      return false;
    }
    budget_ -= steps;
    return true;
  }
  bool exhausted() const { return exhausted_; }

  // Calls `f` (row, column) for each stored cell of the rectangle on `sheet`, row by row,
  // until `f` answers false or the budget is spent; each cell passed over takes a step.
  template <class F>
  void stored_in(std::uint32_t sheet, std::uint32_t first_row, std::uint32_t last_row,
                 std::uint32_t first_col, std::uint32_t last_col, F&& f) {
    const auto& cells = workbook_.sheets[sheet].cells;
    auto it = cells.lower_bound(model::CellKey{first_row, first_col});
    while (it != cells.end() && it->first.row <= last_row) {
      if (!charge(1)) return;
      const model::CellKey at = it->first;
      if (at.col < first_col) {
        it = cells.lower_bound(model::CellKey{at.row, first_col});
        continue;
      }
      if (at.col > last_col) {
        if (at.row == last_row) return;
        it = cells.lower_bound(model::CellKey{at.row + 1, first_col});
        continue;
      }
      if (!f(at.row, at.col)) return;
      ++it;
    }
  }

  const model::Workbook& workbook() const { return workbook_; }

 private:
  // The rows of a range: its own, or for whole columns 0 to the used rows - 1 (with
  // `at_least_one`, at least row 0; otherwise none for an empty sheet).
  friend class Functions;

  const model::Workbook& workbook_;
  int cell_depth_ = 0;
  int eval_depth_ = 0;
  bool suspended_ = false;
  std::uint64_t budget_;
  bool exhausted_ = false;
  std::optional<Key> needed_;
  std::vector<Key> chain_;  // cells in progress when suspended, innermost first
};

// The stored value of a cell without a formula.
V stored_value(const model::CellValue& value);

}  // namespace vok_files::formula
