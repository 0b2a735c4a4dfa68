// Office files through the files tool, checked by other programs: workbooks written by
// openpyxl are read, edited one cell at a time and opened again by openpyxl; Word documents
// written by python-docx are edited and read back by python-docx; PDF pages read as pdftotext
// reads them. The edits keep every part of the package they did not need to change.
#include <filesystem>

#include <gtest/gtest.h>

#include "../pdf_fixture.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/access.hpp"
#include "vok_files/format/pdf.hpp"
#include "vok_files/package/package.hpp"
#include "vok_files/tool/files.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_files {
namespace {

namespace fs = std::filesystem;
using Json = vok_tools::Value;

// Debian's Python, which has the packages scripts/setup installs (python3-openpyxl,
// python3-docx), whatever python3 comes first on the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Returns what the program printed. A program that can't be run within the 60 seconds is recorded
// as a failure and gives an empty string; a nonzero exit is recorded too, with its stderr, but the
// output is still returned. EXPECT is used because ASSERT can't return from a function that has a
// value.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto spec = vok_tools::subprocess::Spec::create(program);
  spec.args = args;
  spec.timeout = std::chrono::seconds(60);
  auto r = vok_tools::subprocess::run_spec(spec);
  EXPECT_TRUE(r) << program;
  if (!r) return {};
  EXPECT_EQ(r->code, 0) << r->stderr;
  return r->stdout;
}

// With `-c` the script text is itself the program, so the first entry of `args` is what the script
// sees as `sys.argv[1]`.
std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return run(kPython, all);
}

// A resolver that holds nothing: no id has a path and each read fails as not found. The run
// context takes a resolver, while these tests name their files by workspace path.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<fs::path> path(std::string_view) const override { return std::nullopt; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

// Googletest builds a new fixture for each test, so each gets its own empty directory and no file
// passes from one test to another.
struct Project : ::testing::Test {
  fs::path root() const { return dir.path(); }
  // Runs one action of the tool with the temporary directory as its workspace, so the paths in the
  // input are relative to it. A refusal is recorded as a failure with its message and gives a
  // default value, and the test carries on.
  Json call(std::string_view action, const Json& input) {
    vok_tools::RunCtx ctx = vok_tools::RunCtx(blobs).with_workspace(root());
    auto r = files.run(action, input, ctx, cancel);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return Json();
    return r->output;
  }
  package::Package package_of(const std::string& name) const {
    // Reads the file from disk at each call, so a package taken before an edit stays as the record
    // of the old state. The file must exist and be a readable package.
    return *package::Package::read(vok_test::read_file(root() / name));
  }

  vok_test::TempDir dir;
  NoBlobs blobs;
  tool::Files files;
  // Handed to each run and not cancelled by any test here.
  vok_os::sync::CancelToken cancel;
};

// A part that is absent gives a marker no real part would hold, so a part lost in an edit compares
// as changed instead of passing unnoticed.
std::string content_of(const package::Package& p, std::string_view name) {
  for (const auto& part : p.parts)
    if (part.name == name) return part.content;
  return "<missing>";
}

TEST_F(Project, AWorkbookFromOpenpyxlEditedOneCell) {
  // Rows 2 to 19 hold ten times their row number, 20 to 190, so the total is 10 * 189 = 1890. The
  // comment, chart, styles and second sheet are there to be lost if an edit rewrites more than it
  // should.
  python(R"py(
import sys, openpyxl
from openpyxl.comments import Comment
from openpyxl.chart import BarChart, Reference
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Budget"
ws["A1"] = "Item"; ws["B1"] = "Amount"
ws["A1"].font = Font(bold=True)
ws["A1"].comment = Comment("Items of the year", "Ann")
for i in range(2, 20):
    ws[f"A{i}"] = f"Line {i - 1}"
    ws[f"B{i}"] = i * 10
    ws[f"B{i}"].number_format = "#,##0.00"
ws["A20"] = "Total"; ws["B20"] = "=SUM(B2:B19)"
ws.column_dimensions["A"].width = 30
chart = BarChart(); chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=19), titles_from_data=True)
ws.add_chart(chart, "D2")
wb.create_sheet("Notes")["A1"] = "keep me"
wb.save(sys.argv[1])
)py",
         {(root() / "budget.xlsx").string()});

  // The total is computed: openpyxl stores the formula without a value.
  const Json read =
      call("files.read", Json::parse(R"({"path": "budget.xlsx", "range": "A19:B20"})"));
  const std::string listing = read["text"].get<std::string>();
  // Row 19 shows 190.00 because of its `#,##0.00` format. The total has no such format, so it
  // shows as a plain 1890, followed by its formula in brackets.
  EXPECT_NE(listing.find("19 | Line 18 | 190.00\n20 | Total | 1890 [=SUM(B2:B19)]"),
            std::string::npos)
      << listing;
  const File before = *open(root(), "budget.xlsx");
  const auto& wb = std::get<model::Workbook>(before.content);
  ASSERT_EQ(wb.charts.size(), 1u);
  // The chart refers to B1:B19, but its first cell is taken as the series title, which leaves the
  // 18 values of B2:B19.
  EXPECT_EQ(wb.charts[0].series.at(0).values.size(), 18u);

  // Must be read before the edit, which replaces the file in place.
  const package::Package old = package_of("budget.xlsx");
  call("files.edit",
       Json::parse(R"({"path": "budget.xlsx", "edits": [{"cell": "B2", "value": 22}]})"));
  const package::Package now = package_of("budget.xlsx");
  std::vector<std::string> changed;
  // Walks the old parts, so it finds parts that were changed or dropped. An added part would not
  // show up here; the comparison of part counts below covers that.
  for (const auto& part : old.parts)
    if (content_of(now, part.name) != part.content) changed.push_back(part.name);
  // The drawing, the chart, the comments, the styles, the other sheet: all as they were. The
  // workbook part changes only where it asks to be recalculated on opening.
  ASSERT_FALSE(changed.empty());
  // The list keeps the order of the old package, where the sheet comes before the workbook part.
  // This check also proves that the sheet was rewritten, since the loop after it only limits which
  // names may appear.
  EXPECT_EQ(changed.front(), "xl/worksheets/sheet1.xml");
  for (const auto& name : changed)
    EXPECT_TRUE(name == "xl/worksheets/sheet1.xml" || name == "xl/workbook.xml") << name;
  EXPECT_EQ(now.parts.size(), old.parts.size());

  // The workbook is loaded twice because openpyxl gives either the formulas or, with `data_only`,
  // the values stored beside them. It computes nothing itself, so the stored total has to come
  // from the edit.
  const std::string seen = python(R"py(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["Budget"]
print(ws["B2"].value, ws["B3"].value, ws["B20"].value, ws["B2"].number_format, ws["A1"].comment.text,
      ws["A1"].font.b, wb["Notes"]["A1"].value)
values = openpyxl.load_workbook(sys.argv[1], data_only=True)["Budget"]
print(values["B20"].value)
)py",
                                  {(root() / "budget.xlsx").string()});
  // B2 went from 20 to 22, so the total moves from 1890 to 1892. B2 keeps its number format
  // although its value was replaced.
  EXPECT_EQ(seen, "22 30 =SUM(B2:B19) #,##0.00 Items of the year True keep me\n1892\n");
}

TEST_F(Project, WorkbooksWeWriteOpenInOpenpyxl) {
  // A string that begins with `=` is written as a formula: B3 is twice B2, so 0.5 must be stored
  // with it.
  call(
      "files.write",
      Json::parse(
          R"({"path": "new.xlsx", "sheets": [{"name": "Data", "rows": [["Name", "Share"], ["a", 0.25], ["b", "=B2*2"]]}]})"));
  // One call carries two edits for different sheets. The cell edit names `Data`, so it does not
  // depend on which sheet comes first or was just added.
  call(
      "files.edit",
      Json::parse(
          R"({"path": "new.xlsx", "edits": [{"add_sheet": "More", "rows": [[1, 2]]}, {"cell": "A4", "value": "12.5%", "sheet": "Data"}]})"));
  const std::string seen = python(R"py(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
d = wb["Data"]
print(wb.sheetnames, d["A1"].value, d["A1"].font.b, d["B2"].value, d["B3"].value, d["A4"].value, d["A4"].number_format, wb["More"]["B1"].value)
print(openpyxl.load_workbook(sys.argv[1], data_only=True)["Data"]["B3"].value)
)py",
                                  {(root() / "new.xlsx").string()});
  // The text `12.5%` became the number 0.125 with a percent format that keeps its one decimal, and
  // the heading row was written in bold. The second line is the stored result of `=B2*2`.
  EXPECT_EQ(seen, "['Data', 'More'] Name True 0.25 =B2*2 0.125 0.0% 2\n0.5\n");
}

TEST_F(Project, AWordDocumentFromPythonDocxWithANewHeading) {
  python(R"py(
import sys, docx
d = docx.Document()
d.add_heading("Quarterly report", level=1)
d.add_paragraph("Sales rose in every region.")
d.add_paragraph("North", style="List Bullet")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "Region"; t.cell(0, 1).text = "Sales"
t.cell(1, 0).text = "North"; t.cell(1, 1).text = "12"
d.add_paragraph("Closing words.")
d.save(sys.argv[1])
)py",
         {(root() / "report.docx").string()});
  const Json read = call("files.read", Json::parse(R"({"path": "report.docx"})"));
  EXPECT_NE(read.dump().find("Quarterly report"), std::string::npos) << read.dump();
  const File opened = *open(root(), "report.docx");
  const auto& blocks = std::get<model::Document>(opened.content).blocks;
  // The heading, the paragraph, the bullet, the table and the closing paragraph: a table counts as
  // one block, however many cells it has.
  ASSERT_EQ(blocks.size(), 5u);
  // The kinds come from what python-docx wrote for its own styles, `Heading 1` and `List Bullet`.
  // Bullet levels count from 0, heading levels from 1.
  EXPECT_EQ(blocks[0].kind, model::BlockKind::heading(1));
  EXPECT_EQ(blocks[2].kind, model::BlockKind::bullet(0));
  EXPECT_EQ(blocks[3].rows,
            (std::vector<std::vector<std::string>>{{"Region", "Sales"}, {"North", "12"}}));

  const package::Package old = package_of("report.docx");
  // The new text is read as Markdown: the `#` makes the replacement a level 1 heading, and the
  // mark itself does not end up in the text.
  call("files.edit",
       Json::parse(
           R"({"path": "report.docx", "edits": [{"block": 1, "text": "# Annual report"}]})"));
  const package::Package now = package_of("report.docx");
  std::vector<std::string> changed;
  for (const auto& part : old.parts)
    if (content_of(now, part.name) != part.content) changed.push_back(part.name);
  EXPECT_EQ(changed, std::vector<std::string>{"word/document.xml"});
  const std::string before = content_of(old, "word/document.xml");
  const std::string after = content_of(now, "word/document.xml");
  const std::string heading_end = "</w:p>";
  // Everything after the heading paragraph is byte for byte what it was.
  EXPECT_EQ(after.substr(after.find(heading_end)), before.substr(before.find(heading_end)));

  const std::string seen = python(R"py(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs: print(p.style.name, "|", p.text)
print([c.text for c in d.tables[0].rows[1].cells])
)py",
                                  {(root() / "report.docx").string()});
  // `d.paragraphs` lists only paragraphs of the body, not those inside cells, so the table appears
  // just in the last line.
  EXPECT_EQ(seen,
            "Heading 1 | Annual report\nNormal | Sales rose in every region.\nList Bullet | North\n"
            "Normal | Closing words.\n['North', '12']\n");
}

TEST_F(Project, DocumentsWeWriteOpenInPythonDocx) {
  // The C++ literal is raw, so each `\n` reaches the JSON parser as an escape and becomes a line
  // break there.
  call(
      "files.write",
      Json::parse(
          R"({"path": "plan.docx", "text": "# Plan\n\nFirst **bold** step.\n\n- milk\n- eggs\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n"})"));
  const std::string seen = python(R"py(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs: print(p.style.name, "|", p.text, "|", [r.bold for r in p.runs])
print([[c.text for c in row.cells] for row in d.tables[0].rows])
)py",
                                  {(root() / "plan.docx").string()});
  // The bold word splits its paragraph into three runs. `None` means that the run itself says
  // nothing about bold, so the heading's weight is left to its style. Bullets come out in the
  // style `List Paragraph`, unlike the `List Bullet` that python-docx writes.
  EXPECT_EQ(seen,
            "Heading 1 | Plan | [None]\nNormal | First bold step. | [None, True, None]\n"
            "List Paragraph | milk | [None]\nList Paragraph | eggs | [None]\n"
            "[['a', 'b'], ['1', '2']]\n");
}

TEST_F(Project, PdfPagesReadAsPdftotextReadsThem) {
  std::vector<std::vector<std::string>> pages;
  // Pages are numbered from 0 in their text, so the last of the five is page 4. The empty strings
  // set the title and the two paragraphs apart.
  for (int p = 0; p < 5; ++p)
    pages.push_back({fmt::format("Page title {}", p), "", "First paragraph line", "goes on here",
                     "", fmt::format("Second paragraph of page {}", p)});
  const std::string bytes = testing::make_pdf(pages);
  (void)dir.write("paper.pdf", bytes);
  const auto ours = format::pdf::extract_pages(bytes);
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_EQ(ours->size(), pages.size());
  // Splits at whitespace so that only the words and their order are compared; the two readers may
  // differ in spacing and line breaks. The form feed counts as a space because pdftotext ends a
  // page with one.
  const auto words = [](std::string_view text) {
    std::vector<std::string> out;
    std::string w;
    for (const char c : text) {
      if (c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r') {
        if (!w.empty()) out.push_back(std::move(w));
        // A moved-from string has an unspecified value, so it must be cleared before the next word
        // is collected.
        w.clear();
      } else {
        w += c;
      }
    }
    // Keeps a last word that no whitespace follows.
    if (!w.empty()) out.push_back(w);
    return out;
  };
  for (std::size_t n = 0; n < pages.size(); ++n) {
    // pdftotext counts pages from 1, hence `n + 1` as both first and last page; the final `-`
    // sends the text to standard output.
    const std::string theirs =
        run("pdftotext", {"-f", std::to_string(n + 1), "-l", std::to_string(n + 1),
                          (root() / "paper.pdf").string(), "-"});
    EXPECT_EQ(words((*ours)[n]), words(theirs)) << n;
  }
  // The same file through the tool, looking for text of the last page to show that reading goes on
  // to the end.
  const Json read = call("files.read", Json::parse(R"({"path": "paper.pdf"})"));
  EXPECT_NE(read.dump().find("Second paragraph of page 4"), std::string::npos);
}

}  // namespace
}  // namespace vok_files
