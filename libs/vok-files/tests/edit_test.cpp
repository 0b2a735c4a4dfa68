// The edit language: which rule a JSON object reads as, its refusals, and the one-line
// descriptions an approval shows.
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_files/model/edit.hpp"

namespace vok_files::model {
namespace {

using Value = vok_core::json::Value;

Value json(std::string_view text) {
  return Value::parse(text);
}

// The description of the edit a JSON text reads as, or its refusal.
std::string read(std::string_view text) {
  // Puts descriptions and refusals in one form, so that a single table can hold both; the `error:
  // ` prefix tells them apart.
  auto e = Edit::parse(json(text));
  if (!e) return "error: " + e.error().message();
  return e->describe();
}

// An object may match several rules, and the order in which they are tried decides. `find` beats
// `cell` in the first case, with a missing `replace` taken as empty text, and `delete` ignores a
// `text` beside it. An unusable `rows` is refused even when a good `values` stands next to it.
TEST(EditLanguage, ReadsAndDescribes) {
  // A bare value among rows counts as a row of one cell, so `[[1, 2], 3]` is 3 cells; a grid with
  // just one cell is described as that cell. Line breaks in a cell's text show as spaces, and text
  // is cut with an ellipsis: after 40 characters for a cell's value, after 30 for a searched text.
  // A block text with one trailing line break still counts as a single line, while a break between
  // words gives the `with:` form. Blank or missing text deletes the block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cell": "B2", "value": 5, "find": "x"})", R"("x" to "")"},
      {R"({"find": "a", "replace": "b", "sheet": "S"})", R"("a" to "b")"},
      {R"({"cell": "B2", "value": 5})", "B2 = 5"},
      {R"j({"cell": "B2", "value": "=SUM(A1:A3)", "sheet": "Data"})j", "Data!B2 = =SUM(A1:A3)"},
      {R"({"cell": "A1", "value": null})", "A1 = null"},
      {R"({"cell": "A1", "value": true})", "A1 = true"},
      {R"({"cell": "A1", "value": 1.5})", "A1 = 1.5"},
      {R"({"at": "C3", "rows": [[1, 2], 3]})", "3 cells from C3"},
      {R"({"cell": "C3", "values": [1, 2]})", "2 cells from C3"},
      {R"({"cell": "A1", "rows": [[], ["x"]]})", "A1 = x"},
      {R"({"cell": "A1", "value": "line one\nline two"})", "A1 = line one line two"},
      {R"({"cell": "A1", "value": "0123456789012345678901234567890123456789X"})",
       "A1 = 0123456789012345678901234567890123456789…"},
      {R"({"clear": "A1:C3", "sheet": "S"})", "clear S!A1:C3"},
      {R"({"add_sheet": "Data", "rows": [[1], [2]]})", "add sheet Data (2 rows)"},
      {R"({"add_sheet": "Data"})", "add sheet Data"},
      {R"({"delete_sheet": "Data"})", "delete sheet Data"},
      {R"({"rename_sheet": "Old", "to": "New"})", "rename sheet Old to New"},
      {R"({"block": 3, "text": "   "})", "delete block 3"},
      {R"({"block": 3})", "delete block 3"},
      {R"({"block": 3, "text": "short"})", "block 3: short"},
      {R"({"block": 3, "text": "one\n"})", "block 3: one "},
      {R"({"block": 3, "text": "one\ntwo"})", "replace block 3 with:"},
      {R"({"after": 0, "text": "one\ntwo"})", "insert at the start:"},
      {R"({"after": 2, "text": "one\ntwo"})", "insert after block 2:"},
      {R"({"after": 2, "text": "x"})", "after block 2: x"},
      {R"({"delete": 4, "text": "ignored"})", "delete block 4"},
      {R"({"format": "line_spacing", "value": 2})", "change document formatting"},
      {R"({"layout": {"section_margins": []}})", "change document formatting"},
      {R"({"layout": {"margin_top": 1, "line_spacing": "2"}})", "change document formatting"},
      {R"({"find": "0123456789012345678901234567890", "replace": "y"})",
       R"("012345678901234567890123456789…" to "y")"},
      // Refusals.
      {R"({"cell": "A1", "rows": "x", "values": [[1]]})",
       "error: the edit at A1 needs `value` or `rows`"},
      {R"({"cell": "A1", "rows": []})", "error: the edit at A1 needs `value` or `rows`"},
      {R"({"format": "margin", "value": 1})", "error: unknown document format `margin`"},
      {R"({"layout": {"line_spacing": "2"}})", "error: `layout` has no formatting values"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

TEST(EditLanguage, FallsThroughToTheList) {
  const std::string list =
      "error: an edit is one of: {cell, value} or {cell, rows} (spreadsheets), {clear}, "
      "{add_sheet, rows}, {block, text}, {after, text}, {delete}, {format, value} "
      "(documents), {find, replace} (any file); got ";
  // Near misses: each lacks a field or has one of the wrong type, such as 2.0 or -1 where a block
  // number belongs, or a margin given as a string. They match no rule and get the full list, with
  // the object as the codec writes it.
  for (const char* text : {R"({"rename_sheet":"Old"})", R"({"to":"New"})", R"({"block":2.0})",
                           R"({"delete":-1})", R"({"format":"margin_top","value":"1"})", "{}"})
    EXPECT_EQ(read(text), list + vok_core::json::dump(json(text))) << text;
}

TEST(EditLanguage, ReadsLists) {
  EXPECT_EQ(Edit::parse_all(json(R"("x")")).error().message(), "`edits` is a list of edits");
  EXPECT_EQ(Edit::parse_all(json("7")).error().message(), "`edits` is a list of edits");
  EXPECT_TRUE(Edit::parse_all(json("[]"))->empty());
  // A single object is accepted in place of a list and read as a list of one; an empty list is
  // valid and gives no edits.
  EXPECT_EQ(Edit::parse_all(json(R"({"delete": 1})"))->size(), 1u);
  // One bad edit refuses the whole list, with that edit's own message, even though the edit before
  // it is good.
  const auto bad = Edit::parse_all(json(R"([{"delete": 1}, {"cell": "A1"}])"));
  EXPECT_EQ(bad.error().message(), "the edit at A1 needs `value` or `rows`");
  const auto grid = Edit::parse(json(R"({"at": "C3", "rows": [[1, 2], 3]})"));
  ASSERT_TRUE(grid);
  // The reference points into `grid`, which has to outlive it. The bare 3 has become a row of its
  // own, so there are two rows of 2 and 1 cells.
  const auto& rows = grid->get<Edit::Cell>()->rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[1][0], 3);
  const auto layout = Edit::parse(json(
      R"({"layout": {"section_margins": [{"top":1,"right":1,"bottom":1,"left":1}, {"top":1}, 3]}})"));
  ASSERT_TRUE(layout);
  // Only the entry with all four sides is kept. The one with just `top` and the bare number are
  // dropped without refusing the edit.
  EXPECT_EQ(layout->get<Edit::Layout>()->section_margins->size(), 1u);
}

}  // namespace
}  // namespace vok_files::model
