// The viewer's page and the model's listings of opened files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vok_files/access.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/view/view.hpp"

namespace vok_files {
namespace {

// Builds in-memory files and checks the two forms in which they are shown: the bounded text
// listing with its continuation hint, and the JSON page. The builder below wraps content, path and
// format in a `File` whose version and size are fixed, so "size":10 in the expected page does not
// depend on the content. Listing checks pass through `listed`, which turns a failure into text,
// and then compare exact strings, so a change of wording, spacing or limit shows up here. Content
// is taken by value, which lets a test alter its model and wrap it again.
File file_of(model::Content content, std::string path = "f.txt", std::string format = "text") {
  return File{std::move(content), std::move(path), "0123456789abcdef", std::move(format), 10};
}

// Folds a failed listing into an ordinary one with "error: " before the message and no
// continuation, so that refusals can be compared as strings like successes.
view::Listing listed(const File& f, view::Window w = {}) {
  auto l = f.listing(w);
  return l ? *l : view::Listing{"error: " + l.error().message(), std::nullopt};
}

TEST(View, TextListing) {
  const File f = file_of(std::string("a\nb\nc\n"));
  EXPECT_EQ(listed(f).first, "f.txt (lines 1-3 of 3)\na\nb\nc\n");
  EXPECT_EQ(listed(f, {.from = 5}).first, "f.txt (lines 5-4 of 3)\n");
  EXPECT_EQ(listed(f, {.from = 0}).first, "f.txt (lines 1-3 of 3)\na\nb\nc\n");
  EXPECT_EQ(listed(f, {.from = 2}).first, "f.txt (lines 2-3 of 3)\nb\nc\n");
  std::string long_text;
  // Each line takes 100 characters with its newline, so 120 lines fill exactly 12,000 and the
  // listing resumes at 121.
  for (int i = 0; i < 300; ++i) long_text.append(99, 'x').append("\n");
  const auto cut = listed(file_of(long_text));
  EXPECT_EQ(cut.second, "from 121");
  EXPECT_TRUE(cut.first.ends_with("[more: read again with from 121]"));
  EXPECT_TRUE(cut.first.starts_with("f.txt (lines 1-120 of 300)\n"));
  const auto huge = listed(file_of(std::string(12000, 'y') + "\nz\n"));
  EXPECT_EQ(huge.first, "f.txt (lines 1-0 of 2)\n[more: read again with from 1]");
  EXPECT_EQ(huge.second, "from 1");
}

TEST(View, DocumentListing) {
  model::Document d;
  // The blank paragraph is left out of the listing and of the header's count (3 of 4 blocks) but
  // keeps its number, so the heading is [2]. Renumbering would make the listed numbers differ from
  // positions in `blocks`.
  d.blocks.push_back(model::Block::create(model::BlockKind::paragraph(), "  "));
  d.blocks.push_back(model::Block::create(model::BlockKind::heading(1), "A"));
  d.blocks.push_back(model::Block::create(model::BlockKind::paragraph(), "x"));
  model::Block table = model::Block::create(model::BlockKind::table(), "");
  table.rows = {{"h"}, {"v"}};
  d.blocks.push_back(table);
  const File f = file_of(d, "plan.docx", "docx");
  EXPECT_EQ(listed(f).first,
            "plan.docx: document, 3 blocks\n(the numbers are what files.edit takes)\n\n"
            "[2] # A\n[3] x\n[4] | h |\n    | --- |\n    | v |\n");
  EXPECT_EQ(listed(f, {.from = 3}).first,
            "plan.docx: document, 3 blocks\n(the numbers are what files.edit takes)\n\n"
            "[3] x\n[4] | h |\n    | --- |\n    | v |\n");
  model::Document one;
  one.blocks.push_back(model::Block::create(model::BlockKind::paragraph(), "only"));
  EXPECT_TRUE(
      listed(file_of(one, "a.docx", "docx")).first.starts_with("a.docx: document, 1 block\n"));
  EXPECT_TRUE(listed(file_of(model::Document{}, "e.docx", "docx")).first.ends_with("(empty)\n"));
  model::Document many;
  // Blocks 1-112 take 11,876 characters with their "[n] " prefixes and newlines, and the header 70
  // more. Block 113 would add 107 and pass 12,000.
  for (int i = 0; i < 200; ++i)
    many.blocks.push_back(
        model::Block::create(model::BlockKind::paragraph(), std::string(100, 'p')));
  const auto cut = listed(file_of(many, "m.docx", "docx"));
  EXPECT_EQ(cut.second, "from 113");
  EXPECT_TRUE(cut.first.ends_with("[blocks 113-200 not shown: read with from 113]\n"));
  // Blocks a bounded read only counted: counted in the header and the notes, and said so.
  model::Document bounded = one;
  bounded.unread_blocks = 4;
  const File b = file_of(bounded, "b.docx", "docx");
  EXPECT_EQ(listed(b).first,
            "b.docx: document, 5 blocks\n(the numbers are what files.edit takes)\n\n[1] only\n"
            "[blocks 2-5 not read: VOK reads the first 1 blocks of a document]\n");
  EXPECT_EQ(b.page()["more_blocks"], 4);
  // `contains` is needed here: `[]` on the temporary page would insert a null for a missing key
  // instead of telling that it is absent.
  EXPECT_FALSE(f.page().contains("more_blocks"));
  many.unread_blocks = 10;
  // The range ends at 210: 200 blocks held plus 10 that were counted but not read.
  EXPECT_TRUE(listed(file_of(many, "m.docx", "docx"))
                  .first.ends_with("[blocks 113-210 not shown: read with from 113]\n"));
}

// Builds a sheet from references such as "C3". The result of `parse_ref` is dereferenced
// unchecked, so each reference must be valid; one given twice keeps its last text.
model::Sheet sheet_with(std::string name,
                        std::initializer_list<std::pair<const char*, const char*>> cells) {
  model::Sheet s;
  s.name = std::move(name);
  for (const auto& [ref, text] : cells) {
    const auto at = *model::parse_ref(ref);
    s.cells[{at.first, at.second}].value = model::CellValue::text(text);
  }
  return s;
}

TEST(View, WorkbookListing) {
  model::Workbook wb;
  // Row 2 has no cells and gets no line, and row 1 stops after its last filled cell, while the
  // gaps before C3 are kept so that it stays under its column.
  wb.sheets.push_back(sheet_with("Data", {{"A1", "a"}, {"C3", "c"}}));
  const File f = file_of(wb, "book.csv", "csv");
  EXPECT_EQ(listed(f).first,
            "book.csv: spreadsheet, 1 sheet: Data (A1:C3)\n\nData!A1:C3\n  | A | B | C\n1 | a\n3 | "
            " |  | c\n");
  EXPECT_EQ(listed(f, {.sheet = " data "}).first, listed(f).first);
  EXPECT_EQ(listed(f, {.sheet = "Nope"}).first, "error: no sheet named Nope; the sheets are Data");
  EXPECT_EQ(listed(f, {.range = "A1:"}).first, "error: `A1:` is not a range like A1:D40");
  EXPECT_EQ(listed(f, {.range = "B3:C3"}).first,
            "book.csv: spreadsheet, 1 sheet: Data (A1:C3)\n\nData!B3:C3\n  | B | C\n3 |  | c\n");
  // A well-formed range outside the used cells is no error: the column header appears with no rows
  // under it.
  EXPECT_EQ(listed(f, {.range = "A7:B9"}).first,
            "book.csv: spreadsheet, 1 sheet: Data (A1:C3)\n\nData!A7:B9\n  | A | B\n");

  model::Sheet formula = sheet_with("F", {});
  formula.cells[{0, 0}] = model::Cell{"A2*2", model::CellValue::number(6), {}};
  // The value is cut to 80 characters plus an ellipsis, and the formula is appended after the cut,
  // so a long value cannot hide it.
  formula.cells[{1, 0}].value = model::CellValue::text(std::string(100, 'w'));
  formula.cells[{1, 0}].formula = "X";
  EXPECT_EQ(view::cell_text(formula, 0, 0), "6 [=A2*2]");
  EXPECT_EQ(view::cell_text(formula, 1, 0), std::string(80, 'w') + "… [=X]");

  model::Sheet big = sheet_with("Big", {});
  for (std::uint32_t r = 0; r < 100; ++r) big.cells[{r, 0}].value = model::CellValue::number(r);
  big.unread_rows = 900;
  model::Workbook one;
  one.sheets.push_back(big);
  const auto tail = listed(file_of(one, "b.csv", "csv"));
  EXPECT_TRUE(tail.first.ends_with(
      "100 | 99\n[rows 101-1000 not read: the sheet is large, so VOK reads its start; a program "
      "reads all of it]\n"));
  EXPECT_TRUE(tail.first.starts_with(
      "b.csv: spreadsheet, 1 sheet: Big (A1:A100, and 900 more rows not read)\n"));

  model::Sheet rows = sheet_with("Rows", {});
  // Three long sheets share the listing's room. The 417 rows shown of the first take 3,952
  // characters, just under a third of 12,000, so the last sheet still appears.
  for (std::uint32_t r = 0; r < 2000; ++r) rows.cells[{r, 0}].value = model::CellValue::number(r);
  model::Workbook three;
  three.sheets = {rows, rows, rows};
  three.sheets[1].name = "Two";
  three.sheets[2].name = "Three";
  const auto shared = listed(file_of(three, "t.xlsx", "xlsx"));
  EXPECT_EQ(shared.second, "A418:A2000");
  EXPECT_NE(shared.first.find(
                "[rows 418-2000 not shown: read with sheet \"Rows\" and range \"A418:A2000\"]"),
            std::string::npos);
  EXPECT_NE(shared.first.find("Three!A1:A2000"), std::string::npos);
}

TEST(View, ImageListing) {
  const File f = file_of(model::Image{"image/png", 800, 600}, "p.png", "image");
  EXPECT_EQ(listed(f).first,
            "p.png: image (image/png, 800x600). The person sees it in the window.\n");
}

TEST(View, Page) {
  model::Workbook wb;
  model::Sheet s;
  s.name = "S";
  // The cells leave gaps on purpose: missing B1 becomes null because C1 follows it, row 3 becomes
  // an empty array so that row 4 keeps its position, and "cols" is the widest row's 3.
  s.cells[{0, 0}] = model::Cell{"A2*2", model::CellValue::number(6), {}};
  s.cells[{0, 2}] = model::Cell{std::nullopt, model::CellValue::number(12), {}};
  s.cells[{1, 0}] =
      model::Cell{std::nullopt, model::CellValue::number(0.125), model::Fmt::percent(1)};
  s.cells[{1, 1}] =
      model::Cell{std::nullopt, model::CellValue::number(1234.5), model::Fmt::thousands(2)};
  s.cells[{3, 0}] = model::Cell{std::nullopt, model::CellValue::error("#N/A"), {}};
  wb.sheets.push_back(s);
  const auto page = file_of(wb, "dir/b.csv", "csv").page();
  EXPECT_EQ(
      page.dump(),
      R"({"path":"dir/b.csv","name":"b.csv","kind":"sheet","format":"csv","version":"0123456789abcdef","size":10,)"
      R"("sheets":[{"name":"S","rows":[[{"t":"6","e":"=A2*2","n":1,"f":1},null,{"t":"12","n":1}],)"
      R"([{"t":"12.5%","n":1},{"t":"1,234.50","e":"1234.5","n":1}],[],[{"t":"#N/A","x":1}]],)"
      R"("cols":3,"more_rows":0,"more_cols":0}],"charts":[],"chart_warnings":[]})");
  model::Sheet wide;
  wide.name = "W";
  // One far cell makes the sheet 6,000 rows by 250 columns. The page stops at 5,000 by 200,
  // leaving 50 columns and 1,000 rows, to which the 7 unread rows are added: 1,007.
  wide.cells[{5999, 249}].value = model::CellValue::number(1);
  wide.unread_rows = 7;
  const auto bounded = view::sheet_page(wide);
  EXPECT_EQ(bounded["rows"].size(), 5000u);
  EXPECT_EQ(bounded["cols"], 200);
  EXPECT_EQ(bounded["more_rows"], 1007);
  EXPECT_EQ(bounded["more_cols"], 50);
  // The same document is paged under two formats: as "pdf" it yields a media type and no blocks,
  // as "docx" its blocks and layout.
  model::Document doc;
  doc.blocks.push_back(model::Block::create(model::BlockKind::other("image"), ""));
  const auto pdf = file_of(doc, "a.pdf", "pdf").page();
  EXPECT_EQ(pdf["media_type"], "application/pdf");
  EXPECT_FALSE(pdf.contains("blocks"));
  const auto docx = file_of(doc, "a.docx", "docx").page();
  EXPECT_EQ(
      docx["blocks"][0].dump(),
      R"({"kind":"other","level":0,"text":"","layout":{"line_spacing":0.0,"paragraph_before":0.0,)"
      R"("paragraph_after":0.0,"character_spacing":0.0,"line_override":false,"before_override":false,)"
      R"("after_override":false,"character_override":false},"label":"image"})");
  EXPECT_EQ(docx["layout"]["margin_top"], nullptr);
  EXPECT_EQ(file_of(std::string("hi")).page()["text"], "hi");
}

}  // namespace
}  // namespace vok_files
