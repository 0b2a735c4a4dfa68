// The CSV format: the delimiter guess, the field scanner, the cell limit of a display read,
// writing, and edits that keep the text of cells they do not change.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::format::csv {
namespace {

using namespace std::string_literals;

using testing::edits;

std::string cell(const model::Sheet& s, std::uint32_t row, std::uint32_t col) {
  const auto it = s.cells.find({row, col});
  return it == s.cells.end() ? "<none>" : it->second.display();
}

TEST(Csv, GuessesTheDelimiter) {
  EXPECT_EQ(delimiter("a;b;c\nd;e;f\n"), ';');
  EXPECT_EQ(delimiter("a,b;c;d\na;b;c,,\n"), ';');
  EXPECT_EQ(delimiter("a,b\tc,d\te\nf,g\th,i\tj\n"), ',');
  EXPECT_EQ(delimiter("a|b\nc\n"), ',');
  // No candidate found as often on every row: the comma, even for one found on every row.
  EXPECT_EQ(delimiter("a;b;c\nd;e"), ',');
  EXPECT_EQ(delimiter("a;b;c\nd;e\nf;g;h\n"), ',');
  EXPECT_EQ(delimiter("a,\"x,y\",b\nc,d,e\n"), ',');
  EXPECT_EQ(delimiter("a\tb\n\nc\td\n"), '\t');
  EXPECT_EQ(delimiter(""), ',');
}

TEST(Csv, ScansFields) {
  const auto s =
      *parse_upto("\"\",\"\"\"a\"\"\",\"007\",007,1.50\n\"two\nlines\",=1+2,=\n", ',', true);
  EXPECT_EQ(cell(s, 0, 0), "<none>");
  EXPECT_EQ(cell(s, 0, 1), "\"a\"");
  EXPECT_TRUE(s.cells.at({0, 2}).value.is_text());
  EXPECT_EQ(cell(s, 0, 3), "007");  // not a number either: leading zeros
  EXPECT_EQ(cell(s, 0, 4), "1.5");
  EXPECT_EQ(cell(s, 1, 0), "two\nlines");
  EXPECT_EQ(*s.cells.at({1, 1}).formula, "1+2");
  EXPECT_EQ(cell(s, 1, 1), "3");
  EXPECT_FALSE(s.cells.at({1, 2}).formula);
  const auto gap = *parse_upto("a,b\n\nc", ',', true);
  EXPECT_EQ(cell(gap, 2, 0), "c");
  EXPECT_EQ(write(gap, ',', false), "a,b\n,\nc,\n");
}

TEST(Csv, StopsAtTheCellLimit) {
  std::string hundred, two_hundred;
  for (int i = 0; i < 100000; ++i) hundred += std::to_string(i) + "\n";
  two_hundred = hundred + hundred;
  const auto all = *parse_upto(hundred, ',', true);
  EXPECT_EQ(all.cells.size(), 100000u);
  EXPECT_EQ(all.unread_rows, 0u);
  const auto half = *parse_upto(two_hundred, ',', true);
  EXPECT_EQ(half.cells.size(), 100000u);
  EXPECT_EQ(half.unread_rows, 100000u);
  EXPECT_EQ(parse_upto(two_hundred, ',', false)->cells.size(), 200000u);
  // The row that passes the limit is loaded whole; a line break inside quotes is content.
  std::string rows;
  for (int i = 0; i < 99999; ++i) rows += "1\n";
  rows += "1,2,3\n4\n\"a\nb\"\n";
  const auto wide = *parse_upto(rows, ',', true);
  EXPECT_EQ(wide.cells.size(), 100002u);
  EXPECT_EQ(wide.unread_rows, 2u);
  // A row left unread counts when it holds anything but quotes: delimiters alone count, an
  // empty quoted field or an empty line does not, and a last row without its line break does.
  std::string tail;
  for (int i = 0; i < 100000; ++i) tail += "1\n";
  tail += ",,\n\"\"\n\n\"\",\"\"\n\"\"\"\"\n5";
  const auto rest = *parse_upto(tail, ',', true);
  EXPECT_EQ(rest.cells.size(), 100000u);
  EXPECT_EQ(rest.unread_rows, 3u);
  // Past the limit every quote toggles, wherever it stands in a field: the quote after 5
  // opens a quoted stretch that holds the next line breaks, so the rest is one row.
  std::string inches;
  for (int i = 0; i < 100000; ++i) inches += "1\n";
  inches += "5\" tall\nx\ny\n";
  EXPECT_EQ(parse_upto(inches, ',', true)->unread_rows, 1u);
}

TEST(Csv, Writes) {
  model::Sheet s;
  s.cells[{0, 0}].value = model::CellValue::text("a,b");
  s.cells[{0, 1}].value = model::CellValue::text("say \"hi\"");
  s.cells[{1, 0}].value = model::CellValue::number(1.5);
  s.cells[{1, 1}].formula = "A2*2";
  s.cells[{1, 1}].value = model::CellValue::number(3);
  EXPECT_EQ(write(s, ',', true), "\"a,b\",\"say \"\"hi\"\"\"\r\n1.5,=A2*2\r\n");
  EXPECT_EQ(write(model::Sheet{}, ',', false), "");
  model::Workbook two;
  two.sheets.resize(2);
  EXPECT_EQ(Csv().create(two).error().message(), "a CSV file has one sheet; use .xlsx for several");
  EXPECT_EQ(*Csv().create(model::Workbook{}), "");
  EXPECT_EQ(Csv().create(model::Document{}).error().message(), "a CSV file takes rows");
}

TEST(Csv, EditsKeepUntouchedCellsAsWritten) {
  const std::string file = "name;price;code\r\n\"Tea\";1.50;\"007\"\r\nJam;2.00;ab\"c\r\n";
  const auto out = Csv().edit(file, edits(R"({"cell": "B3", "value": 2.5})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "name;price;code\r\n\"Tea\";1.50;\"007\"\r\nJam;2.5;ab\"c\r\n");
  // Windows-1252 and the semicolon stay.
  const auto latin =
      Csv().edit("caf\xE9;1\r\nb;2\r\n", edits(R"({"cell": "B2", "value": "=B1+1"})"));
  EXPECT_EQ(*latin, "caf\xE9;1\r\nb;=B1+1\r\n");
  // Untouched formulas keep their text and quoted line breaks stay quoted.
  const auto formulas = Csv().edit("1,=A1*2,\"x\ny\"\n", edits(R"({"cell": "A1", "value": 5})"));
  EXPECT_EQ(*formulas, "5,=A1*2,\"x\ny\"\n");
  EXPECT_EQ(Csv()
                .edit(file, edits(R"([{"cell": "A1", "value": 1}, {"add_sheet": "X"}])"))
                .error()
                .message(),
            "a CSV file has one sheet; write the workbook as .xlsx to have several");
  EXPECT_EQ(Csv().edit(file, edits(R"({"find": "zzz"})")).error().message(),
            "no cell contains \"zzz\"");
}

// The delimiter guess counts a candidate outside quotes, where every double quote on a line
// toggles (from outside at the line's start), wherever it stands in a field; the reader opens
// a quoted field only at the start of a field.
TEST(Csv, GuessTogglesOnEveryQuote) {
  struct Case {
    std::string text;
    char delim;
  };
  const std::vector<Case> cases = {
      // The quote after b hides the second semicolon: 1 then 2, so the comma.
      {"a;b\"c;d\ne;f;g\n", ','},
      // The quote after 55 hides the second semicolon of that line.
      {"item;size;note\nTV;55\";big\nRadio;small;ok", ','},
      // Two quotes on a line hide what lies between them: one semicolon on every line.
      {"item;note\nPipe;12\" long;3/4\" wide\nValve;ok", ';'},
      // The state starts outside on each line: a quote open at a line's end ends with it.
      {"a|\"x\n;,\"|b\nc|d|e\n", ','},
      {"a|\"x,\nb|c\n", '|'},
      // A doubled quote toggles twice; CR before LF and empty lines are not counted.
      {"a;\"\"b;c\r\n\r\n\nd;e;f\r\n", ';'},
  };
  for (const auto& c : cases) EXPECT_EQ(delimiter(c.text), c.delim) << c.text;

  // The reader keeps its own rule: a quote inside a field is a character.
  const std::string inches = "item;size;note\nTV;55\";big\nRadio;small;ok";
  const auto sheet = *parse_upto(inches, ';', true);
  EXPECT_EQ(cell(sheet, 1, 1), "55\"");
  EXPECT_EQ(cell(sheet, 1, 2), "big");
  const auto piped = *parse_upto("item;note\nPipe;12\" long;3/4\" wide\nValve;ok", ';', true);
  EXPECT_EQ(cell(piped, 1, 1), "12\" long");
  EXPECT_EQ(cell(piped, 1, 2), "3/4\" wide");
}

// A row added past the end carries the file's delimiter, as wide as the first row: the next
// read finds the same delimiter, and the next edit writes with it.
TEST(Csv, ARowAddedPastTheEndIsWrittenWithTheFilesDelimiter) {
  struct Case {
    std::string file;
    std::string first, second;
  };
  const std::vector<Case> cases = {
      {"name;qty;note\nbolt;4;m6\nnut;10;m6\n", "name;qty;note\nbolt;4;m6\nnut;10;m6\nwasher;;\n",
       "name;qty;note\nbolt;5;m6\nnut;10;m6\nwasher;;\n"},
      {"name\tqty\tnote\nbolt\t4\tm6\n", "name\tqty\tnote\nbolt\t4\tm6\n\nwasher\t\t\n",
       "name\tqty\tnote\nbolt\t5\tm6\n\nwasher\t\t\n"},
      {"name|qty|note\r\nbolt|4|m6", "name|qty|note\r\nbolt|4|m6\r\n\r\nwasher||\r\n",
       "name|qty|note\r\nbolt|5|m6\r\n\r\nwasher||\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const char delim = delimiter(c.file);
    const auto added = Csv().edit(c.file, edits(R"({"cell": "A4", "value": "washer"})"));
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, c.first);
    EXPECT_EQ(delimiter(*added), delim);
    const auto counted = Csv().edit(*added, edits(R"({"cell": "B2", "value": 5})"));
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(*counted, c.second);
  }
}

TEST(Csv, EditsCopyRowsTheyDoNotChange) {
  // Rows of different widths stay as they are; the changed row keeps its own ending and
  // the text of its other fields; CR CR LF and a lone CR stay.
  const std::string file = "a,b,c\r\r\nd,\r\n\"e\",007,1.50,,\r\nf,\rlast,";
  // (CR CR LF is two line ends to the reader: the row after it is empty.)
  const auto out = Csv().edit(file, edits(R"({"cell": "D4", "value": 1e-20})"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a,b,c\r\r\nd,\r\n\"e\",007,1.50,1e-20,\r\nf,\rlast,");
  // Cells past the end of a row and of the file; the last row gets an ending first.
  const auto grown = Csv().edit("x,y\nz", edits(R"([{"cell": "D1", "value": 4},
                                                    {"cell": "B4", "value": "w"}])"));
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_EQ(*grown, "x,y,,4\nz\n\n,w\n");
  // A cleared cell leaves its field empty; the row keeps its width.
  EXPECT_EQ(*Csv().edit("1,2,3\n4,5,6\n", edits(R"({"clear": "B2:C2"})")), "1,2,3\n4,,\n");
  // Find and replace rewrites only the rows it changed.
  EXPECT_EQ(*Csv().edit("ab,\"x\"\ncab,1.0\n", edits(R"({"find": "ca", "replace": "k"})")),
            "ab,\"x\"\nkb,1.0\n");
}

// Cell edits and clears build only the rows they touch; the bytes are those of an edit that
// builds every row (a find and replace), formulas over other rows included.
TEST(Csv, EditsOfSomeRowsWriteWhatAWholeSheetEditWrites) {
  std::string file = "n,total\r\n";
  for (int r = 2; r <= 200; ++r)
    file += std::to_string(r) + ",=SUM(A$2:A" + std::to_string(r) + ")\r\n";
  file += "\"q,1\",\"two\nlines\"\r\n";
  const std::vector<std::string> lists = {
      R"([{"cell": "A100", "value": 7}])",
      R"([{"cell": "C5", "rows": [[1, null], [null, "=A1"], [], ["x"]]}])",
      R"([{"clear": "A150:B152"}, {"cell": "B203", "value": "past the end"}])",
      R"([{"cell": "A202", "value": "quoted, again"}])"};
  for (const auto& list : lists) {
    const auto some = Csv().edit(file, edits(list));
    ASSERT_TRUE(some) << list << ": " << some.error().message();
    std::string whole_list(list);
    whole_list.insert(whole_list.size() - 1, R"(, {"find": "total", "replace": "total"})");
    const auto whole = Csv().edit(file, edits(whole_list));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*some, *whole) << list;
    EXPECT_NE(*some, file) << list;
  }
}

TEST(Csv, WritesNumbersThatReadBackTheSame) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1e-20, "1e-20"},
      {1e50, "1e+50"},
      {6.02214076e23, "6.02214076e+23"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789012345680000.0, "123456789012345683968"},
      {1.0 / 3, "0.3333333333333333"},
      {42, "42"}};
  for (const auto& [number, text] : cases) {
    model::Sheet s;
    s.cells[{0, 0}].value = model::CellValue::number(number);
    EXPECT_EQ(write(s, ',', false), text + "\n");
    const auto back = *parse_upto(text, ',', false);
    ASSERT_TRUE(back.cells.at({0, 0}).value.is_number()) << text;
    EXPECT_EQ(back.cells.at({0, 0}).value.as_number(), number) << text;
    const auto edited = Csv().edit(
        "a\n", edits(fmt::format(R"({{"cell": "A1", "value": {}}})", model::exact_number(number))));
    EXPECT_EQ(*edited, text + "\n");
  }
}

TEST(Csv, FarCellsAreRefusedBeforeAnythingIsBuilt) {
  const std::string small = "a,b\n1,2\n";
  for (const char* far : {"ZZ100000", "XFD1048576", "A100003"}) {
    const auto refused =
        Csv().edit(small, edits(fmt::format(R"({{"cell": "{}", "value": 1}})", far)));
    ASSERT_FALSE(refused) << far;
    EXPECT_TRUE(refused.error().message().starts_with(fmt::format("the values from {} lie", far)))
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(
        "a CSV edit adds at most 100000 empty rows and fields"));
  }
  EXPECT_EQ(Csv().edit(small, edits(R"({"cell": "ZZ100000", "value": 1})")).error().message(),
            "the values from ZZ100000 lie 99998 rows below the end of the file and 701 columns "
            "to the right (the file would grow by about 196 KB of empty rows and fields); a CSV "
            "edit adds at most 100000 empty rows and fields");
  // Within the bound the file grows by the rows it needs and no more.
  const auto near = Csv().edit(small, edits(R"({"cell": "C50", "value": 1})"));
  ASSERT_TRUE(near);
  EXPECT_EQ(*near, small + std::string(47, '\n') + ",,1\n");
}

// A last row that ends in the delimiter without a line break is a row of the file, as the
// approval card counts it (`row_count`): the bound on far cells starts below it, whether the
// edit builds only the rows it names or (with a find and replace) every row.
TEST(Csv, FarCellsCountALastRowEndingInTheDelimiter) {
  for (const std::string text : {"a,b\n1,2", "a,b\n1,2,", "a,b\n1,2,\n", "a,b\n,"}) {
    EXPECT_EQ(row_count(text, ','), 2u) << text;
    for (const std::string before : {"", R"({"find": "a", "replace": "a"}, )"}) {
      const auto edit = [&](std::string_view cell) {
        return Csv().edit(text,
                          edits(fmt::format(R"([{}{{"cell": "{}", "value": 1}}])", before, cell)));
      };
      EXPECT_TRUE(edit("A100002")) << text << before << ": 100000 rows below the end";
      const auto refused = edit("A100003");
      ASSERT_FALSE(refused) << text << before;
      EXPECT_TRUE(
          refused.error().message().starts_with("the values from A100003 lie 100001 rows below"))
          << text << before << ": " << refused.error().message();
    }
  }
}

// A few hundred bytes of formulas whose ranges span millions of cells read at once.
TEST(Csv, ReadsWideRangesInLinearTime) {
  std::string file = "1,2\n";
  for (int i = 0; i < 20; ++i) file += ",,,,,,,,,,,=SUM(A1:J100000),\"=AVERAGE(aPT620:A51,0,6)\"\n";
  const auto read = Csv().read(file);
  ASSERT_TRUE(read) << read.error().message();
  const auto& sheet = std::get<model::Workbook>(*read).sheets.front();
  EXPECT_EQ(cell(sheet, 20, 11), "3");
  EXPECT_EQ(cell(sheet, 20, 12), "3");
}

}  // namespace
}  // namespace vok_files::format::csv
