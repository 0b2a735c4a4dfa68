// Reading and wording file edits (see file_edits.hpp). The rules, first match wins: "find";
// "add_sheet"; "delete_sheet"; "rename_sheet" with "to"; "clear"; "cell" or "at" with at
// least one row; "delete", "block" or "after" with a whole non-negative number; "format"
// with a layout name and a number; "layout" with some formatting value.
#include "file_edits.hpp"

#include <array>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"

namespace vok_turn::labels::file_edits {

namespace {

using vok_core::json::Value;

// One list serves two rules: a "format" edit must name one of these fields as its value, and a
// "layout" edit must hold one of them as a key with a number.
constexpr std::array<std::string_view, 8> kLayoutFields = {
    "line_spacing", "paragraph_before", "paragraph_after", "character_spacing",
    "margin_top",   "margin_right",     "margin_bottom",   "margin_left"};

// The pointer leads into `edit`, so it is good only while that value lives. A value of another
// type reads as absent, while an empty string still counts as present and so still selects its
// rule.
const Value* string_at(const Value& edit, const char* key) {
  const auto it = edit.find(key);
  return it != edit.end() && it->is_string() ? &*it : nullptr;
}

// Only JSON integers pass: 3 gives 3, while 3.0, "3" and -1 give none.
std::optional<std::uint64_t> whole_at(const Value& edit, const char* key) {
  const auto it = edit.find(key);
  if (it == edit.end() || !it->is_number_integer()) return std::nullopt;
  // The unsigned test comes first so that a number above the signed 64-bit range is not read as
  // signed and taken for a negative one.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The row grid of a cell edit or a new sheet ("rows", else "values", else "value").
std::vector<Value> grid(const Value& edit) {
  const auto rows_it = edit.find("rows");
  const Value* list = nullptr;
  // The mere presence of "rows" shuts out "values", even when "rows" is not an array; in that case
  // only "value" can still supply a row.
  if (rows_it != edit.end()) {
    if (rows_it->is_array()) list = &*rows_it;
  } else if (const auto values = edit.find("values"); values != edit.end() && values->is_array()) {
    list = &*values;
  }
  std::vector<Value> rows;
  if (list) {
    // A flat list becomes a column: [1, 2] gives the two rows [1] and [2], while [[1, 2]] stays
    // one row of two cells.
    for (const Value& e : *list) rows.push_back(e.is_array() ? e : Value::array({e}));
    return rows;
  }
  if (const auto value = edit.find("value"); value != edit.end())
    rows.push_back(Value::array({*value}));
  return rows;
}

// A text made one line (line feeds as blanks) and cut to `limit` characters, then "…".
std::string shortened(std::string_view text, std::size_t limit) {
  std::string line(text);
  for (char& c : line)
    if (c == '\n') c = ' ';
  // The limit counts characters, not bytes, and the ellipsis comes on top of it, so a cut text is
  // one character longer than `limit`.
  if (vok_model::count_chars(line) <= limit) return line;
  const std::string_view head = vok_core::text::first_chars(line, limit);
  return std::string(head) + "\u2026";
}

// A closing line feed does not open another line: "" gives 0, "a" and "a\n" give 1, and "a\n\nb"
// gives 3.
std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    ++lines;
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The 60 here matches the limit that read_one passes to shortened for block texts, so a text that
// passes is shown whole. Raising only this number would let the one-line wording cut text.
bool short_text(std::string_view text) {
  return line_count(text) <= 1 && vok_model::count_chars(text) <= 60;
}

// Used where a missing text has a meaning of its own: "find" without "replace" is worded as a
// change to "", and "block" without "text" as a deletion.
std::string text_or_empty(const Value& edit, const char* key) {
  const Value* v = string_at(edit, key);
  return v ? v->get<std::string>() : std::string();
}

// Tries the rules in order and returns at the first match, so an edit with keys of several rules
// is worded by the earliest one. None means the edit cannot be read, and read then gives up the
// whole list.
std::optional<EditLines> read_one(const Value& edit) {
  if (!edit.is_object()) return std::nullopt;
  const Value* sheet_v = string_at(edit, "sheet");
  // The sheet goes before a range as in "Q1!A1:B2". Only the "clear" and cell wordings use it.
  const std::string prefix = sheet_v ? sheet_v->get<std::string>() + "!" : std::string();
  if (const Value* find = string_at(edit, "find"))
    return EditLines{::fmt::format("\"{}\" to \"{}\"", shortened(find->get<std::string>(), 30),
                                   shortened(text_or_empty(edit, "replace"), 30)),
                     std::nullopt,
                     {}};
  if (const Value* name = string_at(edit, "add_sheet")) {
    // Rows are optional for a new sheet, unlike for a cell edit. With "Q1" and [[1, 2], [3, 4]]
    // the line is "add sheet Q1 (2 rows)"; the count is taken before the rows are moved into the
    // result.
    auto rows = grid(edit);
    std::string words = rows.empty() ? ::fmt::format("add sheet {}", name->get<std::string>())
                                     : ::fmt::format("add sheet {} ({} rows)",
                                                     name->get<std::string>(), rows.size());
    return EditLines{std::move(words), std::nullopt, std::move(rows)};
  }
  if (const Value* name = string_at(edit, "delete_sheet"))
    return EditLines{::fmt::format("delete sheet {}", name->get<std::string>()), std::nullopt, {}};
  const Value* from = string_at(edit, "rename_sheet");
  const Value* to = string_at(edit, "to");
  // A "rename_sheet" without a string "to" does not end the reading; the later rules still get
  // their turn.
  if (from && to)
    return EditLines{
        ::fmt::format("rename sheet {} to {}", from->get<std::string>(), to->get<std::string>()),
        std::nullopt,
        {}};
  if (const Value* range = string_at(edit, "clear"))
    return EditLines{
        ::fmt::format("clear {}{}", prefix, range->get<std::string>()), std::nullopt, {}};
  const Value* cell = string_at(edit, "cell");
  if (!cell) cell = string_at(edit, "at");
  if (cell) {
    auto rows = grid(edit);
    // Once a cell is named, an edit without rows is refused here and does not go on to the later
    // rules.
    if (rows.empty()) return std::nullopt;
    std::size_t values = 0;
    // Points into `rows`, so the words must be built before `rows` is moved into the result. It is
    // read only when exactly one cell was counted, which also means it is set.
    const Value* only = nullptr;
    for (const Value& row : rows)
      for (const Value& v : row) {
        ++values;
        only = &v;
      }
    // One cell shows its content, as in "Q1!B2 = 5"; strings go in bare and other values as JSON.
    // Any other count gives only the size and the start: [[1, 2], [3]] at A1 reads "3 cells from
    // A1".
    std::string words =
        values == 1 ? ::fmt::format("{}{} = {}", prefix, cell->get<std::string>(),
                                    shortened(only->is_string() ? only->get<std::string>()
                                                                : vok_core::json::dump(*only),
                                              40))
                    : ::fmt::format("{} cells from {}{}", values, prefix, cell->get<std::string>());
    return EditLines{std::move(words), std::nullopt, std::move(rows)};
  }
  if (const auto n = whole_at(edit, "delete"))
    return EditLines{::fmt::format("delete block {}", *n), std::nullopt, {}};
  if (const auto n = whole_at(edit, "block")) {
    const std::string text = text_or_empty(edit, "text");
    // Replacing a block with blank text is worded as a deletion, with the same words as the
    // "delete" rule and no text attached.
    if (vok_core::text::trim_white_space(text).empty())
      return EditLines{::fmt::format("delete block {}", *n), std::nullopt, {}};
    // The full text travels in `text` in both cases. A short one is also shown within the words,
    // while a longer one leaves the words ending in a colon as a lead-in.
    if (short_text(text))
      return EditLines{::fmt::format("block {}: {}", *n, shortened(text, 60)), text, {}};
    return EditLines{::fmt::format("replace block {} with:", *n), text, {}};
  }
  if (const auto n = whole_at(edit, "after")) {
    const std::string text = text_or_empty(edit, "text");
    if (short_text(text))
      return EditLines{::fmt::format("after block {}: {}", *n, shortened(text, 60)), text, {}};
    return EditLines{
        *n == 0 ? std::string("insert at the start:") : ::fmt::format("insert after block {}:", *n),
        text,
        {}};
  }
  // With a number as "value", an unknown format name ends the reading. Without a number, the edit
  // falls through to the "layout" rule.
  if (const Value* format = string_at(edit, "format")) {
    const auto value = edit.find("value");
    if (value != edit.end() && value->is_number()) {
      for (const auto field : kLayoutFields)
        if (format->get<std::string>() == field)
          return EditLines{"change document formatting", std::nullopt, {}};
      return std::nullopt;  // an unknown format name
    }
  }
  if (const auto layout = edit.find("layout"); layout != edit.end() && layout->is_object()) {
    // One field with a number is enough; unknown keys and fields of other types beside it do not
    // make the edit unreadable.
    for (const auto field : kLayoutFields) {
      const auto v = layout->find(std::string(field));
      if (v != layout->end() && v->is_number())
        return EditLines{"change document formatting", std::nullopt, {}};
    }
    if (const auto m = layout->find("section_margins"); m != layout->end() && m->is_array())
      return EditLines{"change document formatting", std::nullopt, {}};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// All or nothing: a single unreadable edit drops the whole list, so a caller never gets a partial
// account of what would change. An empty array is a readable list and gives an empty vector, which
// differs from none.
std::optional<std::vector<EditLines>> read(const Value& edits) {
  std::vector<EditLines> out;
  // A bare object is taken as a list of one edit.
  if (edits.is_object()) {
    auto one = read_one(edits);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
    return out;
  }
  if (!edits.is_array()) return std::nullopt;
  for (const Value& e : edits) {
    auto one = read_one(e);
    if (!one) return std::nullopt;
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace vok_turn::labels::file_edits
