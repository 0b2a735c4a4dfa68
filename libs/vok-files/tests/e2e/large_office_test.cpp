// Office files whose whole model would pass the process's budget of unpacked bytes, through
// file access as the viewer and the files tool use it: a document of 400,000 paragraphs is
// shown (its first blocks, the rest counted) and edited, and a workbook of 1.2 million cells
// is edited one cell at a time. Read whole, both were refused as too large to open.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_files/access.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/package/package.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_files {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves two purposes: it is the namespace bound to the `r` prefix in the workbook part, and with
// `/officeDocument` or `/worksheet` appended it becomes the Type of a relationship.
constexpr std::string_view kR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPr = "http://schemas.openxmlformats.org/package/2006/relationships";

// The assertion returns from this helper alone, so after a failed write the calling test still
// runs on. The stream is a temporary, destroyed at the end of its statement, so the bytes are
// flushed and the file closed before a test opens it.
void save(const fs::path& path, const package::Package& p) {
  const auto bytes = p.write();
  ASSERT_TRUE(bytes) << bytes.error();
  std::ofstream(path, std::ios::binary) << *bytes;
}

// The parse result is dereferenced unchecked, so the JSON passed in must be a valid list of edits.
std::vector<model::Edit> edits(std::string_view json) {
  return *model::Edit::parse_all(vok_core::json::Value::parse(json));
}

TEST(LargeOffice, ADocumentOfManyParagraphsIsShownAndEdited) {
  vok_test::TempDir dir;
  constexpr std::size_t kParagraphs = 400000;
  {
    package::Package p;
    p.set("[Content_Types].xml", "<Types/>");
    p.set("_rels/.rels",
          fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/"
                      "officeDocument\" Target=\"word/document.xml\"/></Relationships>",
                      kPr, kR));
    std::string doc = fmt::format("<w:document xmlns:w=\"{}\"><w:body>", kW);
    // Counting from 1 makes each paragraph's text carry its own block number, which the checks
    // below rely on. At about 49 bytes a paragraph the part comes to nearly 20 MB.
    for (std::size_t i = 1; i <= kParagraphs; ++i)
      doc += fmt::format("<w:p><w:r><w:t>Paragraph {}</w:t></w:r></w:p>", i);
    // Page margins are in twentieths of a point: 2880 / 20 = 144 points, or 2 inches, the 2.0
    // expected below. The element stands after the last paragraph, so the margin must be found
    // even though the blocks before it are not all read.
    doc += "<w:sectPr><w:pgMar w:top=\"2880\"/></w:sectPr></w:body></w:document>";
    p.set("word/document.xml", std::move(doc));
    // The inner block ends after this, which frees the package before the file is opened again.
    save(dir / "big.docx", p);
  }
  const auto shown = open(dir.path(), "big.docx");
  ASSERT_TRUE(shown) << shown.error();
  const auto& document = std::get<model::Document>(shown->content);
  ASSERT_FALSE(document.blocks.empty());
  EXPECT_EQ(document.blocks.front().text, "Paragraph 1");
  // Shown and unread blocks together give the exact number of paragraphs, so the closing section
  // properties must not be counted as a block.
  EXPECT_EQ(document.blocks.size() + document.unread_blocks, kParagraphs);
  EXPECT_EQ(document.margin_top, 2.0);

  // Edits number blocks from 1 while the vector counts from 0, so block 2 is `blocks[1]`; its two
  // neighbours are checked to be untouched.
  const auto edited =
      edit(dir.path(), "big.docx", edits(R"([{"block": 2, "text": "Changed"}])"), std::nullopt);
  ASSERT_TRUE(edited) << edited.error();
  const auto& after = std::get<model::Document>(edited->content);
  EXPECT_EQ(after.blocks.at(0).text, "Paragraph 1");
  EXPECT_EQ(after.blocks.at(1).text, "Changed");
  EXPECT_EQ(after.blocks.at(2).text, "Paragraph 3");
  EXPECT_EQ(after.blocks.size() + after.unread_blocks, kParagraphs);
}

TEST(LargeOffice, AWorkbookOfMillionsOfCellsIsEditedOneCellAtATime) {
  vok_test::TempDir dir;
  constexpr std::uint32_t kRows = 120000;
  {
    package::Package p;
    p.set("[Content_Types].xml", "<Types/>");
    p.set("_rels/.rels",
          fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/"
                      "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
                      kPr, kR));
    p.set("xl/workbook.xml",
          fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"Data\" "
                      "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                      kS, kR));
    p.set("xl/_rels/workbook.xml.rels",
          fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/"
                      "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>",
                      kPr, kR));
    std::string sheet =
        fmt::format("<worksheet xmlns=\"{}\"><dimension ref=\"A1:J{}\"/><sheetData>", kS, kRows);
    // 120,000 rows of ten columns, A to J, make the 1.2 million cells. A cell's value is its row
    // number, so what an untouched neighbour must hold is known without looking it up.
    for (std::uint32_t r = 1; r <= kRows; ++r) {
      sheet += fmt::format("<row r=\"{}\">", r);
      for (int c = 0; c < 10; ++c)
        sheet += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", static_cast<char>('A' + c), r, r);
      sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    p.set("xl/worksheets/sheet1.xml", std::move(sheet));
    save(dir / "big.xlsx", p);
  }
  const auto edited =
      edit(dir.path(), "big.xlsx", edits(R"([{"cell": "B2", "value": 5}])"), std::nullopt);
  ASSERT_TRUE(edited) << edited.error();
  const auto& sheet = std::get<model::Workbook>(edited->content).sheets.at(0);
  // Keys are {row, column} from 0, so B2 is {1, 1}. A2 still holds 2 and B3 still holds 3; `at`
  // throws if the edited result lacks any of the three.
  EXPECT_EQ(sheet.cells.at({1, 1}).value, model::CellValue::number(5));
  EXPECT_EQ(sheet.cells.at({1, 0}).value, model::CellValue::number(2));
  EXPECT_EQ(sheet.cells.at({2, 1}).value, model::CellValue::number(3));
}

}  // namespace
}  // namespace vok_files
