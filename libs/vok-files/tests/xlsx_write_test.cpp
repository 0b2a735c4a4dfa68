// Writing workbooks: cells, worksheets rewritten around their unchanged cells, new sheets,
// and edits of whole files that keep every part they do not need to change.
#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_files/format/xlsx.hpp"
#include "vok_files/format/xlsx/cells.hpp"
#include "xlsx_fixture.hpp"

namespace vok_files::format::xlsx {
namespace {

using testing::edits;
using testing::part_text;
using testing::workbook_package;
using testing::worksheet;

// A cell without a formula; the default format is general.
model::Cell number(double x, model::Fmt f = {}) {
  return model::Cell{std::nullopt, model::CellValue::number(x), f};
}

TEST(XlsxWrite, Numbers) {
  struct Case {
    double x;
    std::string_view text;
  };
  // Numbers are written without an exponent, at both ends of the range: 1e-7 becomes 0.0000001 and
  // 1e15 is written out in full. Negative zero loses its sign.
  const Case cases[] = {{42, "42"},
                        {-7, "-7"},
                        {-0.0, "0"},
                        {0.1, "0.1"},
                        {12.0, "12"},
                        {1234.5678, "1234.5678"},
                        {1e-7, "0.0000001"},
                        {1e15, "1000000000000000"},
                        {-2.5e15, "-2500000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(number_text(c.x), c.text) << c.x;
}

TEST(XlsxWrite, CellElements) {
  // Row and column are zero-based, so 6 and 2 give C7. The first argument is the element prefix,
  // the fourth the style index, and the last says whether the workbook uses the 1904 system.
  EXPECT_EQ(cell_xml("", 6, 2, std::nullopt, number(5), false), "<c r=\"C7\"><v>5</v></c>");
  // A cell without formula or value still gets an element, which is how a style on an empty cell
  // survives. The prefix goes on both the opening and the closing tag.
  EXPECT_EQ(cell_xml("x:", 0, 0, 3, model::Cell{}, false), "<x:c r=\"A1\" s=\"3\"></x:c>");
  // Plain text is written inside the cell and escaped. xml:space="preserve" keeps leading and
  // trailing spaces from being dropped.
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt,
                     model::Cell{std::nullopt, model::CellValue::text("a<b"), {}}, false),
            "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&lt;b</t></is></c>");
  // Text that a formula produced takes t="str" with a v element, not the inline form. Quotes in
  // the formula are escaped too.
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt,
                     model::Cell{"A2&\"x\"", model::CellValue::text("t"), {}}, false),
            "<c r=\"A1\" t=\"str\"><f>A2&amp;&quot;x&quot;</f><v>t</v></c>");
  // A formula whose result is empty gets no v element at all.
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt, model::Cell{"B1", model::CellValue(), {}}, false),
            "<c r=\"A1\"><f>B1</f></c>");
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt,
                     model::Cell{std::nullopt, model::CellValue::boolean(true), {}}, false),
            "<c r=\"A1\" t=\"b\"><v>1</v></c>");
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt,
                     model::Cell{"1/0", model::CellValue::error("#DIV/0!"), {}}, false),
            "<c r=\"A1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>");
  // The reverse of the shift on read: 45000 - 1462 = 43538 for a date. The next check has the same
  // number without a date format, and it is written unchanged.
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt, number(45000, model::Fmt::date()), true),
            "<c r=\"A1\"><v>43538</v></c>");
  EXPECT_EQ(cell_xml("", 0, 0, std::nullopt, number(45000), true), "<c r=\"A1\"><v>45000</v></c>");
}

// The sheet of `rows` read fully, the edits applied, and the rewritten worksheet text.
std::string rewritten(std::string_view rows, std::string_view edit_json, bool date1904 = false) {
  auto book = *Book::read(workbook_package({{"Sheet1", worksheet(rows)}}), true);
  model::Workbook before = book.model();
  // The edit works on a copy, because the rewrite compares the cells before and after to decide
  // which elements to build anew.
  model::Workbook after = before;
  EXPECT_TRUE(model::apply_sheet(after, edits(edit_json)));
  return book.parts[0].rewrite(before.sheets[0].cells, after.sheets[0], book.styles, date1904);
}

TEST(XlsxWrite, RewritesOnlyChangedCells) {
  // The details a needless rewrite would lose: 1.50 with its trailing zero, a shared string index,
  // a formula with a cached value, row attributes, and an empty row 9.
  const std::string rows =
      "<row r=\"1\" spans=\"1:3\"><c r=\"A1\" t=\"s\" s=\"2\"><v>0</v></c><c "
      "r=\"B1\"><v>1.50</v></c></row>"
      "<row r=\"2\" spans=\"1:3\" ht=\"30\" customHeight=\"1\"><c r=\"A2\"><f>B1*2</f><v>3</v></c>"
      "<c r=\"B2\" s=\"2\"><v>7</v></c><c r=\"C2\"><v>8</v></c></row><row r=\"9\"/>";
  const std::string text = rewritten(rows, R"({"cell": "B2", "value": 10})");
  // Just B2 differs among the cells, and it keeps its style. The spans attributes are gone from
  // both rows, including row 1, where no cell changed.
  std::string expected = worksheet(
      "<row r=\"1\"><c r=\"A1\" t=\"s\" s=\"2\"><v>0</v></c><c r=\"B1\"><v>1.50</v></c></row>"
      "<row r=\"2\" ht=\"30\" customHeight=\"1\"><c r=\"A2\"><f>B1*2</f><v>3</v></c>"
      "<c r=\"B2\" s=\"2\"><v>10</v></c><c r=\"C2\"><v>8</v></c></row><row r=\"9\"/>");
  // The 8 is the length of ref="A1". The new range ends at C2, so the empty row 9 does not stretch
  // it.
  expected.replace(expected.find("ref=\"A1\""), 8, "ref=\"A1:C2\"");
  EXPECT_EQ(text, expected);
}

TEST(XlsxWrite, DimensionFollowsTheSheet) {
  // The edit lies beyond the only row, so the rewrite has to add row 4 and extend the range from
  // A1 to D4.
  const std::string text =
      rewritten("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", R"({"cell": "D4", "value": 2})");
  EXPECT_NE(text.find("<dimension ref=\"A1:D4\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<row r=\"4\"><c r=\"D4\"><v>2</v></c></row>"), std::string::npos) << text;
}

TEST(XlsxWrite, SharedGroupsAndClearedCells) {
  // B1 and B2 form a shared group. C2 is styled, D2 is not, E2 has a style but no value, and A3 is
  // alone in its row. The edits below rely on these differences.
  const std::string rows =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B2\" "
      "si=\"0\">A1*2</f><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c>"
      "<c r=\"C2\" s=\"4\"><v>5</v></c><c r=\"D2\"><v>6</v></c><c r=\"E2\" s=\"1\"/></row>"
      "<row r=\"3\"><c r=\"A3\"><v>1</v></c></row>";
  // Changing the master's formula rewrites every cell of its shared group.
  const std::string master = rewritten(rows, R"({"cell": "B1", "value": "=A1*3"})");
  EXPECT_NE(master.find("<c r=\"B1\"><f>A1*3</f><v>3</v></c>"), std::string::npos) << master;
  // B2 took its formula from the old master, so it is written out with a formula of its own, A2*2.
  // Left as a follower it would point at a group whose master no longer exists.
  EXPECT_NE(master.find("<c r=\"B2\"><f>A2*2</f><v>4</v></c>"), std::string::npos) << master;
  EXPECT_NE(master.find("<c r=\"E2\" s=\"1\"/>"), std::string::npos);  // not modeled: kept
  // Clearing: a styled cell keeps its style, an unstyled one goes, a row emptied stays.
  const std::string cleared = rewritten(rows, R"([{"clear": "C2:D2"}, {"clear": "A3"}])");
  // The style is content worth keeping, so the element stays without a value.
  EXPECT_NE(cleared.find("<c r=\"C2\" s=\"4\"/>"), std::string::npos) << cleared;
  // Searching for the bare reference proves that the whole element went, not just its value.
  EXPECT_EQ(cleared.find("D2"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("<row r=\"3\"></row>"), std::string::npos) << cleared;
}

TEST(XlsxWrite, NewCellsAreInline) {
  // The package has no shared strings part, so the index in A1 leads nowhere, and new text must
  // not depend on such a part.
  const std::string text = rewritten(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
      R"([{"cell": "B1", "value": "new"}, {"cell": "C1", "value": "=\"a\"&\"b\""}, {"cell": "D1", "value": "=B9"}])");
  EXPECT_NE(text.find("<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">new</t></is></c>"),
            std::string::npos)
      << text;
  // The stored value is the calculated result, ab, next to the escaped formula.
  EXPECT_NE(text.find("<c r=\"C1\" t=\"str\"><f>&quot;a&quot;&amp;&quot;b&quot;</f><v>ab</v></c>"),
            std::string::npos)
      << text;
}

TEST(XlsxWrite, NewSheets) {
  // new_sheet_xml may add a header record to the styles it is given, so each group of checks reads
  // its own copy.
  Styles styles = Book::read(workbook_package({{"S", worksheet("")}}), true)->styles;
  const auto sheet = [](testing::Cells cells) { return testing::book(cells).sheets[0]; };
  // A first row of text over further rows is treated as a header. Here Name and Age stand above a
  // row that contains a number.
  const std::string headed = new_sheet_xml(
      sheet({{"A1", "Name"}, {"B1", "Age"}, {"A2", "Ann"}, {"B2", 7}}), styles, false);
  // The field is an optional inside an optional: the outer one says that a header style has been
  // asked for, the inner one holds its index, if one could be made. Hence the assertion before the
  // double dereference.
  ASSERT_TRUE(styles.header);
  const std::string h = std::to_string(**styles.header);
  EXPECT_NE(headed.find("<row r=\"1\"><c r=\"A1\" s=\"" + h + "\" t=\"inlineStr\">"),
            std::string::npos)
      << headed;
  // Rows below the header carry no style.
  EXPECT_NE(headed.find("<row r=\"2\"><c r=\"A2\" t=\"inlineStr\">"), std::string::npos);
  EXPECT_EQ(headed.find("<cols>"), std::string::npos);
  EXPECT_NE(headed.find("<dimension ref=\"A1:B2\"/>"), std::string::npos);

  Styles other = Book::read(workbook_package({{"S", worksheet("")}}), true)->styles;
  // Two cases without a header: a first row that holds a number, and a single row with nothing
  // under it.
  EXPECT_EQ(new_sheet_xml(sheet({{"A1", 1}, {"A2", "x"}}), other, false).find(" s=\""),
            std::string::npos);
  EXPECT_EQ(new_sheet_xml(sheet({{"A1", "only"}}), other, false).find(" s=\""), std::string::npos);
  // Neither sheet asked for a header style, so the outer optional is still empty.
  EXPECT_FALSE(other.header);

  // Nine characters are enough to widen column A. As soon as one column needs a width, the columns
  // up to the last used one are listed, so B, which is empty, and C get 8.43.
  const std::string wide = new_sheet_xml(sheet({{"A1", "ninechars"}, {"C1", "x"}}), other, false);
  EXPECT_NE(
      wide.find("<cols><col min=\"1\" max=\"1\" width=\"11.90\" customWidth=\"1\"/><col min=\"2\" "
                "max=\"2\" width=\"8.43\" customWidth=\"1\"/><col min=\"3\" max=\"3\" "
                "width=\"8.43\" customWidth=\"1\"/></cols>"),
      std::string::npos)
      << wide;
  // Eight characters still fit the default width, so no cols element is written.
  EXPECT_EQ(new_sheet_xml(sheet({{"A1", "eightchr"}}), other, false).find("<cols>"),
            std::string::npos);
  // A sheet without cells still needs a valid range and gets A1.
  EXPECT_NE(new_sheet_xml(model::Sheet{}, other, false).find("<dimension ref=\"A1\"/><sheetViews>"),
            std::string::npos);
}

// The parts of the file after an edit of a written package.
package::Package edited(const package::Package& p, std::string_view edit_json) {
  // Goes through bytes both ways: the package is written, edited as a file and read back. After a
  // failed edit the result is an empty package, so the later checks fail on the marker of
  // part_text.
  const auto out = Xlsx().edit(*p.write(), edits(edit_json));
  EXPECT_TRUE(out) << out.error();
  return out ? *package::Package::read(*out) : package::Package{};
}

TEST(XlsxWrite, AOneCellEditKeepsEveryOtherPart) {
  // Only Sheet2 is edited. The calc chain and the calcPr element are there because a changed cell
  // affects both.
  auto p = workbook_package(
      {{"Sheet1", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
       {"Sheet2", worksheet("<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")}},
      testing::FixtureOptions().with_after_sheets("<calcPr calcId=\"1\"/>").with_calc_chain());
  // These parts appear in neither the relationships nor the content types, so an edit can keep
  // them only by carrying along parts it knows nothing about.
  p.set("xl/drawings/drawing1.xml", "<xdr:wsDr>drawing bytes</xdr:wsDr>");
  // The length is given because the data begins with a zero byte; without it the string would end
  // up empty.
  p.set("xl/vbaProject.bin", std::string("\x00\x01macro", 7));
  p.set("xl/comments1.xml", "<comments/>");
  const auto out = edited(p, R"({"cell": "A1", "value": 5, "sheet": "Sheet2"})");
  // The five parts skipped here are those a cell edit may change. The rest must match byte for
  // byte.
  for (const auto& part : p.parts) {
    if (part.name == "xl/worksheets/sheet2.xml" || part.name == "xl/workbook.xml" ||
        part.name == "[Content_Types].xml" || part.name == "xl/_rels/workbook.xml.rels" ||
        part.name == "xl/calcChain.xml")
      continue;
    EXPECT_EQ(part_text(out, part.name), part.content) << part.name;
  }
  // The chain goes together with its relationship and its content type override; a leftover of
  // either would name a part that is gone.
  EXPECT_FALSE(out.has("xl/calcChain.xml"));
  EXPECT_EQ(part_text(out, "xl/workbook.xml").find("calcChain"), std::string::npos);
  // The existing calcPr keeps its calcId and gains the attribute that makes the spreadsheet
  // program recalculate when it opens the file.
  EXPECT_NE(part_text(out, "xl/workbook.xml").find("<calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/>"),
            std::string::npos);
  EXPECT_EQ(part_text(out, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_EQ(part_text(out, "[Content_Types].xml").find("calcChain"), std::string::npos);
  EXPECT_NE(part_text(out, "xl/worksheets/sheet2.xml").find("<c r=\"A1\"><v>5</v></c>"),
            std::string::npos);
  // The content types part keeps its place at the front although its text was changed.
  EXPECT_EQ(out.parts.front().name, "[Content_Types].xml");
}

TEST(XlsxWrite, AnEditThatChangesNothingKeepsEveryPart) {
  auto p = workbook_package({{"Sheet1", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}},
                            testing::FixtureOptions().with_calc_chain());
  const auto out = edited(p, R"({"cell": "A1", "value": 1})");
  // Equal counts rule out an added part, which the loop over the old parts would not notice. The
  // calc chain also survives, since no cell changed.
  ASSERT_EQ(out.parts.size(), p.parts.size());
  for (const auto& part : p.parts) EXPECT_EQ(part_text(out, part.name), part.content) << part.name;
}

// Two sheet entries of the workbook that lead to one worksheet part both read its text, and
// an edit of either is written into that part: the entry whose cells did not change leaves
// the rewrite in place.
TEST(XlsxWrite, TwoEntriesOfOneWorksheetPart) {
  auto p = workbook_package({{"A", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}});
  std::string workbook = part_text(p, "xl/workbook.xml");
  const std::string first = "<sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>";
  // Entry B reuses rId1, so both names resolve to sheet1.xml.
  workbook.replace(workbook.find(first), first.size(),
                   first + "<sheet name=\"B\" sheetId=\"2\" r:id=\"rId1\"/>");
  p.set("xl/workbook.xml", workbook);
  // Both names are tried, because the unchanged entry comes after the edited one in one run and
  // before it in the other.
  for (const char* sheet : {"A", "B"}) {
    const auto out =
        edited(p, fmt::format(R"({{"cell": "B1", "value": 7, "sheet": "{}"}})", sheet));
    const std::string part = part_text(out, "xl/worksheets/sheet1.xml");
    // A1 must still be there beside the new B1: the part is rewritten once and not overwritten
    // with its old text.
    EXPECT_NE(part.find("<c r=\"A1\"><v>1</v></c>"), std::string::npos) << sheet << ": " << part;
    EXPECT_NE(part.find("<c r=\"B1\"><v>7</v></c>"), std::string::npos) << sheet << ": " << part;
  }
}

TEST(XlsxWrite, RenamesAndDefinedNames) {
  // The old name occurs in three places: the sheet entry, a defined name, and a formula on the
  // other sheet.
  auto p = workbook_package(
      {{"Data", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
       {"Sheet2", worksheet("<row r=\"1\"><c r=\"A1\"><f>Data!A1</f><v>1</v></c></row>")}},
      testing::FixtureOptions().with_after_sheets(
          "<definedNames><definedName name=\"n\">Data!$A$1</definedName>"
          "<definedName name=\"m\" localSheetId=\"1\">Sheet2!$A$1</definedName></definedNames>"));
  const auto out = edited(p, R"({"rename_sheet": "Data", "to": "Q1 Data"})");
  const std::string wb = part_text(out, "xl/workbook.xml");
  EXPECT_NE(wb.find("<sheet name=\"Q1 Data\" sheetId=\"1\" r:id=\"rId1\"/>"), std::string::npos)
      << wb;
  // The new name contains a space, so references to it are put in single quotes.
  EXPECT_NE(wb.find("<definedName name=\"n\">'Q1 Data'!$A$1</definedName>"), std::string::npos)
      << wb;
  // A defined name that refers to another sheet is left as written.
  EXPECT_NE(wb.find("<definedName name=\"m\" localSheetId=\"1\">Sheet2!$A$1</definedName>"),
            std::string::npos);
  // There was no calcPr element, so one is added, after definedNames, where the workbook schema
  // expects it.
  EXPECT_NE(wb.find("</definedNames><calcPr fullCalcOnLoad=\"1\"/>"), std::string::npos) << wb;
  EXPECT_NE(part_text(out, "xl/worksheets/sheet2.xml").find("<f>'Q1 Data'!A1</f>"),
            std::string::npos);
  // A sheet's name is stored in the workbook part, so the worksheet of the renamed sheet itself
  // does not change.
  EXPECT_EQ(part_text(out, "xl/worksheets/sheet1.xml"), part_text(p, "xl/worksheets/sheet1.xml"));
}

TEST(XlsxWrite, DeletesASheet) {
  // localSheetId is a zero-based position in the sheet list, so 1 means B and 2 means C. Deleting
  // B therefore affects both names.
  auto p = workbook_package(
      {{"A", worksheet("")}, {"B", worksheet("")}, {"C", worksheet("")}},
      testing::FixtureOptions().with_after_sheets(
          "<definedNames><definedName name=\"b\" localSheetId=\"1\">B!$A$1</definedName>"
          "<definedName name=\"c\" localSheetId=\"2\">C!$A$1</definedName></definedNames>"));
  p.set("xl/workbook.xml", [&] {
    std::string wb = part_text(p, "xl/workbook.xml");
    // The 15 is the length of <workbookView/>. The active tab is set to C, the last sheet, whose
    // position will no longer exist.
    wb.replace(wb.find("<workbookView/>"), 15, "<workbookView activeTab=\"2\"/>");
    return wb;
  }());
  // Relationships that belong to the deleted worksheet, which must go along with it.
  p.set("xl/worksheets/_rels/sheet2.xml.rels", "<Relationships/>");
  const auto out = edited(p, R"({"delete_sheet": "B"})");
  EXPECT_FALSE(out.has("xl/worksheets/sheet2.xml"));
  EXPECT_FALSE(out.has("xl/worksheets/_rels/sheet2.xml.rels"));
  EXPECT_EQ(part_text(out, "[Content_Types].xml").find("sheet2.xml"), std::string::npos);
  // The closing quote is part of the search text, so longer ids that start with rId2 would not
  // match.
  EXPECT_EQ(part_text(out, "xl/_rels/workbook.xml.rels").find("rId2\""), std::string::npos);
  const std::string wb = part_text(out, "xl/workbook.xml");
  EXPECT_EQ(wb.find("name=\"B\""), std::string::npos) << wb;
  EXPECT_EQ(wb.find("name=\"b\""), std::string::npos) << wb;
  // C moves from position 2 to position 1, and its local name has to follow or it would belong to
  // the wrong place.
  EXPECT_NE(wb.find("<definedName name=\"c\" localSheetId=\"1\">C!$A$1</definedName>"),
            std::string::npos)
      << wb;
  // Both indexes are set to 0 instead of being moved along with the old active sheet.
  EXPECT_NE(wb.find("<workbookView activeTab=\"0\" firstSheet=\"0\"/>"), std::string::npos) << wb;
}

TEST(XlsxWrite, RefusesToDeleteASheetAFormulaReads) {
  // The formula writes data in lower case while the sheet is called Data; sheet names are compared
  // without regard to case.
  auto p = workbook_package(
      {{"Sheet1", worksheet("<row r=\"2\"><c r=\"B2\"><f>SUM(data!A1:A3)</f><v>0</v></c></row>")},
       {"Data", worksheet("")}});
  const auto out = Xlsx().edit(*p.write(), edits(R"({"delete_sheet": "Data"})"));
  ASSERT_FALSE(out);
  // The message gives the cell that stands in the way, so the user can change that formula first.
  EXPECT_EQ(out.error().message(),
            "Sheet1!B2 reads sheet Data; change that formula before deleting the sheet");
  // The error is of the input kind: the request is refused, the file itself is readable.
  EXPECT_TRUE(out.error().is<Error::Input>());
}

TEST(XlsxWrite, AddsSheets) {
  auto p =
      workbook_package({{"One", worksheet("")}, {"Two", worksheet("")}, {"Three", worksheet("")}});
  // Parts sheet1.xml and sheet3.xml, sheet ids 1 and 3, relationships rId1 to rId3 taken,
  // and a workbook part that does not declare the relationships prefix.
  p.remove("xl/worksheets/sheet2.xml");
  // Taking out the entry as well leaves sheet ids 1 and 3, while rId2 remains in the
  // relationships.
  std::string wb = part_text(p, "xl/workbook.xml");
  const std::string two = "<sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>";
  wb.erase(wb.find(two), two.size());
  // The leading space belongs to the search text, so removing the declaration leaves no double
  // space in the tag.
  const std::string ns = fmt::format(" xmlns:r=\"{}\"", testing::kRel);
  wb.erase(wb.find(ns), ns.size());
  p.set("xl/workbook.xml", wb);
  const auto out = edited(p, R"({"add_sheet": "New", "rows": [["a", "b"], [1, 2]]})");
  const std::string text = part_text(out, "xl/workbook.xml");
  // The sheet id is one above the highest in use, 3 + 1 = 4, and does not fill the gap at 2. The
  // relationship id is the first free one: rId1 to rId3 are taken, and rId90 does not push it
  // higher.
  EXPECT_NE(text.find("<sheet name=\"New\" sheetId=\"4\" r:id=\"rId4\"/></sheets>"),
            std::string::npos)
      << text;
  // The r:id attribute needs its prefix, so the declaration is put back right after the element
  // name, ahead of the existing xmlns.
  EXPECT_TRUE(text.starts_with(
      fmt::format("<workbook xmlns:r=\"{}\" xmlns=\"{}\">", testing::kRel, testing::kMain)))
      << text;
  // Part names do fill gaps: sheet2.xml is free, so the new worksheet takes it.
  EXPECT_TRUE(out.has("xl/worksheets/sheet2.xml"));
  EXPECT_NE(
      part_text(out, "xl/_rels/workbook.xml.rels")
          .find("<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/"
                "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet2.xml\"/>"),
      std::string::npos);
  EXPECT_NE(part_text(out, "[Content_Types].xml").find("/xl/worksheets/sheet2.xml"),
            std::string::npos);
}

TEST(XlsxWrite, CreatesAWorkbook) {
  // The model has no sheets, yet the file gets one, an empty Sheet1.
  const auto bytes = Xlsx().create(model::Content(model::Workbook{}));
  ASSERT_TRUE(bytes) << bytes.error();
  const auto p = *package::Package::read(*bytes);
  std::vector<std::string> names;
  for (const auto& part : p.parts) names.push_back(part.name);
  // Compares the order as well as the names, with the content types part first.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                             "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                             "xl/styles.xml", "xl/worksheets/sheet1.xml"}));
  EXPECT_NE(
      part_text(p, "xl/workbook.xml").find("<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId2\"/>"),
      std::string::npos);
  EXPECT_NE(part_text(p, "xl/worksheets/sheet1.xml").find("<sheetData></sheetData>"),
            std::string::npos);
  // Content of another kind is refused with a message that says what a spreadsheet takes.
  EXPECT_EQ(Xlsx().create(model::Content(std::string("text"))).error().message(),
            "a spreadsheet takes `sheets` or `rows`");
  // What is written reads back.
  const auto wb = testing::book({{"A1", 2}, {"A2", "=A1*21"}});
  // The formula is calculated from A1: 2 * 21 = 42. The key {1, 0} is A2.
  const auto read = Xlsx().read(*Xlsx().create(model::Content(wb)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<model::Workbook>(*read).sheets[0].cells.at({1, 0}).display(), "42");
}

TEST(XlsxWrite, RemovesARelationship) {
  // Two relationships share the id a, so the result shows which of them is removed.
  const std::string rels =
      "<Relationships><Relationship Id=\"a\" Target=\"1\"/><Relationship Id=\"a\" "
      "Target=\"2\"/></Relationships>";
  // One call removes the first match and leaves the second, with Target 2, in place.
  EXPECT_EQ(remove_relationship(rels, "a"),
            "<Relationships><Relationship Id=\"a\" Target=\"2\"/></Relationships>");
  // An unknown id returns the text unchanged.
  EXPECT_EQ(remove_relationship(rels, "b"), rels);
}

}  // namespace
}  // namespace vok_files::format::xlsx

namespace vok_files::format::xlsx {
namespace {

// A worksheet cut off inside an element reads (the reader is tolerant) but is never changed:
// splicing into what the reader had to guess could garble the cells around the edit.
TEST(XlsxWrite, APartCutOffInsideAnElementIsNotChanged) {
  std::string sheet =
      worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>");
  // Seven characters reach as far as <c r="B, so the text ends inside an attribute value, with the
  // row and the worksheet still open.
  sheet.resize(sheet.find("<c r=\"B1\"") + 7);  // cut inside the second cell's tag
  const auto bytes = *workbook_package({{"Sheet1", sheet}}).write();
  // Reading and editing use the same bytes, so the refusal below comes from the edit alone.
  ASSERT_TRUE(Xlsx().read(bytes));
  const auto edited = Xlsx().edit(bytes, edits(R"({"cell": "A1", "value": 5})"));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(),
            "xl/worksheets/sheet1.xml is damaged (it ends inside an element or its tags do not "
            "match); VOK changes only office files it can read whole");
  // The same edit of the whole part goes through.
  const auto fine = Xlsx().edit(
      *workbook_package({{"Sheet1", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}})
           .write(),
      edits(R"({"cell": "A1", "value": 5})"));
  EXPECT_TRUE(fine) << fine.error();
}

}  // namespace
}  // namespace vok_files::format::xlsx

namespace vok_files::format::xlsx {
namespace {

// Cell edits and clears that write no formula read only the rows they name; the file they
// write is the one an edit that reads the whole workbook writes (a find and replace that
// changes nothing makes one), rows around them, their attributes, spans and odd cells included.
TEST(XlsxWrite, EditsOfSomeRowsWriteWhatAWholeWorkbookEditWrites) {
  // Collects what a copy could disturb: spans, white space between rows and cells, single quotes,
  // an empty row with an attribute, missing rows 3 and 6, and in D5 a shared string index that
  // leads nowhere.
  const std::string rows =
      "<row r=\"1\" spans=\"1:3\" ht=\"20\" customHeight=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>same</t></is></c><c r=\"C1\" s=\"2\"/></row>\n"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c>\n  <c r=\"B2\" s=\"1\"><v>45000</v></c></row>"
      "<row r=\"4\" hidden='1'/>"
      "<row r=\"5\"><c r=\"A5\"><v>5</v></c><c r=\"D5\" t=\"s\"><v>9</v></c></row>"
      "<row r=\"7\"><c r=\"E7\" t=\"b\"><v>1</v></c></row>";
  const auto options =
      testing::FixtureOptions().with_shared_strings("<sst><si><t>text</t></si></sst>");
  // Both sheets hold the same rows, so an edit of Other must also leave Sheet1 as it would be
  // after a whole read.
  const auto bytes =
      *workbook_package({{"Sheet1", worksheet(rows)}, {"Other", worksheet(rows)}}, options).write();
  // The lists cover a single cell, a block that starts in row 5 and runs through the missing row 6
  // to row 7, a cell past the end, a new row between others, a value equal to the present one, and
  // a cleared row.
  const std::vector<std::string> lists = {
      R"([{"cell": "A2", "value": 7}])",
      R"([{"cell": "B5", "rows": [[1, null], [], ["x", true]]}])",
      R"([{"clear": "A1:B2"}, {"cell": "G9", "value": "past the end"}])",
      R"([{"cell": "C3", "value": "between rows", "sheet": "Other"}])",
      R"([{"cell": "A1", "value": "text"}])",
      R"([{"clear": "A7:Z7"}])"};
  for (const auto& list : lists) {
    const auto some = Xlsx().edit(bytes, edits(list));
    ASSERT_TRUE(some) << list << ": " << some.error();
    std::string whole_list(list);
    // Inserts before the closing bracket, so the added step becomes the last item of the list. It
    // matches the text in B1 and replaces it with itself, which forces a whole read without
    // changing a cell.
    whole_list.insert(whole_list.size() - 1, R"(, {"find": "same", "replace": "same"})");
    const auto whole = Xlsx().edit(bytes, edits(whole_list));
    ASSERT_TRUE(whole) << whole.error();
    const auto a = *package::Package::read(*some);
    const auto b = *package::Package::read(*whole);
    // The parts are compared first, because a difference there is easier to read than one between
    // two whole files. The byte comparison that follows also covers part order and packing.
    for (const auto& part : b.parts) EXPECT_EQ(part_text(a, part.name), part.content) << list;
    EXPECT_EQ(*some, *whole) << list;
  }
}

// A rows-only read holds the worksheet's text and the rows it models, not a model of every
// cell: a workbook whose cell model would pass the budget is still edited one cell at a time
// (read whole, the same workbook is refused).
TEST(XlsxWrite, ARowsOnlyReadModelsOnlyItsRows) {
  std::string rows;
  // 20000 rows of five cells make 100000 cells.
  for (int r = 1; r <= 20000; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (const char c : std::string_view("ABCDE"))
      rows += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", c, r, r);
    rows += "</row>";
  }
  const auto bytes = *workbook_package({{"Sheet1", worksheet(rows)}}).write();
  package::UnpackedBudget budget(8ull << 20, std::chrono::milliseconds(0));
  {
    // Names a single row. The braces around this block end the book's life before the same budget
    // is used for the whole read.
    Rows only{{{1, 1}}};
    const auto book = Book::read(*package::Package::read(bytes, budget), true, &only);
    ASSERT_TRUE(book) << book.error();
    // Nothing in the sheet stands in the way of copying the other rows, so no whole read is asked
    // for.
    EXPECT_FALSE(book->needs_all);
    // Just the five cells of the named row are modeled; the remaining 20000 - 1 = 19999 rows are
    // counted in `kept`.
    EXPECT_EQ(book->parts.at(0).sheet.cells.size(), 5u);
    EXPECT_EQ(book->parts.at(0).kept.size(), 19999u);
    // The size still covers the kept rows, 20000 by 5, so the extent of the sheet is known without
    // a model of its cells.
    EXPECT_EQ(book->parts.at(0).kept_size, std::make_pair(20000u, 5u));
  }
  const auto whole = Book::read(*package::Package::read(bytes, budget), true);
  // The budget is 8 << 20 bytes, which the message gives as 8 MiB. It is the cell model that
  // passes it, since the same package was read within it above.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(),
            "the file is too large to open here: it would need more than 8 MiB");
}

// What a rows-only read cannot copy around its rows sends the edit to a whole read: a formula
// anywhere, rows or cells out of order, a cell before every row.
TEST(XlsxWrite, WhatARowsOnlyReadCannotKeepIsReadWhole) {
  // One sheet for each obstacle: a formula in a row that was not named, row 3 before row 1, B3
  // before A3, and a cell that stands before the first row.
  const std::vector<std::string> sheets = {
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"3\"><c r=\"A3\"><f>A1*2</f><v>2</v></c>"
      "</row>",
      "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"3\"><c r=\"B3\"><v>3</v></c>"
      "<c r=\"A3\"><v>1</v></c></row>",
      "<c r=\"A1\"><v>1</v></c><row r=\"3\"><c r=\"A3\"><v>3</v></c></row>"};
  for (const auto& rows : sheets) {
    const auto bytes = *workbook_package({{"Sheet1", worksheet(rows)}}).write();
    Rows only{{{1, 1}}};
    const auto book = Book::read(*package::Package::read(bytes), true, &only);
    // Such a sheet is not an error. The read succeeds and sets needs_all, which tells the caller
    // to read again without the row list.
    ASSERT_TRUE(book) << book.error();
    EXPECT_TRUE(book->needs_all) << rows;
    // The edit itself goes through and writes what the whole read writes.
    const auto some = Xlsx().edit(bytes, edits(R"([{"cell": "A2", "value": 4}])"));
    // Renaming the sheet to its own name changes nothing but makes the edit read the whole
    // workbook, which gives the file to compare with.
    const auto whole = Xlsx().edit(
        bytes,
        edits(R"([{"cell": "A2", "value": 4}, {"rename_sheet": "Sheet1", "to": "Sheet1"}])"));
    ASSERT_TRUE(some) << some.error();
    ASSERT_TRUE(whole) << whole.error();
    // Row 2 is missing from each of these sheets, so the edit has to add it; both ways must place
    // it alike, down to the bytes of the file.
    EXPECT_EQ(*some, *whole) << rows;
  }
}

}  // namespace
}  // namespace vok_files::format::xlsx
