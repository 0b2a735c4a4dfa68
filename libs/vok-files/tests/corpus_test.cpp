// Replays the corpus of tests/corpus (the inputs that once broke a format, one file each)
// through the parsers of the files formats: the CSV reader and editor, the text decoder and
// editor, Markdown, and formulas. Every input must give a value or a clear error, and the
// properties the formats promise must hold for each: a CSV edit of one cell leaves every
// other cell as it read, a far cell is refused, a text file is written back byte for byte.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/format/text.hpp"
#include "vok_files/formula/parser.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/model/markdown.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_test/child_process.hpp"

namespace vok_files {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> corpus(std::string_view folder) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto root = vok_test::find_upwards("libs/vok-files/tests/corpus");
  if (!root) {
    ADD_FAILURE() << "the corpus (libs/vok-files/tests/corpus) is not above the test program";
    return out;
  }
  for (const auto& entry : fs::directory_iterator(*root / folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

using testing::edits;

// A read or edit succeeds, whatever its formulas cost to compute.
template <class T>
bool usable(const Result<T>& r, const std::string& name) {
  if (r) return true;
  ADD_FAILURE() << name << ": " << r.error().message();
  return false;
}

void replay_csv(const std::string& name, const std::string& bytes) {
  const format::csv::Csv csv;
  const auto read = csv.read(bytes);
  if (!usable(read, name)) return;
  const auto& sheet = std::get<model::Workbook>(*read).sheets.front();

  const auto far = csv.edit(bytes, edits(R"({"cell": "XFD1048576", "value": 1})"));
  ASSERT_FALSE(far) << name;
  EXPECT_TRUE(far.error().message().starts_with("the values from XFD1048576 lie")) << name;
  if (sheet.cells.empty()) return;

  // An edit of the first stored cell changes that cell alone.
  const model::CellKey first = sheet.cells.begin()->first;
  const std::string at = model::cell_name(first.row, first.col);
  const auto edited = csv.edit(bytes, edits(fmt::format(R"({{"cell": "{}", "value": "x"}})", at)));
  if (!usable(edited, name)) return;
  // A find and replace that changes nothing makes the edit build every row: the same bytes.
  const auto every_row = csv.edit(
      bytes, edits(fmt::format(
                 R"([{{"cell": "{}", "value": "x"}}, {{"find": "x", "replace": "x"}}])", at)));
  if (usable(every_row, name)) {
    EXPECT_EQ(*every_row, *edited) << name;
  }
  const std::string text = format::text::decode_charset(*edited).first;
  const auto again = format::csv::parse_upto(
      text, format::csv::delimiter(format::text::decode_charset(bytes).first), false);
  if (!usable(again, name)) return;
  EXPECT_EQ(again->cells.at(first).value, model::CellValue::text("x")) << name;
  for (const auto& [key, cell] : sheet.cells) {
    if (key == first) continue;
    const auto now = again->cells.find(key);
    ASSERT_NE(now, again->cells.end()) << name << " " << model::cell_name(key.row, key.col);
    EXPECT_EQ(now->second.formula, cell.formula) << name;
    if (!cell.formula) {
      EXPECT_EQ(now->second.value, cell.value) << name;
    }
  }
  EXPECT_EQ(again->cells.size(), sheet.cells.size()) << name;
}

void replay_text(const std::string& name, const std::string& bytes) {
  const format::text::Text text;
  (void)model::parse_markdown(bytes);
  const auto read = text.read(bytes);
  if (!read) {
    EXPECT_EQ(read.error().message(), "not text") << name;
    return;
  }
  // Nothing edited: the same bytes, whatever their line endings (lossy charsets aside).
  const auto same = text.edit(bytes, {});
  ASSERT_TRUE(same) << name;
  if (vok_core::text::valid_utf8(bytes)) {
    EXPECT_EQ(*same, bytes) << name;
  }
  EXPECT_EQ(format::text::rewrite(bytes, std::get<std::string>(*read)), *same) << name;
}

TEST(Corpus, CsvFiles) {
  const auto files = corpus("csv");
  ASSERT_GE(files.size(), 10u);
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    replay_csv(name, bytes);
    replay_text(name, bytes);
  }
}

TEST(Corpus, TextFiles) {
  for (const auto& [name, bytes] : corpus("text")) {
    SCOPED_TRACE(name);
    replay_text(name, bytes);
    (void)format::csv::Csv().read(bytes);
  }
}

TEST(Corpus, Formulas) {
  const auto files = corpus("formula");
  ASSERT_FALSE(files.empty());
  std::string_view all = files.front().second;
  while (!all.empty()) {
    const std::size_t end = std::min(all.find('\n'), all.size());
    const std::string formula(all.substr(0, end));
    all.remove_prefix(std::min(end + 1, all.size()));
    (void)formula::parse(formula);
    model::Workbook wb;
    wb.sheets.emplace_back();
    wb.sheets[0].name = "Sheet1";
    wb.sheets[0].cells[{0, 0}].value = model::CellValue::text("ab");
    wb.sheets[0].cells[{2, 1}].value = model::CellValue::number(3);
    wb.sheets[0].cells[{99999, 9}].value = model::CellValue::number(4);
    for (std::uint32_t r = 0; r < 30; ++r) wb.sheets[0].cells[{r, 20}].formula = formula;
    formula::recalc(wb);
  }
}

}  // namespace
}  // namespace vok_files
