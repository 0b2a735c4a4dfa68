// Reading edits from JSON and describing them in one line.
#include "vok_files/model/edit.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_files::model {

namespace {

// Turns loosely shaped JSON into one typed edit, and an edit back into a short line for people to
// read. Parsing tries the known keys in a fixed order and the first shape that fits decides the
// kind, so the order matters when an object carries keys of several kinds. The lookup helpers
// answer null or nothing for a missing key or a wrong type, which lets a shape not match instead
// of failing at once. Describing visits the kind that parsing stored and cuts long text down.
constexpr std::array<std::string_view, 8> kLayoutFields = {
    "line_spacing", "paragraph_before", "paragraph_after", "character_spacing",
    "margin_top",   "margin_right",     "margin_bottom",   "margin_left"};

// The pointer answered here, and by the helpers built on it, points into `v`, so it is good only
// while that value lives unchanged.
const Value* member(const Value& v, std::string_view key) {
  // A list element may be a bare number or string; testing for an object first lets callers look
  // up keys in it without a check of their own.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const Value* number_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_number() ? m : nullptr;
}

// A non-negative whole number written without a fraction or exponent (JSON's unsigned form).
std::optional<std::uint64_t> block_number_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // An integer can also be held in signed form. It is taken when not negative, so the cast cannot
  // wrap: 3 passes, -1 and 3.0 give nothing.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

// The row grid: "rows", else "values", each element a row (a list) or a row of one value;
// "rows" present but not a list skips "values"; without a list "value" gives one cell.
Grid grid_of(const Value& v) {
  const Value* list = member(v, "rows");
  if (!list) list = member(v, "values");
  if (list && list->is_array()) {
    Grid grid;
    grid.reserve(list->size());
    // Rows may differ in length: [[1, 2], 3] becomes a row of two cells and a row of one.
    for (const auto& element : *list) {
      if (element.is_array())
        grid.emplace_back(element.begin(), element.end());
      else
        grid.push_back({element});
    }
    return grid;
  }
  if (const Value* one = member(v, "value")) return Grid{{*one}};
  // An empty grid means that no cells were given. Edit::parse refuses it for a cell edit but
  // accepts it for `add_sheet`.
  return {};
}

void set_layout_field(Edit::Layout& layout, std::size_t index, double value) {
  // The order here must match kLayoutFields, because callers find a name's index there and pass it
  // on. Index 4 is "margin_top" and so sets margin_top. The index is not checked, so it must stay
  // below 8.
  std::optional<double>* fields[8] = {&layout.line_spacing,    &layout.paragraph_before,
                                      &layout.paragraph_after, &layout.character_spacing,
                                      &layout.margin_top,      &layout.margin_right,
                                      &layout.margin_bottom,   &layout.margin_left};
  *fields[index] = value;
}

std::string not_an_edit(const Value& v) {
  return "an edit is one of: {cell, value} or {cell, rows} (spreadsheets), {clear}, "
         "{add_sheet, rows}, {block, text}, {after, text}, {delete}, {format, value} "
         "(documents), {find, replace} (any file); got " +
         vok_core::json::dump(v);
}

// Newlines as spaces, and at most `limit` characters followed by "…" when longer.
std::string shorten(std::string_view text, std::size_t limit) {
  std::string flat(text);
  for (auto& c : flat)
    if (c == '\n') c = ' ';
  // `head` is a view into `flat`, so it is copied before the function returns. Equal byte sizes
  // mean that nothing was cut, and then no "…" is added.
  const std::string_view head = vok_core::text::first_chars(flat, limit);
  if (head.size() == flat.size()) return flat;
  return std::string(head) + "…";
}

// A final newline does not start another line: "a\n" counts 1, "a\n\nb" counts 3 and an empty text
// 0.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ++lines;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // next_scalar moves `i` past one whole character, so the count is of characters and not of UTF-8
  // bytes: "é" counts 1.
  for (std::size_t i = 0; i < text.size(); ++n) (void)vok_core::text::next_scalar(text, i);
  return n;
}

bool short_text(std::string_view text) {
  // The 60 is the same limit that describe passes to shorten for these texts; change them
  // together.
  return line_count(text) <= 1 && char_count(text) <= 60;
}

std::string prefix(const std::optional<std::string>& sheet) {
  return sheet ? *sheet + "!" : "";
}

}  // namespace

Result<Edit> Edit::parse(const Value& value) {
  const std::string* sheet_text = text_at(value, "sheet");
  const std::optional<std::string> sheet =
      sheet_text ? std::optional<std::string>(*sheet_text) : std::nullopt;

  // A missing or non-string `replace` becomes an empty text, so {find} alone stands for removing
  // what is found.
  if (const auto* find = text_at(value, "find")) {
    const auto* replace = text_at(value, "replace");
    return Edit{Find{*find, replace ? *replace : ""}};
  }
  if (const auto* name = text_at(value, "add_sheet")) return Edit{AddSheet{*name, grid_of(value)}};
  if (const auto* name = text_at(value, "delete_sheet")) return Edit{DeleteSheet{*name}};
  const auto* rename = text_at(value, "rename_sheet");
  const auto* to = text_at(value, "to");
  // Both names are needed. With `to` missing the object is not refused here but falls through to
  // the shapes below.
  if (rename && to) return Edit{RenameSheet{*rename, *to}};
  if (const auto* range = text_at(value, "clear")) return Edit{Clear{*range, sheet}};
  const auto* cell = text_at(value, "cell");
  if (!cell) cell = text_at(value, "at");
  if (cell) {
    Grid rows = grid_of(value);
    // Once a cell is named, the edit is taken as a cell edit, so missing values give this specific
    // error instead of the general list of shapes.
    if (rows.empty())
      return std::unexpected(
          Error::input(fmt::format("the edit at {} needs `value` or `rows`", *cell)));
    return Edit{Cell{*cell, std::move(rows), sheet}};
  }
  const auto* text = text_at(value, "text");
  // `text` is optional for `block` and `after`; without it the body is empty, which describe
  // reports as a deletion for a block.
  const std::string body = text ? *text : "";
  if (auto n = block_number_at(value, "delete")) return Edit{Delete{*n}};
  if (auto n = block_number_at(value, "block")) return Edit{Block{*n, body}};
  if (auto n = block_number_at(value, "after")) return Edit{After{*n, body}};
  const auto* format = text_at(value, "format");
  const Value* number = number_at(value, "value");
  // A numeric `value` is required, so {format, value: "2"} does not enter here and ends in an
  // error further down. An unknown name with a number is refused at once.
  if (format && number) {
    for (std::size_t i = 0; i < kLayoutFields.size(); ++i) {
      if (*format != kLayoutFields[i]) continue;
      Layout layout;
      set_layout_field(layout, i, number->get<double>());
      return Edit{layout};
    }
    return std::unexpected(Error::input(fmt::format("unknown document format `{}`", *format)));
  }
  // The second way to give formatting: several fields in one object, where {format, value} sets
  // just one. Fields that are absent or not numbers stay unset, so they can be told apart from a
  // value of 0.
  if (const Value* layout_value = member(value, "layout");
      layout_value && layout_value->is_object()) {
    Layout layout;
    bool any = false;
    for (std::size_t i = 0; i < kLayoutFields.size(); ++i) {
      if (const Value* n = number_at(*layout_value, kLayoutFields[i])) {
        set_layout_field(layout, i, n->get<double>());
        any = true;
      }
    }
    if (const Value* list = member(*layout_value, "section_margins"); list && list->is_array()) {
      std::vector<SectionMargins> sections;
      for (const auto& element : *list) {
        const Value *top = number_at(element, "top"), *right = number_at(element, "right"),
                    *bottom = number_at(element, "bottom"), *left = number_at(element, "left");
        if (top && right && bottom && left)
          sections.push_back(SectionMargins{top->get<double>(), right->get<double>(),
                                            bottom->get<double>(), left->get<double>()});
      }
      layout.section_margins = std::move(sections);
      any = true;
    }
    if (!any) return std::unexpected(Error::input("`layout` has no formatting values"));
    return Edit{std::move(layout)};
  }
  return std::unexpected(Error::input(not_an_edit(value)));
}

Result<std::vector<Edit>> Edit::parse_all(const Value& value) {
  std::vector<Edit> edits;
  // A single edit may be given without its list and is treated as a list of one. An empty list is
  // accepted and gives no edits.
  if (value.is_object()) {
    edits.push_back(VOK_TRY(parse(value)));
    return edits;
  }
  if (!value.is_array()) return std::unexpected(Error::input("`edits` is a list of edits"));
  edits.reserve(value.size());
  for (const auto& element : value) edits.push_back(VOK_TRY(parse(element)));
  return edits;
}

// std::visit needs an overload for each alternative of `kind`, so a new kind of edit does not
// compile until it is described here.
std::string Edit::describe() const {
  struct Visit {
    std::string operator()(const Cell& e) const {
      std::size_t count = 0;
      // Remembers the last value seen, which is the only one when the count ends at 1. It points
      // into the edit's own rows, so nothing is copied while counting.
      const Value* only = nullptr;
      for (const auto& row : e.rows)
        for (const auto& v : row) {
          ++count;
          only = &v;
        }
      if (count == 1) {
        // A string is taken as it is because dumping it as JSON would put quotes around it; other
        // values are shown in their JSON form.
        const std::string shown =
            only->is_string() ? only->get<std::string>() : vok_core::json::dump(*only);
        return fmt::format("{}{} = {}", prefix(e.sheet), e.cell, shorten(shown, 40));
      }
      return fmt::format("{} cells from {}{}", count, prefix(e.sheet), e.cell);
    }
    std::string operator()(const Clear& e) const {
      return fmt::format("clear {}{}", prefix(e.sheet), e.range);
    }
    std::string operator()(const AddSheet& e) const {
      if (e.rows.empty()) return "add sheet " + e.name;
      return fmt::format("add sheet {} ({} rows)", e.name, e.rows.size());
    }
    std::string operator()(const DeleteSheet& e) const { return "delete sheet " + e.name; }
    std::string operator()(const RenameSheet& e) const {
      return fmt::format("rename sheet {} to {}", e.from, e.to);
    }
    std::string operator()(const Block& e) const {
      // White space alone counts as no text, so this test must come before the short one, which an
      // empty text would pass too.
      if (vok_core::text::trim_white_space(e.text).empty())
        return fmt::format("delete block {}", e.number);
      if (short_text(e.text)) return fmt::format("block {}: {}", e.number, shorten(e.text, 60));
      return fmt::format("replace block {} with:", e.number);
    }
    std::string operator()(const After& e) const {
      if (short_text(e.text))
        return fmt::format("after block {}: {}", e.number, shorten(e.text, 60));
      // Block numbers in `after` may be 0, meaning before the first block, so a longer text gets
      // its own wording here.
      if (e.number == 0) return "insert at the start:";
      return fmt::format("insert after block {}:", e.number);
    }
    std::string operator()(const Delete& e) const {
      return fmt::format("delete block {}", e.number);
    }
    std::string operator()(const Layout&) const { return "change document formatting"; }
    std::string operator()(const Find& e) const {
      return fmt::format("\"{}\" to \"{}\"", shorten(e.find, 30), shorten(e.replace, 30));
    }
  };
  return std::visit(Visit{}, kind);
}

}  // namespace vok_files::model
