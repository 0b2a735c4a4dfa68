// Reading workbooks: the parts found through relationships, cell values by type, number
// formats, shared formulas, the places of cells, the viewing read's bound and the errors.
#include <cmath>

#include <gtest/gtest.h>

#include "vok_files/format/xlsx.hpp"
#include "vok_files/model/rules.hpp"
#include "xlsx_fixture.hpp"

namespace vok_files::format::xlsx {
namespace {

using testing::FixtureOptions;
using testing::workbook_package;
using testing::worksheet;

// A failed read records a non-fatal failure and returns an empty Book. The helpers then throw from
// parts.at(0), which ends that test. `full` is the switch between the read that keeps raw cells
// for writing and the viewing read.
Book read_book(std::string_view rows, const FixtureOptions& o = {}, bool full = true) {
  auto book = Book::read(workbook_package({{"Sheet1", worksheet(rows)}}, o), full);
  EXPECT_TRUE(book) << book.error();
  return book ? std::move(*book) : Book{};
}

// The reference must be valid, since the parse result is dereferenced unchecked. Keys are
// zero-based row and column, so F1 is {0, 5}. The pointer leads into `b` and is null where the
// model holds no cell.
const model::Cell* at(const Book& b, std::string_view ref) {
  const auto pos = *model::parse_ref(ref);
  const auto& cells = b.parts.at(0).sheet.cells;
  const auto it = cells.find({pos.first, pos.second});
  return it == cells.end() ? nullptr : &it->second;
}

// The marker keeps an absent cell apart from a cell whose text is empty.
std::string shown(const Book& b, std::string_view ref) {
  const model::Cell* c = at(b, ref);
  return c ? c->display() : "<none>";
}

TEST(XlsxRead, ValuesByType) {
  // Three entries: 0 is "zero", 1 joins its two runs to "ab" and leaves out the phonetic text in
  // rPh, and 2 is empty yet still takes an index.
  const std::string shared =
      "<sst><si><t>zero</t></si><si><r><t>a</t></r><r><t>b</t></r><rPh><t>PH</t></rPh></si>"
      "<si/></sst>";
  const Book b = read_book(
      "<row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\" t=\"b\"><v>true</v></c>"
      "<c r=\"C1\" t=\"b\"/><c r=\"D1\" t=\"e\"><v>#DIV/0!</v></c><c r=\"E1\" t=\"s\"><v> 1 "
      "</v></c>"
      "<c r=\"F1\" t=\"s\"><v>7</v></c><c r=\"G1\" t=\"str\"><v>s &amp; t</v></c>"
      "<c r=\"H1\" t=\"inlineStr\"><is><t>in</t><r><t>line</t></r></is></c>"
      "<c r=\"I1\"><v> -1.5e2 </v></c><c r=\"J1\"><v>abc</v></c><c r=\"K1\" "
      "t=\"d\"><v>2024-03-05T10:00:00</v></c>"
      "<c r=\"L1\" t=\"d\"><v>not a date</v></c><c r=\"M1\" t=\"s\"><v>2</v></c>"
      "<c r=\"N1\"><v>+7</v></c><c r=\"O1\"><v>INF</v></c></row>",
      testing::FixtureOptions().with_shared_strings(shared));
  // For t="b" the value 1 is true. The word "true" in B1 and the missing value in C1 both read as
  // FALSE.
  EXPECT_EQ(shown(b, "A1"), "TRUE");
  EXPECT_EQ(shown(b, "B1"), "FALSE");
  EXPECT_EQ(shown(b, "C1"), "FALSE");
  EXPECT_EQ(shown(b, "D1"), "#DIV/0!");
  // The index is written as " 1 ", so the spaces around it are ignored before the lookup.
  EXPECT_EQ(shown(b, "E1"), "ab");
  // Index 7 is past the three shared strings, so the cell has no value and stays out of the model.
  EXPECT_EQ(shown(b, "F1"), "<none>");
  EXPECT_EQ(shown(b, "G1"), "s & t");
  EXPECT_EQ(shown(b, "H1"), "inline");
  EXPECT_EQ(shown(b, "I1"), "-150");
  EXPECT_EQ(shown(b, "J1"), "<none>");
  ASSERT_TRUE(at(b, "K1"));
  // 2024-01-01 is serial 45292 and March 5 comes 64 days later, which gives 45356. The time of
  // day, 10:00, is dropped.
  EXPECT_EQ(at(b, "K1")->value, model::CellValue::number(45356));
  EXPECT_EQ(shown(b, "L1"), "<none>");
  // An empty shared string is a real value: M1 is in the model with empty text, unlike F1, whose
  // index leads nowhere.
  EXPECT_EQ(at(b, "M1")->value, model::CellValue::text(""));
  EXPECT_EQ(shown(b, "N1"), "7");
  EXPECT_TRUE(at(b, "O1") && std::isinf(at(b, "O1")->value.as_number()));
  // Every c element is kept as written; the model holds those with a value.
  const auto& raw = b.parts[0].raw;
  // A1 to O1 make 15 elements. F1, J1 and L1 are among them although the model leaves them out, so
  // a rewrite can copy them back.
  EXPECT_EQ(raw.size(), 15u);
  EXPECT_FALSE(raw.at({0, 5}).modeled);
  // The raw text is the source as written, with &amp; still escaped, while the model shows "s &
  // t".
  EXPECT_EQ(b.parts[0].text_of(raw.at({0, 6})), "<c r=\"G1\" t=\"str\"><v>s &amp; t</v></c>");
}

TEST(XlsxRead, NumberFormats) {
  // These codes cover what the mapping has to see through: a quoted word, a color in brackets, a
  // second section for negatives, and an escaped letter followed by padding.
  const std::map<std::uint32_t, std::string> codes = {
      {164, "0.00%"},     {165, "#,##0"},    {166, "yyyy-mm-dd hh:mm"},
      {167, "0\"word\""}, {168, "h:mm"},     {169, "[Red]0.00"},
      {170, "0.0;(0.0)"}, {171, "\\d0.0_)"}, {172, "General"}};
  struct Case {
    std::uint32_t id;
    model::Fmt fmt;
  };
  // Ids below 164 are looked up without an entry in `codes`. Among the custom ones, 170 takes its
  // decimals from the first section, 0.0, and 171 does not take the escaped d for a day. A plain
  // time (168) and an id with no code (200) fall back to general.
  const Case cases[] = {
      {0, model::Fmt::general()},     {1, model::Fmt::fixed(0)},
      {2, model::Fmt::fixed(2)},      {3, model::Fmt::thousands(0)},
      {38, model::Fmt::thousands(0)}, {40, model::Fmt::thousands(2)},
      {9, model::Fmt::percent(0)},    {10, model::Fmt::percent(2)},
      {15, model::Fmt::date()},       {22, model::Fmt::date_time()},
      {164, model::Fmt::percent(2)},  {165, model::Fmt::thousands(0)},
      {166, model::Fmt::date_time()}, {167, model::Fmt::fixed(0)},
      {168, model::Fmt::general()},   {169, model::Fmt::fixed(2)},
      {170, model::Fmt::fixed(1)},    {171, model::Fmt::fixed(1)},
      {172, model::Fmt::general()},   {200, model::Fmt::general()},
  };
  for (const auto& c : cases) {
    const model::Fmt f = number_format(c.id, codes);
    // Kind and decimals are compared separately, with the id in the message, so a failure names
    // the case and the half that differs.
    EXPECT_EQ(f.kind, c.fmt.kind) << c.id;
    EXPECT_EQ(f.decimals, c.fmt.decimals) << c.id;
  }
}

TEST(XlsxRead, DatesOfThe1904System) {
  const Book b = read_book(
      "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c><c r=\"B1\"><v>0</v></c>"
      "<c r=\"C1\" s=\"1\" t=\"d\"><v>2024-01-01</v></c></row>",
      testing::FixtureOptions().with_workbook_pr("date1904=\"1\""));
  EXPECT_TRUE(b.date1904);
  // The 1904 system starts 1462 days after the 1900 one, so a date cell holding 0 becomes 1462 in
  // the model.
  EXPECT_EQ(at(b, "A1")->value, model::CellValue::number(1462));
  EXPECT_EQ(at(b, "A1")->fmt.kind, model::Fmt::Kind::Date);
  // The shift depends on the format: B1 also holds 0, but it has no date style and stays a plain
  // number.
  EXPECT_EQ(at(b, "B1")->value, model::CellValue::number(0));
  EXPECT_EQ(at(b, "C1")->value, model::CellValue::number(45292 + 1462));
  // The attribute is matched by exact spelling: TRUE in capitals does not turn the 1904 system on.
  EXPECT_FALSE(
      read_book("", testing::FixtureOptions().with_workbook_pr("date1904=\"TRUE\"")).date1904);
}

TEST(XlsxRead, FormulasSharedAndArray) {
  // B1 is the master of shared group 0 and carries the formula text; B2 and B3 carry just the
  // index. Every cached value of the group that is present is 0, so a correct result can come from
  // calculation alone.
  const Book b = read_book(
      "<row r=\"1\"><c r=\"A1\"><v>3</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" "
      "si=\"0\">A1*2</f>"
      "<v>0</v></c></row><row r=\"2\"><c r=\"A2\"><v>4</v></c><c r=\"B2\"><f t=\"shared\" "
      "si=\"0\"/>"
      "<v>0</v></c></row><row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/></c>"
      "<c r=\"C3\"><f t=\"array\" ref=\"C3\">SUM(A1:A2)</f><v>99</v></c>"
      "<c r=\"D3\"><f t=\"shared\" si=\"9\"/><v>5</v></c><c r=\"E3\"><f>  </f><v>1</v></c></row>");
  EXPECT_EQ(*at(b, "B1")->formula, "A1*2");
  // A follower gets the master's formula moved by its distance: B2 is one row below B1, so A1*2
  // turns into A2*2.
  EXPECT_EQ(*at(b, "B2")->formula, "A2*2");
  EXPECT_EQ(*at(b, "B3")->formula, "A3*2");
  EXPECT_EQ(shown(b, "B1"), "6");  // recalculated, not the cached 0
  EXPECT_EQ(shown(b, "B2"), "8");
  // An array formula is not modeled as a formula. The cell shows its cached 99, where calculating
  // SUM(A1:A2) would give 7.
  EXPECT_FALSE(at(b, "C3")->formula);
  EXPECT_EQ(shown(b, "C3"), "99");
  EXPECT_FALSE(at(b, "D3")->formula);  // a follower without a master
  // A formula made of spaces counts as no formula.
  EXPECT_FALSE(at(b, "E3")->formula);
  // The raw cell B2 remembers its group, which a rewrite needs in order to find the other cells of
  // a group whose master changes.
  EXPECT_EQ(b.parts[0].raw.at({1, 1}).shared_index, "0");
}

TEST(XlsxRead, PlacesOfRowsAndCells) {
  // Positions may be missing. The first row is row 1 and its cells count from A. The row after
  // r="5" is row 6, and the cell after the one in column D is in column E.
  const Book b = read_book(
      "<row><c><v>1</v></c><c><v>2</v></c><c><v>3</v></c></row>"
      "<row r=\"5\" spans=\"1:2\" ht=\"20\" customHeight=\"1\"><c r=\"B5\"><v>4</v></c></row>"
      "<row><c r=\"D3\"><v>5</v></c><c><v>6</v></c></row>"
      "<row r=\"8\"/><c r=\"B2\" s=\"2\"/>");
  EXPECT_EQ(shown(b, "A1"), "1");
  EXPECT_EQ(shown(b, "C1"), "3");
  EXPECT_EQ(shown(b, "B5"), "4");
  EXPECT_EQ(shown(b, "D6"), "5");  // the column of its reference, the row it is in
  EXPECT_EQ(shown(b, "E6"), "6");
  const auto& part = b.parts[0];
  // The key is the zero-based row, so row 5 is 4. The r and spans attributes are left out of the
  // kept text, since a rewrite writes r itself and drops spans.
  EXPECT_EQ(part.rows.at(4), "ht=\"20\" customHeight=\"1\"");
  EXPECT_EQ(part.rows.at(7), "");
  // This c element stands after the closed row 8, outside any row, and is placed in that row: {7,
  // 1} is B8 although its reference says B2.
  const auto& styled = part.raw.at({7, 1});
  EXPECT_FALSE(styled.modeled);
  EXPECT_EQ(styled.style, 2u);
  EXPECT_FALSE(at(b, "B8"));
}

TEST(XlsxRead, LastRow) {
  // The result is zero-based, so r="12" gives 11. The rowBreaks element begins with the same
  // letters but is not a row.
  EXPECT_EQ(last_row("<row r=\"3\"/><row r=\"12\"><c/></row><rowBreaks/>", ""), 11u);
  // If the last row has no number of its own, nothing is returned rather than the number of an
  // earlier row.
  EXPECT_FALSE(last_row("<row r=\"3\"/><row><c/></row>", ""));
  EXPECT_EQ(last_row("<x:row r=\"+4\"/>", "x:"), 3u);
  // Row numbers start at 1, so 0 gives no result.
  EXPECT_FALSE(last_row("<row r=\"0\"/>", ""));
  EXPECT_FALSE(last_row("<rows/>", ""));
}

TEST(XlsxRead, AViewingReadStopsNearTheCellLimit) {
  std::string rows;
  // 1001 rows of 100 cells make 100100, one row past the bound of 100000. The lone cell in row
  // 2000 brings the total to 100101 and leaves a gap in the row numbers.
  for (int r = 1; r <= 1001; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 0; c < 100; ++c) rows += fmt::format("<c><v>{}</v></c>", c);
    rows += "</row>";
  }
  rows += "<row r=\"2000\"><c><v>1</v></c></row>";
  const Book viewed = read_book(rows, {}, false);
  EXPECT_EQ(viewed.parts[0].sheet.cells.size(), 100000u);
  // Counted by row number, not by row elements: reading stops after row 1000 and the last row is
  // 2000, which leaves 1000.
  EXPECT_EQ(viewed.parts[0].sheet.unread_rows, 1000u);
  // A viewing read holds neither raw cells nor the worksheet text, so its Book cannot serve a
  // rewrite.
  EXPECT_TRUE(viewed.parts[0].raw.empty());
  EXPECT_TRUE(viewed.parts[0].xml.empty());
  const Book full = read_book(rows, {}, true);
  EXPECT_EQ(full.parts[0].sheet.cells.size(), 100101u);
  EXPECT_EQ(full.parts[0].sheet.unread_rows, 0u);
}

TEST(XlsxRead, FindsPartsThroughRelationships) {
  auto p = workbook_package({{"Data", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}});
  p.remove("_rels/.rels");
  // The target here is absolute, with a leading slash, while the fixture's own targets are
  // relative to xl. The type is a made-up stem ending in /worksheet, so the ending is what has to
  // match.
  p.set("xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" "
        "Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>");
  const auto b = Book::read(std::move(p), false);
  ASSERT_TRUE(b) << b.error();
  // With the package relationships removed, the workbook is still found at its usual path.
  EXPECT_EQ(b->workbook_path, "xl/workbook.xml");
  EXPECT_EQ(b->parts.at(0).path, "xl/worksheets/sheet1.xml");
  EXPECT_FALSE(b->styles.path);  // no styles relationship: read as empty
}

TEST(XlsxRead, ChartSheetsAndErrors) {
  auto p = workbook_package({{"Sheet1", worksheet("")}});
  p.set("xl/workbook.xml",
        fmt::format("<workbook xmlns:r=\"{}\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" "
                    "r:id=\"rId1\"/><sheet name=\"Chart1\" sheetId=\"2\" r:id=\"rId7\"/></sheets>"
                    "</workbook>",
                    testing::kRel));
  auto b = Book::read(std::move(p), false);
  ASSERT_TRUE(b) << b.error();
  // The relationship rId7 does not exist, so the second entry has no part. It still counts as an
  // entry, and the model reports it as a warning instead of failing the read.
  EXPECT_EQ(b->entries.size(), 2u);
  EXPECT_FALSE(b->entries[1].part);
  EXPECT_EQ(b->model().chart_warnings,
            std::vector<std::string>{"Chart1 is a chart sheet and is not shown here."});

  // A part without sheetData is an error that names the sheet, not an empty sheet.
  auto no_data = workbook_package({{"Odd", "<worksheet><cols/></worksheet>"}});
  EXPECT_EQ(Book::read(std::move(no_data), false).error().message(), "sheet Odd has no cell data");
  auto none = workbook_package({{"Sheet1", worksheet("")}});
  // The entry and its relationship remain and just the part is gone, so no listed sheet can be
  // read.
  none.remove("xl/worksheets/sheet1.xml");
  EXPECT_EQ(Book::read(std::move(none), false).error().message(),
            "the workbook has no worksheet VOK can read");
  auto no_workbook = workbook_package({});
  no_workbook.remove("xl/workbook.xml");
  EXPECT_EQ(Book::read(std::move(no_workbook), false).error().message(),
            "the file has no xl/workbook.xml");
  // The byte 0xFF cannot occur in UTF-8, so the text is rejected before its structure matters.
  auto bad = workbook_package({{"Sheet1", std::string("<worksheet>\xff</worksheet>")}});
  EXPECT_EQ(Book::read(std::move(bad), false).error().message(),
            "xl/worksheets/sheet1.xml is not UTF-8");
  // A workbook with no sheet element at all is a workbook without sheets.
  auto empty = workbook_package({});
  ASSERT_TRUE(Book::read(std::move(empty), false));
}

TEST(XlsxRead, ThroughTheFormat) {
  // B1 has a formula and no cached value, so the 3 below has to be calculated from A1.
  const std::string bytes =
      *workbook_package({{"Sheet1", worksheet("<row r=\"1\"><c r=\"A1\"><v>2</v></c>"
                                              "<c r=\"B1\"><f>A1+1</f></c></row>")}})
           .write();
  const auto content = Xlsx().read(bytes);
  ASSERT_TRUE(content) << content.error();
  const auto& wb = std::get<model::Workbook>(*content);
  ASSERT_EQ(wb.sheets.size(), 1u);
  EXPECT_EQ(wb.sheets[0].origin, 0u);
  EXPECT_EQ(wb.sheets[0].cells.at({0, 1}).display(), "3");
  EXPECT_TRUE(Xlsx().read("not a zip").error().message().starts_with("not an Office file ("));
}

}  // namespace
}  // namespace vok_files::format::xlsx
