// The formula lexer, parser, evaluation with cycles and unknown functions, deep dependency
// chains, and the reference rewriters.
#include <limits>

#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_files/formula/lexer.hpp"
#include "vok_files/formula/parser.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/formula/rewrite.hpp"
#include "vok_files/formula/value.hpp"

namespace vok_files::formula {
namespace {

using testing::book;
using testing::shown;

// A parsed expression written back fully parenthesised, for checking precedence.
std::string tree(const Expr& e, std::uint32_t i) {
  // Nodes refer to their operands by index within the same expression, so the recursion passes an
  // index along with `e`. What `text` holds depends on the type: a string, a sheet name, an
  // operator or a function name.
  const Node& n = e.at(i);
  switch (n.type) {
    case Node::Type::Num:
      return model::plain_number(n.num);
    case Node::Type::Str:
      return "\"" + n.text + "\"";
    case Node::Type::Bool:
      return n.num != 0 ? "TRUE" : "FALSE";
    case Node::Type::Ref:
      return (n.has_sheet ? n.text + "!" : "") + model::cell_name(n.row, n.col);
    case Node::Type::Range:
      // A whole-column range such as `A:C` has no rows, so only its columns may be read.
      if (!n.has_rows)
        return (n.has_sheet ? n.text + "!" : "") + model::col_name(n.col) + ":" +
               model::col_name(n.last_col);
      return (n.has_sheet ? n.text + "!" : "") + model::cell_name(n.row, n.col) + ":" +
             model::cell_name(n.last_row, n.last_col);
    case Node::Type::Neg:
      // Only the operand is wrapped, which shows how tightly the sign binds: `-2^2` gives
      // `(-(2)^2)`, the negated 2 being the base of the power.
      return "-(" + tree(e, n.a) + ")";
    case Node::Type::Pct:
      return "(" + tree(e, n.a) + ")%";
    case Node::Type::Bin:
      return "(" + tree(e, n.a) + n.text + tree(e, n.b) + ")";
    case Node::Type::Call: {
      std::string out = n.text + "(";
      for (std::uint32_t k = 0; k < n.arg_count; ++k)
        out += (k ? "," : "") + tree(e, e.args_of(n)[k]);
      return out + ")";
    }
  }
  return "?";
}

// A refused formula gives its error text, so the tables can list refusals beside trees.
std::string parsed(std::string_view formula) {
  auto e = parse(formula);
  if (!e) return std::string(e.error());
  return tree(*e, e->root);
}

TEST(Formula, ParsesWithPrecedence) {
  // Comparison binds loosest, then `&`, then arithmetic. Powers group from the left, the sign
  // binds tighter than a power and `%` tighter than the sign; a leading plus leaves no node. Range
  // corners are put in order, so `B3:A1` becomes `A1:B3`, and a sheet named only at the second
  // corner is not kept. Function names become upper case and lose the `_xlfn.` prefix, and `;`
  // separates arguments as `,` does. The parser expects a formula without its leading `=`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1+2*3", "(1+(2*3))"},
      {"1&2=12", "((1&2)=12)"},
      {"2^3^2", "((2^3)^2)"},
      {"-2^2", "(-(2)^2)"},
      {"-A1%", "-((A1)%)"},
      {"+5", "5"},
      {"++5", "5"},
      {"5%%", "((5)%)%"},
      {"a-b", std::string(kUnreadable)},
      {"B3:A1", "A1:B3"},
      {"C:A", "A:C"},
      {"Sheet1!$A$1:$B$3", "Sheet1!A1:B3"},
      {"A1:Sheet2!B2", "A1:B2"},
      {"'My Sheet'!B2", "My Sheet!B2"},
      {"'It''s'!A1", "It's!A1"},
      {"sum(A1:A3)", "SUM(A1:A3)"},
      {"_xlfn.CONCAT(A1,B1)", "CONCAT(A1,B1)"},
      {"IF(A1;1;2)", "IF(A1,1,2)"},
      {"NOW()", "NOW()"},
      {"true", "TRUE"},
      {"False", "FALSE"},
      {"\"a\"\"b\"", "\"a\"b\""},
      {"1e3", "1000"},
      {".5", "0.5"},
      {"+", std::string(kUnreadable)},
      {"Sheet1!SUM(A1)", std::string(kUnreadable)},
      {"Sheet1!TRUE", std::string(kUnreadable)},
      {"'My Sheet'B2", std::string(kUnreadable)},
      {"\"open", std::string(kUnreadable)},
      {"1e", std::string(kUnreadable)},
      {"1.2.3", std::string(kUnreadable)},
      {"A1 B1", std::string(kUnreadable)},
      {"=A1", std::string(kUnreadable)},
      {"IF(A1,,2)", std::string(kUnreadable)},
      {"#REF!", std::string(kUnreadable)},
      {"1,2", std::string(kUnreadable)},
  };
  for (const auto& [formula, want] : cases) EXPECT_EQ(parsed(formula), want) << formula;
}

TEST(Formula, LexesSpansAndSheets) {
  const auto tokens = *lex("Sheet1!$A$1:$B$3");
  // The two corners and the colon between them. A token's text leaves out the sheet but keeps the
  // `$` signs, while its span covers the sheet too: `Sheet1!$A$1` is 7 + 4 characters, so it ends
  // at 11, one past the last. The second corner gets no sheet of its own.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].token.text, "$A$1");
  EXPECT_EQ(tokens[0].token.sheet, "Sheet1");
  EXPECT_EQ(tokens[0].start, 0u);
  EXPECT_EQ(tokens[0].end, 11u);
  EXPECT_EQ(tokens[2].token.text, "$B$3");
  EXPECT_FALSE(tokens[2].token.sheet);
  const auto quoted = *lex("'My Sheet'!B2");
  EXPECT_EQ(quoted[0].start, 0u);
  // The quotes and the `!` belong to the span: 10 + 1 + 2 = 13.
  EXPECT_EQ(quoted[0].end, 13u);
  EXPECT_EQ(col_index("A"), 0u);
  EXPECT_EQ(col_index("$aa"), 26u);
  // Columns count from 0, with `$` and case ignored. Three letters are the limit: 26 + 676 +
  // 17,576 = 18,278 names, so `ZZZ` has index 18277. Four letters, digits, non-ASCII letters and
  // an empty name give nothing.
  EXPECT_EQ(col_index("ZZZ"), 18277u);
  for (const char* bad : {"", "ZZZZ", "A1", "\xC3\x89"}) EXPECT_EQ(col_index(bad), std::nullopt);
}

TEST(Formula, NestingIsBounded) {
  // 100 levels are still read and 101 are refused, which fixes the limit on both sides.
  std::string deep = std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_EQ(parsed(deep), "1");
  std::string deeper = std::string(101, '(') + "1" + std::string(101, ')');
  EXPECT_EQ(parsed(deeper), kTooDeep);
  // Signs and function calls count toward the nesting as parentheses do.
  EXPECT_EQ(parsed(std::string(5000, '-') + "1"), kTooDeep);
  std::string calls;
  for (int i = 0; i < 200; ++i) calls += "ABS(";
  calls += "1" + std::string(200, ')');
  EXPECT_EQ(parsed(calls), kTooDeep);
  // A long flat sum is no nesting at all.
  std::string sum = "1";
  // The first 1 and 20,000 more give the 20001 expected below.
  for (int i = 0; i < 20000; ++i) sum += "+1";
  auto wb = book({{"A1", "=" + sum}});
  recalc(wb);
  EXPECT_EQ(shown(wb, "A1"), "20001");
}

TEST(Formula, RecalculatesAndKeepsWhatItDoesNotUnderstand) {
  auto wb = book({{"A1", 1}, {"B1", "=A1+1"}, {"C1", "=SUM(A1:B1)"}});
  recalc(wb);
  EXPECT_EQ(shown(wb, "B1"), "2");
  EXPECT_EQ(shown(wb, "C1"), "3");
  // Setting a value does not update the cells that depend on it; that takes the next `recalc`,
  // which gives B1 = 5 + 1 and C1 = 5 + 6.
  wb.sheets[0].cells[{0, 0}].value = model::CellValue::number(5);
  recalc(wb);
  EXPECT_EQ(shown(wb, "B1"), "6");
  EXPECT_EQ(shown(wb, "C1"), "11");

  // `TODAY` is not computed here and `1+` can't be parsed. B1 and C1 are ordinary formulas, but
  // they rest on A1, so they must keep their stored values as well.
  auto kept = book({{"A1", "=TODAY()"}, {"B1", "=A1+1"}, {"C1", "=B1*2"}, {"D1", "=1+"}});
  // A marker that none of these formulas could produce, so a cell that was computed after all
  // would stand out.
  for (auto& [key, cell] : kept.sheets[0].cells) cell.value = model::CellValue::text("stored");
  recalc(kept);
  for (const char* ref : {"A1", "B1", "C1", "D1"}) EXPECT_EQ(shown(kept, ref), "stored") << ref;
}

TEST(Formula, CyclesGiveRefErrors) {
  auto wb = book({{"A1", "=B1"}, {"B1", "=A1"}});
  recalc(wb);
  EXPECT_EQ(shown(wb, "A1"), "#REF!");
  EXPECT_EQ(shown(wb, "B1"), "#REF!");
  // Computing A1 needs B1, which needs A1 again while it is still unfinished. That inner read
  // gives `#REF!`, so B1 is `#REF!`, and `IFERROR` then turns it into 5 for A1. B1 keeps its error
  // and is not computed again from the 5.
  auto broken = book({{"A1", "=IFERROR(B1, 5)"}, {"B1", "=A1 + 1"}});
  recalc(broken);
  EXPECT_EQ(shown(broken, "A1"), "5");
  EXPECT_EQ(shown(broken, "B1"), "#REF!");
}

TEST(Formula, ValuesAndOperators) {
  // An empty cell acts as 0 in arithmetic, as empty text in joins, and equals both. Comparing
  // texts ignores case, for accented letters too, and a number sorts before any text. Arithmetic
  // turns the text \"2\" into a number, but a comparison does not, so \"1\"=1 is false.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=A1", "0"},
      {"=A1&\"\"", ""},
      {"=1/0", "#DIV/0!"},
      {"=0^-1", "#NUM!"},
      {"=2^0.5", "1.4142135624"},
      {"=10%", "0.1"},
      {"=-TRUE", "-1"},
      {"=\"a\"=\"A\"", "TRUE"},
      {"=\"a\"<\"B\"", "TRUE"},
      {"=1<\"a\"", "TRUE"},
      {"=TRUE=1", "TRUE"},
      {"=A1=\"\"", "TRUE"},
      {"=A1=0", "TRUE"},
      {"=\"1\"=1", "FALSE"},
      {"=\"x\"+1", "#VALUE!"},
      {"=\"2\"*3", "6"},
      {"='Gone'!A1", "#REF!"},
      {"=sheet1!B9", "7"},
      {"=B8", "#VALUE!"},
      {"=B7", "#N/A"},
      {"=\"a\"<>TRUE", "TRUE"},
      {"=\"a\"<TRUE", "FALSE"},
      {"=\"\xC3\xA9\"<\"\xC3\x89z\"", "TRUE"}};
  for (const auto& [formula, want] : cases) {
    auto wb = book({{"C1", formula}, {"B9", 7}});
    // Keys {7, 1} and {6, 1} are B8 and B7. A stored error that is not a known code reads as
    // `#VALUE!` in a formula, while `#N/A` passes through as it is.
    wb.sheets[0].cells[{7, 1}].value = model::CellValue::error("#BOGUS");
    wb.sheets[0].cells[{6, 1}].value = model::CellValue::error("#N/A");
    recalc(wb);
    EXPECT_EQ(shown(wb, "C1"), want) << formula;
  }
}

TEST(Formula, LargeRanges) {
  // A1:ALM1000 is 1,000 rows by 1,001 columns; A1:ALL1000 exactly 1,000,000 cells.
  auto wb = book({{"A1", 1},
                  {"B1", 2},
                  {"A1000", 3},
                  {"AMA1", "=SUM(A1:ALM1000)"},
                  {"AMA2", "=SUM(A1:ALL1000)"}});
  recalc(wb);
  // The first range holds 1,001,000 cells, over the limit, and gives an error. The second is
  // exactly at the limit and is summed: 1 + 2 + 3 = 6. The formulas stand in a column to the right
  // of both ranges, so neither includes itself.
  EXPECT_EQ(shown(wb, "AMA1"), "#NUM!");
  EXPECT_EQ(shown(wb, "AMA2"), "6");
}

// A range costs the cells stored in it, not its area; a recalculation has a total budget.
TEST(Formula, RangesCostTheirStoredCellsWithinABudget) {
  // 40 sums of a million-cell range each on a sheet of three values: 40 million addresses,
  // a few hundred steps.
  model::Workbook sparse;
  sparse.sheets.emplace_back();
  auto& cells = sparse.sheets[0].cells;
  cells[{0, 0}].value = model::CellValue::number(1);
  cells[{99999, 9}].value = model::CellValue::number(2);
  cells[{50, 3}].value = model::CellValue::text("x");
  // The formulas go in column L, outside A1:J100000, so they do not read themselves. Each sum
  // finds 1 and 2 and passes over the text, giving 3.
  for (std::uint32_t r = 0; r < 40; ++r) cells[{r, 11}].formula = "SUM(A1:J100000)";
  // The corners are reversed and partly in lower case. The range covers rows 51 to 620, where the
  // only stored cell is the text in D51, so the average is taken over 0 and 6 alone.
  cells[{40, 11}].formula = "AVERAGE(aPT620:A51,0,6)";
  // 10 columns by 100,000 rows less the three stored cells leave 999,997 blanks, counted without
  // visiting them.
  cells[{41, 11}].formula = "COUNTBLANK(A1:J100000)";
  recalc(sparse);
  EXPECT_EQ((cells[{39, 11}].display()), "3");
  EXPECT_EQ((cells[{40, 11}].display()), "3");
  EXPECT_EQ((cells[{41, 11}].display()), "999997");

  // Each of 500 formulas sums a column of 500 stored numbers: 250,000 steps, over a budget
  // of 200,000 (the default budget's 20 million are spent the same way: bench/files.cpp
  // times a sheet that spends them).
  model::Workbook dense;
  dense.sheets.emplace_back();
  for (std::uint32_t r = 0; r < 500; ++r) {
    dense.sheets[0].cells[{r, 0}].value = model::CellValue::number(r);
    dense.sheets[0].cells[{r, 1}].formula = "SUM(A1:A500)";
    dense.sheets[0].cells[{r, 1}].value = model::CellValue::text("stored");
  }
  // Recalculation writes into the workbook it is given, so the copy has to be taken before either
  // run. The full sum is 0 + 1 + ... + 499 = 499 * 500 / 2 = 124750.
  model::Workbook within = dense;
  recalc_within(within, 1000000);  // the same sheet within a larger budget
  EXPECT_EQ((within.sheets[0].cells[{499, 1}].display()), "124750");
  // Within 200,000 the first formulas are computed and the others keep their stored values.
  recalc_within(dense, 200000);
  EXPECT_EQ((dense.sheets[0].cells[{0, 1}].display()), "124750");
  EXPECT_EQ((dense.sheets[0].cells[{499, 1}].display()), "stored");
  std::size_t computed = 0;
  for (std::uint32_t r = 0; r < 500; ++r)
    computed += dense.sheets[0].cells[{r, 1}].display() == "124750";
  // These bounds put the cost of one formula at roughly 1,000 to 2,000 steps out of the 200,000. A
  // change in what a step is charged for moves the count, and the bounds with it.
  EXPECT_GT(computed, 100U);
  EXPECT_LT(computed, 200U);
  for (std::uint32_t r = 0; r < 500; ++r)  // the computed ones come first
    EXPECT_EQ((dense.sheets[0].cells[{r, 1}].display()), r < computed ? "124750" : "stored") << r;

  // Text that doubles from cell to cell would need 2^40 bytes: the joined bytes are paid
  // for, so the chain stops within the budget's bytes and the rest keep their stored values.
  model::Workbook doubling;
  doubling.sheets.emplace_back();
  doubling.sheets[0].cells[{0, 0}].value = model::CellValue::text("ab");
  // Each cell joins its left neighbour to itself, so column c holds 2 * 2^c bytes: 4 in the second
  // cell, 2^21 at index 20, and 2^40 at index 39 if it were computed.
  for (std::uint32_t c = 1; c < 40; ++c) {
    const std::string left = model::cell_name(0, c - 1);
    doubling.sheets[0].cells[{0, c}].formula = left + "&" + left;
    doubling.sheets[0].cells[{0, c}].value = model::CellValue::text("stored");
  }
  recalc(doubling);
  const auto& row = doubling.sheets[0].cells;
  EXPECT_EQ((row.at({0, 1}).display()), "abab");
  EXPECT_EQ((row.at({0, 20}).display().size()), std::size_t{2} << 20);
  EXPECT_EQ((row.at({0, 39}).display()), "stored");
  std::uint64_t bytes = 0;
  for (const auto& [at, cell] : row) bytes += cell.display().size();
  // The sum covers all texts in the row, including the `stored` markers. Twice the step count
  // leaves room above the budget but still fails if the doubling goes on.
  EXPECT_LT(bytes, 2 * kRecalcSteps);
}

// A chain far longer than any machine stack would follow, in both directions.
TEST(Formula, LongDependencyChains) {
  constexpr std::uint32_t kRows = 100000;
  // The two directions load the evaluation differently: downwards each cell finds its operand
  // already computed, upwards the first cell needs all the others before it.
  for (bool downwards : {true, false}) {
    model::Workbook wb;
    wb.sheets.emplace_back();
    wb.sheets[0].name = "Sheet1";
    auto& cells = wb.sheets[0].cells;
    // The index `r` counts from 0 and names in formulas from 1, so `A` + r is the cell above and
    // `A` + (r + 2) the cell below. The end that refers to nothing holds the plain 1.
    for (std::uint32_t r = 0; r < kRows; ++r) {
      model::Cell c;
      if (downwards) {
        // A(r) = A(r-1) + 1: each refers to the one above (computed in order).
        if (r == 0)
          c.value = model::CellValue::number(1);
        else
          c.formula = "A" + std::to_string(r) + "+1";
      } else {
        // A(r) = A(r+1) + 1: the first needs the whole chain below it.
        if (r == kRows - 1)
          c.value = model::CellValue::number(1);
        else
          c.formula = "A" + std::to_string(r + 2) + "+1";
      }
      cells[{r, 0}] = std::move(c);
    }
    recalc(wb);
    // The end with the plain value shows 1, and the other end shows one more for each of the
    // 99,999 steps between them, which is 100000.
    const std::string top = downwards ? "1" : std::to_string(kRows);
    const std::string bottom = downwards ? std::to_string(kRows) : "1";
    EXPECT_EQ((cells[{0, 0}].display()), top);
    EXPECT_EQ((cells[{kRows - 1, 0}].display()), bottom);
  }
}

// A cycle closed at the end of a long chain still gives #REF! where plain recursion would.
TEST(Formula, LongCycle) {
  constexpr std::uint32_t kRows = 5000;
  model::Workbook wb;
  wb.sheets.emplace_back();
  wb.sheets[0].name = "S";
  for (std::uint32_t r = 0; r < kRows; ++r) {
    model::Cell c;
    // Each row refers to the next and the last back to A1, so no cell has a plain value to start
    // from. Adding 1 to an error leaves the error, and all 5,000 cells show it.
    c.formula = "A" + std::to_string(r == kRows - 1 ? 1 : r + 2) + "+1";
    wb.sheets[0].cells[{r, 0}] = std::move(c);
  }
  recalc(wb);
  for (const auto& [key, cell] : wb.sheets[0].cells) EXPECT_EQ(cell.display(), "#REF!");
}

TEST(Formula, Shift) {
  // The numbers are rows, then columns. Parts marked `$` stay and the others move; a reference
  // that would leave the sheet is kept as it was, so A1 moved up by one is still A1. `LOG10` is a
  // cell unless a parenthesis follows, when it is a function. Names, `TRUE`, `#REF!` and the
  // spacing are copied unchanged, but a moved reference is written in upper case.
  const std::vector<std::tuple<std::string, int, int, std::string>> cases = {
      {"A1*2", 1, 0, "A2*2"},
      {"$A$1+A1", 2, 3, "$A$1+D3"},
      {"$A1+A$1", 1, 1, "$A2+B$1"},
      {"Sheet2!B3", 1, 0, "Sheet2!B4"},
      {"'My Sheet'!B3", 0, 1, "'My Sheet'!C3"},
      {"SUM(A1:A3)", 1, 0, "SUM(A2:A4)"},
      {"A:A", 0, 1, "B:B"},
      {"TRUE+name", 1, 1, "TRUE+name"},
      {"A1", -1, 0, "A1"},
      {"A1", 0, -1, "A1"},
      {"B2", -1, -1, "A1"},
      {"LOG10", 1, 0, "LOG11"},
      {"LOG10(5)", 1, 0, "LOG10(5)"},
      {"a1", 0, 1, "B1"},
      {"A1 +\n  B1", 1, 0, "A2 +\n  B2"},
      {"#REF!+A1", 1, 0, "#REF!+A1"},
  };
  for (const auto& [formula, rows, cols, want] : cases)
    EXPECT_EQ(shift(formula, rows, cols), want) << formula;
}

// A row number has no upper bound, however many digits it is written with; the offset is any
// 64-bit number.
TEST(Formula, ShiftMovesRowsOfAnyLength) {
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  // The 20-digit rows do not fit in 64 bits, so they can't be handled as machine integers:
  // 99999999999999999999 - 99999999999999999 = 99900000000000000000. The smallest offset is
  // -9223372036854775808, so row 9223372036854775809 lands on row 1, while the row before it would
  // land on 0 and is left alone. Leading zeros go when a row moves, as in `A007` to `A8`.
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"A1000000000000", 1, "A1000000000001"},
      {"A99999999999999999999", 1, "A100000000000000000000"},
      {"A99999999999999999999", -99999999999999999, "A99900000000000000000"},
      {"A007", 1, "A8"},
      {"A1", kMost, "A9223372036854775808"},
      {"A9223372036854775809", kLeast, "A1"},
      {"A9223372036854775808", kLeast, "A9223372036854775808"},
      {"B$5", kLeast, "B$5"},
  };
  for (const auto& [formula, rows, want] : cases)
    EXPECT_EQ(shift(formula, rows, 0), want) << formula << " by " << rows;
}

TEST(Formula, RenameSheet) {
  // The old name is matched without regard to case, and a reference with no sheet is left alone.
  // The new name is quoted only where needed: for a space, an apostrophe, which is also doubled,
  // or a leading digit. Quotes that the new name does not need are dropped.
  EXPECT_EQ(rename_sheet("Data!A1+data!B2+A1", "Data", "Sales"), "Sales!A1+Sales!B2+A1");
  EXPECT_EQ(rename_sheet("Data!A1", "Data", "My Sheet"), "'My Sheet'!A1");
  EXPECT_EQ(rename_sheet("Data!A1", "Data", "Bob's"), "'Bob''s'!A1");
  EXPECT_EQ(rename_sheet("Data!A1", "Data", "2024"), "'2024'!A1");
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, the `e` would be read as part of `\xA9`.
  EXPECT_EQ(rename_sheet("Data!A1", "Data",
                         "Ann\xC3\xA9"
                         "e"),
            "Ann\xC3\xA9"
            "e!A1");
  EXPECT_EQ(rename_sheet("'Old'!A1:B2", "Old", "New"), "New!A1:B2");
  EXPECT_EQ(rename_sheet("SUM( Data!A1 ,\n 2)", "data", "X"), "SUM( X!A1 ,\n 2)");
  // The lone `#` can't be read as a token, so the whole formula comes back as it was, with even
  // its readable `Data!A1` not renamed.
  EXPECT_EQ(rename_sheet("Data!A1+#", "Data", "X"), "Data!A1+#");
}

}  // namespace
}  // namespace vok_files::formula
