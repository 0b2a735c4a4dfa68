// Edits applied to workbooks, documents and texts: typing values, sheets, blocks by number,
// layout and find and replace, with their refusals.
#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_files/model/apply.hpp"

namespace vok_files::model {
namespace {

using testing::book;
using testing::shown;
using Value = vok_core::json::Value;

using testing::edits;

// Turns a status into "ok" or the refusal's text, so the tests compare the exact words a caller
// would see.
std::string failure(Status s) {
  return s ? "ok" : s.error().message();
}

TEST(ApplySheet, TypesValues) {
  struct Case {
    Value value;
    Fmt fmt;
    std::string shows;  // "<none>": the place is emptied
    Fmt fmt_after;
  };
  // A typed percentage brings a percent format with as many decimals as were typed, 1 for "12.5%"
  // and 0 for "12%", but a cell that already has a percent format keeps it and shows "12.50%".
  // Blank text and null both empty the place, while a lone "=" is plain text and not a formula.
  const std::vector<Case> cases = {
      {Value("12.5%"), Fmt::general(), "12.5%", Fmt::percent(1)},
      {Value("12%"), Fmt::general(), "12%", Fmt::percent(0)},
      {Value("12.5%"), Fmt::percent(2), "12.50%", Fmt::percent(2)},
      {Value("2024-03-05"), Fmt::general(), "2024-03-05", Fmt::general()},
      {Value("2024-03-05"), Fmt::date(), "2024-03-05", Fmt::date()},
      {Value(" hello "), Fmt::general(), " hello ", Fmt::general()},
      {Value("tRuE"), Fmt::general(), "TRUE", Fmt::general()},
      {Value("true!"), Fmt::general(), "true!", Fmt::general()},
      {Value("="), Fmt::general(), "=", Fmt::general()},
      {Value::parse(R"(["a", 1])"), Fmt::general(), R"(["a",1])", Fmt::general()},
      {Value("   "), Fmt::percent(1), "<none>", Fmt::general()},
      {Value(nullptr), Fmt::general(), "<none>", Fmt::general()},
      {Value(7), Fmt::fixed(2), "7.00", Fmt::fixed(2)},
  };
  for (const auto& c : cases) {
    const auto cell = typed(c.value, c.fmt);
    // An emptied place is an absent cell, not a cell with empty text, so there is nothing further
    // to compare.
    if (c.shows == "<none>") {
      EXPECT_FALSE(cell) << c.value;
      continue;
    }
    // Must be an ASSERT: the next lines read through `cell`, which would be invalid if it were
    // absent.
    ASSERT_TRUE(cell) << c.value;
    EXPECT_EQ(cell->display(), c.shows) << c.value;
    EXPECT_EQ(cell->fmt, c.fmt_after) << c.value;
  }
  // What is shown cannot tell a date from its text, so the value is checked too. In a date cell it
  // becomes the day's serial number, 45356 for 5 March 2024.
  EXPECT_EQ(typed(Value("2024-03-05"), Fmt::date())->value.as_number(), 45356);
  // A formula is held without its "=" and without the blanks around it.
  EXPECT_EQ(typed(Value("= SUM(A1:A3) "), Fmt::general())->formula, "SUM(A1:A3)");
}

TEST(ApplySheet, WritesBlocksAndRecalculates) {
  auto wb = book({{"A1", 3}, {"B3", "old"}});
  // The rows are laid out from B2: 1 goes to B2, "x" to C2, null to B3 and the formula to C3. Null
  // empties B3, which held "old", and C3 comes to 3*2 = 6.
  ASSERT_TRUE(apply_sheet(wb, edits(R"([{"cell": "B2", "rows": [[1, "x"], [null, "=A1*2"]]}])")));
  EXPECT_EQ(shown(wb, "B2"), "1");
  EXPECT_EQ(shown(wb, "C2"), "x");
  EXPECT_EQ(shown(wb, "B3"), "<none>");
  EXPECT_EQ(shown(wb, "C3"), "6");
  // An empty list still recalculates.
  wb.sheets[0].cells[{0, 0}].value = CellValue::number(4);
  // A1 was set directly in the model, so C3 still holds the result for 3 until this call works it
  // out again as 4*2 = 8.
  ASSERT_TRUE(apply_sheet(wb, {}));
  EXPECT_EQ(shown(wb, "C3"), "8");
  // A percent cell emptied starts again from General.
  ASSERT_TRUE(
      apply_sheet(wb, edits(R"([{"cell": "D1", "value": "50%"}, {"cell": "D1", "value": " "},
                                        {"cell": "D1", "value": 2}])")));
  // Had the percent format of "50%" outlived the blank, the 2 would be shown as a percentage.
  EXPECT_EQ(shown(wb, "D1"), "2");
}

TEST(ApplySheet, Sheets) {
  auto wb = book({{"A1", 1}}, "Sheet1");
  // The blanks around the new name are dropped and its rows start at A1; the formula there reads
  // the first sheet, 1+1 = 2.
  ASSERT_TRUE(apply_sheet(wb, edits(R"([{"add_sheet": " Data ", "rows": [["=Sheet1!A1+1"]]}])")));
  EXPECT_EQ(wb.sheets[1].name, "Data");
  EXPECT_EQ(shown(wb, "A1", 1), "2");
  // Sheet names are compared without regard to case, so "data" collides with "Data".
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"add_sheet": "data"})"))),
            "there is already a sheet named data");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"add_sheet": "a/b"})"))),
            "`a/b` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)");
  // This name has 32 characters, one too many; the one of 31 below is accepted.
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"add_sheet": "12345678901234567890123456789012"})"))),
            "`12345678901234567890123456789012` cannot name a sheet (1 to 31 characters, none of "
            "[ ] : * ? / \\)");
  EXPECT_TRUE(apply_sheet(wb, edits(R"({"add_sheet": "1234567890123456789012345678901"})")));
  // Renaming follows the new name into formulas.
  ASSERT_TRUE(apply_sheet(wb, edits(R"({"rename_sheet": "sheet1", "to": "Totals"})")));
  // The edit named the sheet "sheet1", and it was found as "Sheet1"; the formula on the other
  // sheet now carries the new name.
  EXPECT_EQ(*(wb.sheets[1].cells[CellKey{0, 0}].formula), "Totals!A1+1");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"rename_sheet": "Totals", "to": "DATA"})"))),
            "there is already a sheet named DATA");
  // A sheet does not collide with itself, so changing only the case of its name is allowed.
  EXPECT_TRUE(apply_sheet(wb, edits(R"({"rename_sheet": "Totals", "to": "TOTALS"})")));
  // Deleting a sheet leaves formulas that named it showing #REF!.
  ASSERT_TRUE(apply_sheet(wb, edits(R"({"delete_sheet": "totals"})")));
  // The deleted sheet was the first, so Data has moved from index 1 to 0.
  EXPECT_EQ(shown(wb, "A1", 0), "#REF!");
  auto one = book({{"A1", 1}});
  EXPECT_EQ(failure(apply_sheet(one, edits(R"({"delete_sheet": "Sheet1"})"))),
            "a workbook keeps at least one sheet");
  EXPECT_EQ(failure(apply_sheet(one, edits(R"({"cell": "A1", "value": 1, "sheet": "Nope"})"))),
            "no sheet named Nope; the sheets are Sheet1");
  Workbook empty;
  EXPECT_EQ(failure(apply_sheet(empty, edits(R"({"cell": "A1", "value": 1})"))),
            "the workbook has no sheet");
}

TEST(ApplySheet, ClearFindAndRefusals) {
  auto wb = book({{"A1", 1}, {"B2", "a"}, {"C3", "=\"a\"&A1"}, {"D4", "banana"}});
  // Each occurrence within a text cell is replaced, "banana" becoming "bonono". The formula in C3
  // also contains an "a" but is left alone, as the next checks show.
  ASSERT_TRUE(apply_sheet(wb, edits(R"({"find": "a", "replace": "o"})")));
  EXPECT_EQ(shown(wb, "B2"), "o");
  EXPECT_EQ(shown(wb, "D4"), "bonono");
  EXPECT_EQ(*(wb.sheets[0].cells[CellKey{2, 2}].formula), "\"a\"&A1");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"find": "&A1"})"))), "no cell contains \"&A1\"");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"find": ""})"))), "`find` is empty");
  // The corners may come in either order: C3:A1 clears the same block as A1:C3, and D4 lies
  // outside it.
  ASSERT_TRUE(apply_sheet(wb, edits(R"({"clear": "C3:A1"})")));
  EXPECT_EQ(shown(wb, "A1"), "<none>");
  EXPECT_EQ(shown(wb, "B2"), "<none>");
  EXPECT_EQ(shown(wb, "D4"), "bonono");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"clear": "A1:"})"))),
            "`A1:` is not a range like A2:C9");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"cell": "1A", "value": 1})"))),
            "`1A` is not a cell like B4");
  // The refusal quotes the edit that does not fit and lists those that do. The edit of A1 behind
  // it is valid but is not applied either, so A1 stays empty below.
  EXPECT_EQ(
      failure(apply_sheet(wb, edits(R"([{"block": 1, "text": "x"}, {"cell": "A1", "value": 9}])"))),
      "`block 1: x` does not apply here: a spreadsheet takes {cell, value}, {cell, rows}, "
      "{clear}, {add_sheet}, {delete_sheet}, {rename_sheet} and {find, replace}");
  EXPECT_EQ(shown(wb, "A1"), "<none>");
}

TEST(ApplySheet, CellsBeyondTheLastOneAreRefused) {
  auto wb = book({});
  EXPECT_TRUE(apply_sheet(wb, edits(R"({"cell": "XFD1048576", "value": 1})")));
  // XFD is column 16384, the last one, so the second value of the row has no column to go to.
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"cell": "XFD1048576", "rows": [[1, 2]]})"))),
            "the values from XFD1048576 go past XFD1048576, the last cell of a sheet");
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"cell": "A1048576", "rows": [[1], [2]]})"))),
            "the values from A1048576 go past XFD1048576, the last cell of a sheet");
  // An empty row holds no value, so it may lie past the last row without being refused.
  EXPECT_TRUE(apply_sheet(wb, edits(R"({"cell": "A1048576", "rows": [[1], []]})")));
  // A new sheet's values start at A1.
  std::string row = "[";
  // Builds 16385 values, one more than a sheet has columns.
  for (int i = 0; i < 16385; ++i) row += i == 0 ? "1" : ",1";
  row += "]";
  EXPECT_EQ(failure(apply_sheet(wb, edits(R"({"add_sheet": "Wide", "rows": [)" + row + "]}"))),
            "the values from A1 go past XFD1048576, the last cell of a sheet");
  // The refused values also keep the new sheet from being added; the workbook still has just the
  // one it started with.
  EXPECT_EQ(wb.sheets.size(), 1u);
}

// A document of the numbered paragraphs 1 to n.
Document numbered(int n) {
  Document d;
  for (int i = 1; i <= n; ++i)
    d.blocks.push_back(Block::create(BlockKind::paragraph(), std::to_string(i)));
  // The origin counts from 0 while block numbers in edits count from 1, so block 2 has origin 1.
  // The tests use it to tell which blocks descend from the first document.
  for (std::size_t i = 0; i < d.blocks.size(); ++i) d.blocks[i].origin = i;
  return d;
}

// Joins the block texts with commas, so one string shows both the content and the order.
std::string texts(const Document& d) {
  std::string out;
  for (const auto& b : d.blocks) out += (out.empty() ? "" : ",") + b.text;
  return out;
}

TEST(ApplyDocument, BlocksByNumber) {
  auto d = numbered(6);
  // Numbers refer to the document as it was before the list: the delete removes the block with
  // text "5", even though the insertion has moved it to sixth place.
  ASSERT_TRUE(apply_document(
      d, edits(R"([{"block": 2, "text": "x"}, {"after": 2, "text": "y"}, {"delete": 5}])")));
  EXPECT_EQ(texts(d), "1,x,y,3,4,6");
  // A replaced block keeps its origin; an inserted one, checked next, has none.
  EXPECT_EQ(d.blocks[1].origin, 1u);
  EXPECT_FALSE(d.blocks[2].origin);

  d = numbered(4);
  // Replacing and deleting the same block contradict each other, so the list is refused and
  // neither one wins by its order.
  EXPECT_EQ(failure(apply_document(d, edits(R"([{"block": 3, "text": "a"}, {"delete": 3}])"))),
            "block 3 is changed twice");
  d = numbered(4);
  // The insertion comes first in the list, yet "a" lands behind the replaced block 3: both go by
  // the old number, not by the order in the list.
  ASSERT_TRUE(
      apply_document(d, edits(R"([{"after": 3, "text": "a"}, {"block": 3, "text": "b"}])")));
  EXPECT_EQ(texts(d), "1,2,b,a,4");
  d = numbered(2);
  // Each insertion goes directly behind block 1, so the later "B" ends up before "A".
  ASSERT_TRUE(
      apply_document(d, edits(R"([{"after": 1, "text": "A"}, {"after": 1, "text": "B"}])")));
  EXPECT_EQ(texts(d), "1,B,A,2");
  d = numbered(2);
  // For insertions 0 is valid and means before the first block, although no block has that number
  // and changing block 0 is refused below.
  ASSERT_TRUE(
      apply_document(d, edits(R"([{"after": 0, "text": "s"}, {"after": 2, "text": "e"}])")));
  EXPECT_EQ(texts(d), "s,1,2,e");
  d = numbered(2);
  EXPECT_EQ(failure(apply_document(d, edits(R"({"after": 3, "text": "x"})"))),
            "there is no block 3; the document has blocks 1 to 2");
  EXPECT_EQ(failure(apply_document(d, edits(R"({"block": 0, "text": "x"})"))),
            "there is no block 0; the document has blocks 1 to 2");
  d = numbered(3);
  // Empty text removes block 1. The text for block 3 is read as Markdown and gives two blocks, of
  // which the first, the heading, takes over origin 2.
  ASSERT_TRUE(apply_document(
      d, edits(R"([{"block": 1, "text": ""}, {"block": 3, "text": "# T\n\npara"}])")));
  EXPECT_EQ(texts(d), "2,T,para");
  EXPECT_EQ(d.blocks[1].kind, BlockKind::heading(1));
  EXPECT_EQ(d.blocks[1].origin, 2u);
  EXPECT_EQ(failure(apply_document(d, edits(R"({"cell": "A1", "value": 1})"))),
            "`A1 = 1` does not apply here: a document takes {block, text}, {after, text}, "
            "{delete}, {layout} and {find, replace}");
}

TEST(ApplyDocument, Layout) {
  Document d;
  // The limits are included: 4 is accepted and 4.01 is not.
  EXPECT_TRUE(apply_document(d, edits(R"({"format": "line_spacing", "value": 4})")));
  EXPECT_EQ(failure(apply_document(d, edits(R"({"format": "line_spacing", "value": 4.01})"))),
            "line spacing must be from 0.5 to 4");
  EXPECT_TRUE(apply_document(d, edits(R"({"format": "character_spacing", "value": -2})")));
  EXPECT_TRUE(apply_document(d, edits(R"({"format": "margin_top", "value": 6})")));
  EXPECT_EQ(
      failure(apply_document(
          d,
          edits(R"({"layout": {"section_margins": [{"top":1,"right":1,"bottom":1,"left":7}]}})"))),
      "left margin must be from 0 to 6");
  // The layout is checked as a whole: the spacing of 2 is valid, but the bad top margin keeps it
  // from being applied, and the spacing stays at 4.
  EXPECT_EQ(
      failure(apply_document(d, edits(R"({"layout": {"line_spacing": 2, "margin_top": 9}})"))),
      "top margin must be from 0 to 6");
  EXPECT_EQ(d.line_spacing, 4);
  // A side on which the sections agree becomes the document's margin, so the top goes from 6 to 1.
  // For the right side 1 and 1.00005 count as equal. The left sides, 1 and 2, differ, so the
  // document has no left margin, despite the 3 given in the same edit.
  ASSERT_TRUE(apply_document(d, edits(R"({"layout": {"margin_left": 3, "section_margins": [
      {"top":1,"right":1,"bottom":1,"left":1}, {"top":1,"right":1.00005,"bottom":1,"left":2}]}})")));
  EXPECT_EQ(d.margin_top, 1);
  EXPECT_EQ(d.margin_right, 1);
  EXPECT_EQ(d.margin_bottom, 1);
  EXPECT_FALSE(d.margin_left);
  EXPECT_EQ(d.section_margins.size(), 2u);
}

TEST(ApplyDocument, Find) {
  Document d = numbered(1);
  Block table = Block::create(BlockKind::table(), "");
  table.rows = {{"cat", "dog"}};
  d.blocks.push_back(table);
  // The label of this kind is also "cat", which shows that find looks at the text of blocks and
  // cells and not at their kind.
  d.blocks.push_back(Block::create(BlockKind::other("cat"), ""));
  ASSERT_TRUE(apply_document(d, edits(R"({"find": "dog", "replace": "fox"})")));
  EXPECT_EQ(d.blocks[1].rows[0][1], "fox");
  ASSERT_TRUE(apply_document(d, edits(R"({"find": "cat", "replace": "cow"})")));
  EXPECT_EQ(d.blocks[2].kind.label, "cat");
  // The only "cat" left is the label, and that does not count as a match.
  EXPECT_EQ(failure(apply_document(d, edits(R"({"find": "cat"})"))),
            "the document does not contain \"cat\"");
}

TEST(ApplyText, FindAndReplace) {
  std::string text = "a b a";
  // Edits run one after another on the changed text: the first turns "a b a" into "b b b", so the
  // second finds no "a".
  EXPECT_EQ(failure(apply_text(
                text, edits(R"([{"find": "a", "replace": "b"}, {"find": "a", "replace": "c"}])"))),
            "the file does not contain \"a\"");
  text = "aaa";
  // Matches are taken from the left and do not overlap: the first two letters of "aaa" become "b"
  // and the third remains.
  ASSERT_TRUE(apply_text(text, edits(R"({"find": "aa", "replace": "b"})")));
  EXPECT_EQ(text, "ba");
  EXPECT_EQ(failure(apply_text(text, edits(R"({"find": ""})"))), "`find` is empty");
  // Block numbers mean nothing in plain text, so the refusal names the edits that do apply and the
  // call that replaces the whole file.
  EXPECT_EQ(failure(apply_text(text, edits(R"({"delete": 1})"))),
            "`delete block 1` does not apply here: a text file takes {find, replace}, or "
            "files.write with the whole text");
}

}  // namespace
}  // namespace vok_files::model
