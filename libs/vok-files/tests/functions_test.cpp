// The 36 functions of the formula engine, from one table: the cells a case needs, the
// formula, and what its cell shows after recalculation.
#include <gtest/gtest.h>

#include "sheet_fixture.hpp"

namespace vok_files::formula {
namespace {

using Value = vok_core::json::Value;

// One row of the table. The cells go in first, in their listed order; then the formula is computed
// and its cell's display text is compared with `shows`.
struct Case {
  // Each reference names a single cell. The value is plain JSON, or an object made by text(...) or
  // error(...) below.
  std::vector<std::pair<std::string, Value>> cells;
  // Written without a leading equals sign, since the cell stores it in that form.
  std::string formula;
  // Compared as text, so a number, a boolean and an error such as "#N/A" are all checked the same
  // way. A row that expects "kept" asserts that the formula was left uncomputed.
  std::string shows;
};

// Builds a new workbook for each row, so cells of one case never reach the next.
std::string run(const Case& c) {
  model::Workbook wb;
  wb.sheets.emplace_back();
  // No formula in the table names a sheet, so every reference means this one.
  wb.sheets[0].name = "Sheet1";
  for (const auto& [ref, v] : c.cells) {
    // The result is dereferenced unchecked: each reference in the table must parse.
    const auto at = *model::parse_ref(ref);
    auto& cells = wb.sheets[0].cells;
    // The object forms are tried before the typed one. They skip typing, so text("5") stays text:
    // SUM(A1) converts it and shows 5, while SUM(A1:A1) passes over text and shows 0.
    if (v.is_object() && v.contains("t")) {
      // Even text("") makes a stored cell here, which differs from leaving the place out:
      // COUNTA(A1:A4) over 1, #N/A, nothing and empty text shows 3.
      cells[{at.first, at.second}].value = model::CellValue::text(v["t"].get<std::string>());
    } else if (v.is_object() && v.contains("e")) {
      cells[{at.first, at.second}].value = model::CellValue::error(v["e"].get<std::string>());
    } else if (auto cell = model::typed(v, model::Fmt::general())) {
      // typed gives a whole cell, so it is moved into place, where the branches above set only the
      // value. When it gives nothing, the place stays blank.
      cells[{at.first, at.second}] = std::move(*cell);
    }
  }
  // The place lies beyond column J, outside every range in the table, so no formula reads its own
  // cell. "kept" is the earlier result: recalc replaces it when the formula can be computed and
  // leaves it when an unknown function is reached. IF(TRUE,1,NOW()) shows 1 because the branch not
  // taken is not needed, while IF(FALSE,1,NOW()) shows "kept".
  wb.sheets[0].cells[{99, 25}] = model::Cell{c.formula, model::CellValue::text("kept"), {}};
  // Must come after all cells are stored, since the formula reads them here and its result is read
  // just below.
  recalc(wb);
  return wb.sheets[0].cells[{99, 25}].display();
}

// Cells are typed as a person would type them; text(...) and error(...) are stored as they are.
Value text(const char* s) {
  // An object with the single key "t", which `run` tells apart from a string to be typed.
  return Value{{"t", s}};
}
Value error(const char* s) {
  // The key "e" makes `run` store an error value rather than text that looks like one. Such an
  // error passes through a sum: 1, #N/A and 2 give #N/A.
  return Value{{"e", s}};
}

// Some rows need tracing. Blanks in a range compare as 0, so MATCH(3, A1:A5) over 1, blank, 2,
// blank, 4 shows 4: the last place not above 3, even in unsorted data. With -1 the search ends at
// the first smaller value, so 9, blank, 5, blank shows 1 for 5. AVERAGEIF over B1=1 and B2="x"
// shows 0.5, because text adds nothing to the sum but counts in the divisor.
// COUNTBLANK(A1:J100000) has 1,000,000 places less two filled, hence 999998.
const std::vector<Case> kCases = {
    // Logic.
    {{}, "IF(TRUE,1,2)", "1"},
    {{}, "IF(0,1,2)", "2"},
    {{}, "IF(FALSE,1)", "FALSE"},
    {{}, "IF(1)", "TRUE"},
    {{}, "IF()", "#VALUE!"},
    {{}, "IF(\"x\",1,2)", "#VALUE!"},
    {{}, "IF(TRUE,1,NOW())", "1"},
    {{}, "IF(FALSE,1,NOW())", "kept"},
    {{}, "AND()", "TRUE"},
    {{}, "OR()", "FALSE"},
    {{{"A1", true}, {"A2", 1}}, "AND(A1:A3)", "TRUE"},
    {{{"A1", true}, {"A2", 0}}, "AND(A1:A3)", "FALSE"},
    {{{"A1", false}, {"A2", 0}}, "OR(A1:A3,1)", "TRUE"},
    {{{"A1", "x"}}, "OR(TRUE,A1)", "#VALUE!"},
    {{}, "NOT(0)", "TRUE"},
    {{}, "NOT()", "#VALUE!"},
    {{}, "IFERROR(1/0,\"none\")", "none"},
    {{}, "IFERROR(1/0)", "0"},
    {{}, "IFERROR(7,1/0)", "7"},
    // Aggregates.
    {{{"A1", text("5")}}, "SUM(A1)", "5"},
    {{{"A1", text("5")}}, "SUM(A1:A1)", "0"},
    {{{"A1", text("x")}}, "SUM(A1)", "#VALUE!"},
    {{{"A1", 1}, {"A2", error("#N/A")}, {"A3", 2}}, "SUM(A1:A3)", "#N/A"},
    {{{"A1", 1}, {"A2", text("2")}, {"A3", true}}, "COUNT(1,\"2\",\"x\",TRUE,A1:A3)", "4"},
    {{{"A1", 1}, {"A2", 2}, {"A3", true}}, "COUNT(1,\"2\",\"x\",TRUE,A1:A3)", "5"},
    {{}, "AVERAGE()", "#DIV/0!"},
    {{}, "MIN()", "0"},
    {{}, "MAX()", "0"},
    {{}, "PRODUCT()", "1"},
    {{}, "SUM()", "0"},
    {{{"A1", 2}, {"A2", 4}, {"A3", "x"}}, "AVERAGE(A1:A3)", "3"},
    {{{"A1", -2}, {"A2", 4}}, "MIN(A1:A2,7)", "-2"},
    {{{"A1", -2}, {"A2", 4}}, "MAX(A1:A2,-7)", "4"},
    {{{"A1", 3}, {"A2", 4}}, "PRODUCT(A1:A2,TRUE)", "12"},
    {{{"A1", 1}, {"A2", error("#N/A")}, {"A4", text("")}}, "COUNTA(A1:A4)", "3"},
    {{{"A1", 1}, {"A3", "x"}}, "COUNTBLANK(A1:A4,\"\")", "3"},
    // Arithmetic.
    {{}, "POWER(0,-1)", "inf"},
    {{}, "POWER(2,10)", "1024"},
    {{}, "POWER(2)", "#VALUE!"},
    {{}, "ROUND(2.5, 0)", "3"},
    {{}, "ROUND(-2.5, 0)", "-3"},
    {{}, "ROUND(2.345, 2)", "2.35"},
    {{}, "ROUND(7.6)", "8"},
    {{}, "ROUNDUP(-1.21, 1)", "-1.3"},
    {{}, "ROUNDDOWN(1.99, 0)", "1"},
    {{}, "ROUND(1234, -2)", "1200"},
    {{}, "ROUND()", "#VALUE!"},
    {{}, "MOD(-3, 2)", "1"},
    {{}, "MOD(3, -2)", "-1"},
    {{}, "MOD(1, 0)", "#DIV/0!"},
    {{}, "INT(-1.5)", "-2"},
    {{}, "ABS(-4)", "4"},
    {{}, "SQRT(16)", "4"},
    {{}, "SQRT(-1)", "#NUM!"},
    {{}, "SQRT(\"x\")", "#VALUE!"},
    // Text.
    {{{"A1", "abcdef"}}, "MID(A1, 0, 2)", "ab"},
    {{{"A1", "abcdef"}}, "MID(A1, 5, 10)", "ef"},
    {{{"A1", "abcdef"}}, "MID(A1, 9, 2)", ""},
    {{{"A1", "abcdef"}}, "MID(A1, 2)", "#VALUE!"},
    {{{"A1", "abcdef"}}, "LEFT(A1)", "a"},
    {{{"A1", "abcdef"}}, "LEFT(A1, -1)", ""},
    {{{"A1", "abcdef"}}, "RIGHT(A1, 9)", "abcdef"},
    {{{"A1", "abcdef"}}, "RIGHT(A1, 2.9)", "ef"},
    {{}, "LEN(\"caf\xC3\xA9\")", "4"},
    {{}, "LEN(12.5)", "4"},
    {{},
     "UPPER(\"stra\xC3\x9F"
     "e\")",
     "STRASSE"},
    {{}, "LOWER(\"\xC3\x89T\xC3\x89\")", "\xC3\xA9t\xC3\xA9"},
    {{}, "TRIM(\"  a   b\t\")", "a b"},
    {{{"A1", "x"}, {"B1", 2}}, "CONCAT(A1:B2,\"-\",TRUE)", "x2-TRUE"},
    {{{"A1", "x"}, {"B1", error("#N/A")}}, "CONCATENATE(A1,B1,1/0)", "#N/A"},
    {{}, "CONCAT()", ""},
    // Criteria.
    {{{"A1", 1}, {"A2", 3}, {"A3", 5}, {"B1", 10}, {"B2", 20}, {"B3", 30}},
     "SUMIF(A1:A3,\">2\",B1:B3)",
     "50"},
    {{{"A1", 1}, {"A2", 3}, {"A3", 5}}, "SUMIF(A1:A3,\">2\")", "8"},
    {{{"A1", 1}, {"A3", text("")}, {"A4", "x"}, {"A5", error("#N/A")}, {"A6", 0}},
     "COUNTIF(A1:A6,\"<>\")",
     "3"},
    {{{"A1", "Apple"}, {"A2", "apple"}, {"A3", "pear"}}, "COUNTIF(A1:A3,\"apple\")", "2"},
    {{{"A1", 5}, {"A2", text("5")}, {"A3", 5}}, "COUNTIF(A1:A3,\"5\")", "2"},
    {{{"A1", "a*"}, {"A2", "ab"}}, "COUNTIF(A1:A2,\"a*\")", "1"},
    {{{"A1", true}, {"A2", 1}}, "COUNTIF(A1:A3,1)", "2"},
    {{{"A1", 2}, {"A2", 4}, {"B1", 1}, {"B2", "x"}}, "AVERAGEIF(A1:A2,\">0\",B1:B2)", "0.5"},
    {{{"A1", 2}}, "AVERAGEIF(A1:A2,\">5\")", "#DIV/0!"},
    {{}, "SUMIF(1)", "#VALUE!"},
    {{{"A2", 3}}, "COUNTIF(A1:A3,\"\")", "2"},
    {{{"A1", 0}, {"A2", 3}}, "COUNTIF(A1:A3,\"<1\")", "1"},
    // Lookups.
    {{{"A1", 1}, {"A2", 2}, {"A3", 4}}, "MATCH(3, A1:A3)", "2"},
    {{{"A1", 5}, {"A2", 1}, {"A3", 2}, {"A4", 4}}, "MATCH(3, A1:A4)", "3"},
    {{{"A1", 1}, {"A2", 2}, {"A3", 4}}, "MATCH(9, A1:A3, 0)", "#N/A"},
    {{{"A1", "a"}, {"A2", "B"}}, "MATCH(\"b\", A1:A2, 0)", "2"},
    {{{"A1", 9}, {"A2", 5}, {"A3", 1}}, "MATCH(5, A1:A3, -1)", "2"},
    {{}, "MATCH(1)", "#N/A"},
    {{}, "MATCH()", "#VALUE!"},
    {{{"A1", 1}, {"B1", 2}, {"C1", 3}}, "INDEX(A1:C1, 2)", "2"},
    {{{"A1", 1}, {"A2", 2}, {"A3", 3}}, "INDEX(A1:A3, 2)", "2"},
    {{{"A2", 7}, {"B1", 8}}, "INDEX(A1:C3, 2)", "7"},
    {{{"A2", 7}, {"B1", 8}}, "INDEX(A1:C3, 0, 2)", "8"},
    {{{"A2", 7}}, "INDEX(A1:C3, 4, 1)", "#REF!"},
    {{{"A1", 7}}, "INDEX(A1, 1)", "#REF!"},
    {{}, "INDEX()", "#REF!"},
    {{{"A1", 7}}, "INDEX(A1:A2)", "#VALUE!"},
    {{{"A2", 7}, {"A5", 9}}, "INDEX(A:A, 5)", "9"},
    {{{"A1", 1}, {"A2", 2}, {"A3", 3}, {"B1", "one"}, {"B2", "two"}, {"B3", "three"}},
     "VLOOKUP(2, A1:B3, 2, FALSE)",
     "two"},
    {{{"A1", 1}, {"A2", 2}, {"A3", 3}, {"B1", "one"}, {"B2", "two"}, {"B3", "three"}},
     "VLOOKUP(2.5, A1:B3, 2)",
     "two"},
    {{{"A1", 3}, {"A2", 1}, {"A3", 2}, {"B1", "three"}, {"B2", "one"}, {"B3", "two"}},
     "VLOOKUP(2.5, A1:B3, 2)",
     "two"},
    {{{"A1", 1}, {"B1", "one"}}, "VLOOKUP(1, A1:B3, 3)", "#REF!"},
    {{{"A1", 1}, {"B1", "one"}}, "VLOOKUP(1, A1:B3, 0)", "#REF!"},
    {{{"A1", 1}, {"B1", "one"}}, "VLOOKUP(5, A1:B3, 2, FALSE)", "#N/A"},
    {{{"A1", 1}, {"B1", "one"}}, "VLOOKUP(0, A1:B1, 2)", "#N/A"},
    {{{"A1", 1}, {"B1", "one"}}, "VLOOKUP(0, A1:B3, 2)", "0"},
    {{{"A1", "x"}, {"B1", "one"}}, "VLOOKUP(\"X\", A:B, 2, FALSE)", "one"},
    {{}, "VLOOKUP(1, A1, 2)", "#VALUE!"},
    {{}, "VLOOKUP()", "#VALUE!"},
    // Ranges over mostly empty cells: the empty places are blanks, wherever they are.
    {{{"A1", 5}, {"A3", 0}}, "MATCH(0, A1:A4, 0)", "2"},
    {{{"A1", 5}, {"A3", 7}}, "MATCH(7, A1:A4, 0)", "3"},
    {{{"A1", 1}, {"A3", 2}, {"A5", 4}}, "MATCH(3, A1:A5)", "4"},
    {{{"A1", 1}, {"A3", 2}, {"A5", 4}}, "MATCH(9, A1:A6)", "6"},
    {{{"A1", 9}, {"A3", 5}}, "MATCH(5, A1:A4, -1)", "1"},
    {{{"A1", 1}, {"A3", "x"}, {"B1", 10}, {"B2", 20}, {"B3", 30}, {"B4", 40}},
     "SUMIF(A1:A4,\"\",B1:B4)",
     "60"},
    {{{"A2", 3}, {"B1", 10}, {"B3", 30}}, "SUMIF(A1:A3,\"<>3\",B1:B3)", "40"},
    {{{"A2", 3}, {"B2", 10}}, "AVERAGEIF(A1:A3,\"\",B1:B3)", "0"},
    {{{"A1", 1}, {"B7", 2}}, "COUNTBLANK(A1:J100000)", "999998"},
    {{{"A1", 1}, {"B7", 2}}, "COUNTA(A1:J100000)", "2"},
    {{{"A1", 1}, {"B7", 2}}, "SUM(A1:J100000, A:B)", "6"},
    {{{"C1", 3}}, "SUM(C1:C1)+INDEX(C1:D1, 2)", "3"},
    {{{"A1", 1}, {"A3", 3}, {"B2", "two"}, {"B4", "four"}}, "VLOOKUP(0, A1:B4, 2, FALSE)", "two"},
    {{{"A1", 1}, {"A3", 3}, {"B3", "three"}, {"B4", "four"}}, "VLOOKUP(3.5, A1:B4, 2)", "four"},
    {{{"A2", 1}, {"A5", 3}, {"B5", "x"}}, "VLOOKUP(3, A2:B9, 2, FALSE)", "x"},
    // Unknown functions keep the stored value.
    {{}, "NOW()", "kept"},
    {{}, "SUM(1, NOW())", "kept"},
};

TEST(Functions, Table) {
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the formula in the
  // message tells which row it was.
  for (const auto& c : kCases) EXPECT_EQ(run(c), c.shows) << c.formula;
}

}  // namespace
}  // namespace vok_files::formula
