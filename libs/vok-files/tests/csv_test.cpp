// The CSV format: the delimiter guess, the field scanner, the cell limit of a display read,
// writing, and edits that keep the text of cells they do not change.
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_files/format/csv.hpp"

namespace vok_files::format::csv {
namespace {

using namespace std::string_literals;

std::vector<model::Edit> edits(std::string_view json) {
  return *model::Edit::parse_all(vok_core::json::Value::parse(json));
}

std::string cell(const model::Sheet& s, std::uint32_t row, std::uint32_t col) {
  const auto it = s.cells.find({row, col});
  return it == s.cells.end() ? "<none>" : it->second.display();
}

TEST(Csv, GuessesTheDelimiter) {
  EXPECT_EQ(delimiter("a;b;c\nd;e;f\n"), ';');
  EXPECT_EQ(delimiter("a,b;c;d\na;b;c,,\n"), ';');
  EXPECT_EQ(delimiter("a,b\tc,d\te\nf,g\th,i\tj\n"), ',');
  EXPECT_EQ(delimiter("a|b\nc\n"), ',');
  EXPECT_EQ(delimiter("a,\"x,y\",b\nc,d,e\n"), ',');
  EXPECT_EQ(delimiter("a\tb\n\nc\td\n"), '\t');
  EXPECT_EQ(delimiter(""), ',');
}

TEST(Csv, ScansFields) {
  const auto s =
      parse_upto("\"\",\"\"\"a\"\"\",\"007\",007,1.50\n\"two\nlines\",=1+2,=\n", ',', true);
  EXPECT_EQ(cell(s, 0, 0), "<none>");
  EXPECT_EQ(cell(s, 0, 1), "\"a\"");
  EXPECT_TRUE(s.cells.at({0, 2}).value.is_text());
  EXPECT_EQ(cell(s, 0, 3), "007");  // not a number either: leading zeros
  EXPECT_EQ(cell(s, 0, 4), "1.5");
  EXPECT_EQ(cell(s, 1, 0), "two\nlines");
  EXPECT_EQ(*s.cells.at({1, 1}).formula, "1+2");
  EXPECT_EQ(cell(s, 1, 1), "3");
  EXPECT_FALSE(s.cells.at({1, 2}).formula);
  const auto gap = parse_upto("a,b\n\nc", ',', true);
  EXPECT_EQ(cell(gap, 2, 0), "c");
  EXPECT_EQ(write(gap, ',', false), "a,b\n,\nc,\n");
}

TEST(Csv, StopsAtTheCellLimit) {
  std::string hundred, two_hundred;
  for (int i = 0; i < 100000; ++i) hundred += std::to_string(i) + "\n";
  two_hundred = hundred + hundred;
  const auto all = parse_upto(hundred, ',', true);
  EXPECT_EQ(all.cells.size(), 100000u);
  EXPECT_EQ(all.unread_rows, 0u);
  const auto half = parse_upto(two_hundred, ',', true);
  EXPECT_EQ(half.cells.size(), 100000u);
  EXPECT_EQ(half.unread_rows, 100000u);
  EXPECT_EQ(parse_upto(two_hundred, ',', false).cells.size(), 200000u);
  // The row that passes the limit is loaded whole; a line break inside quotes is content.
  std::string rows;
  for (int i = 0; i < 99999; ++i) rows += "1\n";
  rows += "1,2,3\n4\n\"a\nb\"\n";
  const auto wide = parse_upto(rows, ',', true);
  EXPECT_EQ(wide.cells.size(), 100002u);
  EXPECT_EQ(wide.unread_rows, 2u);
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

}  // namespace
}  // namespace vok_files::format::csv
