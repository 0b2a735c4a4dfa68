// Worksheet XML on write: one cell's c element, a read worksheet rewritten around its
// unchanged cells, and a new worksheet written from scratch.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "format/xlsx/namespaces.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/format/xlsx/book.hpp"
#include "vok_files/format/xlsx/cells.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/package/package.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::xlsx {

namespace {

// Tells which numbers are date serials, the ones that the 1904 date system counts from another
// day.
bool is_date(model::Fmt fmt) {
  return fmt.kind == model::Fmt::Kind::Date || fmt.kind == model::Fmt::Kind::DateTime;
}

}  // namespace

// Gives the text of a finite number for a v element, without an exponent; cell_xml turns
// infinities and NaN into an error before it gets here.
std::string number_text(double x) {
  if (x == 0) return "0";
  // Below 1e15 a whole double is exact and fits an int64, so 1200.0 becomes "1200".
  if (std::fabs(x) < 1e15 && std::trunc(x) == x)
    return fmt::format("{}", static_cast<std::int64_t>(x));
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // so 0.1 stays "0.1". In fixed form the largest doubles take about 309 digits and the smallest
  // some 340 characters, which 512 holds.
  char buffer[512];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buffer, end);
}

// Row and column count from 0, so (0, 0) is written as A1. A formula goes before the value in each
// form, and the value beside it is its last computed result.
std::string cell_xml(std::string_view prefix, std::uint32_t row, std::uint32_t col,
                     std::optional<std::uint32_t> style, const model::Cell& cell, bool date1904) {
  const std::string ref = model::cell_name(row, col);
  const std::string s = style ? fmt::format(" s=\"{}\"", *style) : std::string();
  std::string f;
  if (cell.formula) f = fmt::format("<{0}f>{1}</{0}f>", prefix, xml::escape(*cell.formula));
  const auto& v = cell.value;
  switch (v.type()) {
    case model::CellValue::Type::Empty:
      // A formula without a result still keeps its f element; an empty cell without one leaves
      // just the reference and style.
      return fmt::format("<{0}c r=\"{1}\"{2}>{3}</{0}c>", prefix, ref, s, f);
    case model::CellValue::Type::Number: {
      double x = v.as_number();
      // XML numbers have no form for infinity or NaN, so the cell is stored as a #NUM! error and
      // keeps its formula.
      if (!std::isfinite(x))
        return fmt::format("<{0}c r=\"{1}\"{2} t=\"e\">{3}<{0}v>#NUM!</{0}v></{0}c>", prefix, ref,
                           s, f);
      // The model holds 1900 serials, since reading a 1904 book adds 1462 to dates. Taking it off
      // again lets a date survive the round trip: 45000 in the model is written as 43538.
      if (date1904 && is_date(cell.fmt)) x -= 1462;
      return fmt::format("<{0}c r=\"{1}\"{2}>{3}<{0}v>{4}</{0}v></{0}c>", prefix, ref, s, f,
                         number_text(x));
    }
    case model::CellValue::Type::Text:
      // Plain text is stored in the cell itself, so the shared strings part needs no new entry;
      // xml:space keeps leading and trailing blanks. The text result of a formula goes into v with
      // type str instead.
      if (!cell.formula)
        return fmt::format(
            "<{0}c r=\"{1}\"{2} t=\"inlineStr\"><{0}is><{0}t xml:space=\"preserve\">{3}</{0}t>"
            "</{0}is></{0}c>",
            prefix, ref, s, xml::escape(v.as_text()));
      return fmt::format("<{0}c r=\"{1}\"{2} t=\"str\">{3}<{0}v>{4}</{0}v></{0}c>", prefix, ref, s,
                         f, xml::escape(v.as_text()));
    case model::CellValue::Type::Bool:
      return fmt::format("<{0}c r=\"{1}\"{2} t=\"b\">{3}<{0}v>{4}</{0}v></{0}c>", prefix, ref, s, f,
                         v.as_bool() ? 1 : 0);
    case model::CellValue::Type::Error:
      return fmt::format("<{0}c r=\"{1}\"{2} t=\"e\">{3}<{0}v>{4}</{0}v></{0}c>", prefix, ref, s, f,
                         xml::escape(v.as_text()));
  }
  return {};
}

// The same rewrite as one string: the kept pieces are offsets into xml, so they must be joined
// with that very text.
std::string SheetPart::rewrite(const model::Cells& before, const model::Sheet& after,
                               Styles& styles, bool date1904) const {
  return rewrite_pieces(before, after, styles, date1904).joined(xml);
}

namespace {

// The keys whose cells differ, found by walking both ordered maps together.
std::set<model::CellKey> changed_keys(const model::Cells& before, const model::Cells& after) {
  // Both maps must share one key order. With A1 and B1 before, and an altered B1 and a new C1
  // after, the walk reports A1 as removed, B1 as different and C1 as added.
  std::set<model::CellKey> changed;
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() || b != after.end()) {
    if (b == after.end() || (a != before.end() && a->first < b->first)) {
      changed.insert(a->first);
      ++a;
    } else if (a == before.end() || b->first < a->first) {
      changed.insert(b->first);
      ++b;
    } else {
      if (!(a->second == b->second)) changed.insert(a->first);
      ++a;
      ++b;
    }
  }
  return changed;
}

// One rewrite of a worksheet part: the part as read, the sheet it becomes, the cells that
// changed and the shared formula groups they belong to, and the pieces written so far.
struct Rewriting {
  const SheetPart& part;
  const model::Sheet& after;
  Styles& styles;
  bool date1904;
  // Holds removed cells as well as new and altered ones.
  std::set<model::CellKey> changed;
  // Filled from the changed cells before any row is written, because a change in a late cell also
  // decides how earlier cells of its group are written.
  std::set<std::string> groups;
  package::Spliced out;

  // Text written anew that is the very text at `at` is kept from there instead, so the runs
  // of the part an edit did not touch stay one piece.
  void put(std::string_view made, std::size_t at) {
    // The start is capped at the text's length because substr throws beyond it; a length running
    // past the end is merely cut, and the comparison then fails.
    const std::string_view text = part.xml;
    if (text.substr(std::min(at, text.size()), made.size()) == made)
      out.keep(at, made.size());
    else
      out.add(made);
  }
};

// The head up to sheetData, its dimension following the sheet (with the rows a rows-only read
// kept).
void put_head(Rewriting& w) {
  // A copy, since the dimension tag may be replaced by one of another length.
  std::string head(std::string_view(w.part.xml).substr(0, w.part.data_start));
  auto [used_rows, used_cols] = w.after.size();
  used_rows = std::max(used_rows, w.part.kept_size.first);
  used_cols = std::max(used_cols, w.part.kept_size.second);
  // Three rows and two columns give A1:B3. An empty sheet gets A1, which also keeps the column
  // subtraction from going below zero.
  const std::string range =
      used_rows == 0 && used_cols == 0
          ? std::string("A1")
          : "A1:" + model::col_name(used_cols - 1) + std::to_string(used_rows);
  xml::Lexer lexer(head);
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const auto n = xml::local(tok->name);
    if (n == "sheetData") break;
    if (n != "dimension") continue;
    const std::string tag =
        set_attr(std::string_view(head).substr(tok->start, tok->end - tok->start), "ref", range);
    // The lexer's offsets belong to the head before this replacement, so the walk must stop right
    // after it. A head without a dimension element stays as it was.
    head.replace(tok->start, tok->end - tok->start, tag);
    break;
  }
  w.put(head, 0);
}

// One cell of a modeled row, from its c element as read (`old`) and its cell now (`now`),
// either of them absent: kept as written unless it (or its shared formula group) changed.
void put_cell(Rewriting& w, std::uint32_t r, std::uint32_t c, const RawCell* old,
              const model::Cell* now) {
  const std::string& prefix = w.part.prefix;
  // Without an old element `now` is present, because the caller takes each column from at least
  // one of the two maps.
  if (!old) {
    w.out.add(cell_xml(prefix, r, c, w.styles.style_for(std::nullopt, now->fmt), *now, w.date1904));
    return;
  }
  // A follower's element holds only the group's index, not a formula of its own. If its master
  // were rewritten alone, as a plain formula, the followers would refer to nothing, so the whole
  // group is written out with full formulas.
  const bool rewritten = w.changed.contains(model::CellKey{r, c}) ||
                         (old->shared_index && w.groups.contains(*old->shared_index));
  if (!rewritten) {
    w.out.keep(old->span.start, old->span.end - old->span.start);
  } else if (now) {
    // The old style index goes in as the base for the cell's current format.
    w.out.add(cell_xml(prefix, r, c, w.styles.style_for(old->style, now->fmt), *now, w.date1904));
  } else if (old->style) {
    // The cell was emptied but had a style, so a bare element keeps its look.
    w.out.add(fmt::format("<{}c r=\"{}\" s=\"{}\"/>", prefix, model::cell_name(r, c), *old->style));
  } else if (!old->modeled) {
    // A modeled cell that is gone and had no style matches no branch and writes nothing, which is
    // how it is deleted.
    w.out.keep(old->span.start, old->span.end - old->span.start);
  }
}

// A row the model holds: its tag with the other attributes it had, then its cells in column
// order, those read and those of the sheet now merged.
void put_modeled_row(Rewriting& w, std::uint32_t r) {
  const SheetPart& part = w.part;
  const std::string& prefix = part.prefix;
  std::string attributes;
  if (const auto it = part.rows.find(r); it != part.rows.end()) {
    const auto trimmed = vok_core::text::trim_ascii_end(it->second);
    if (!trimmed.empty()) attributes = fmt::format(" {}", trimmed);
  }
  // Keys sort by row and then column, so the cells of a row form one run in each map, starting
  // here.
  auto raw_it = part.raw.lower_bound({r, 0});
  auto cell_it = w.after.cells.lower_bound({r, 0});
  const auto raw_in = [&] { return raw_it != part.raw.end() && raw_it->first.row == r; };
  const auto cell_in = [&] { return cell_it != w.after.cells.end() && cell_it->first.row == r; };
  if (!raw_in() && !cell_in()) {
    // The index is widened before adding 1, so the largest 32-bit row does not wrap to 0.
    w.out.add(fmt::format("<{}row r=\"{}\"{}/>", prefix, std::uint64_t{r} + 1, attributes));
    return;
  }
  w.out.add(fmt::format("<{}row r=\"{}\"{}>", prefix, std::uint64_t{r} + 1, attributes));
  while (raw_in() || cell_in()) {
    // The smaller next column wins. With A and C read and B and C in the sheet now, the order is
    // A, B, C, and C is handed over once with both sides.
    const std::uint32_t c = raw_in() && cell_in()
                                ? std::min(raw_it->first.col, cell_it->first.col)
                                : (raw_in() ? raw_it->first.col : cell_it->first.col);
    const RawCell* old = raw_in() && raw_it->first.col == c ? &raw_it->second : nullptr;
    const model::Cell* now = cell_in() && cell_it->first.col == c ? &cell_it->second : nullptr;
    if (old) ++raw_it;
    if (now) ++cell_it;
    put_cell(w, r, c, old, now);
  }
  w.out.add(fmt::format("</{}row>", prefix));
}

// A row a rows-only read kept: written as a modeled row whose cells did not change is, its
// tag anew and its c elements as written.
void put_kept_row(Rewriting& w, const KeptRow& k) {
  const std::string_view text = w.part.xml;
  const std::string& prefix = w.part.prefix;
  std::string attributes;
  {
    // The tag is parsed again because a kept row has no entry in `rows`; row_attributes drops r
    // and spans here just as it did for modeled rows.
    xml::Lexer lexer(k.tag.of(text));
    if (const auto tok = lexer.next()) {
      const std::string others = row_attributes(tok->attr_text);
      const auto trimmed = vok_core::text::trim_ascii_end(others);
      if (!trimmed.empty()) attributes = fmt::format(" {}", trimmed);
    }
  }
  if (k.cells.empty()) {
    w.put(fmt::format("<{}row r=\"{}\"{}/>", prefix, std::uint64_t{k.index} + 1, attributes),
          k.tag.start);
    return;
  }
  w.put(fmt::format("<{}row r=\"{}\"{}>", prefix, std::uint64_t{k.index} + 1, attributes),
        k.tag.start);
  const std::string_view inside = text.substr(0, k.cells.end);
  xml::Lexer lexer(inside, k.cells.start);
  while (auto tok = lexer.next()) {
    // Only c elements are carried over; anything else between them, such as white space, is left
    // out.
    if (!tok->is_open() || xml::local(tok->name) != "c") continue;
    const std::size_t end = xml::end_of(inside, *tok);
    w.out.keep(tok->start, end - tok->start);
    lexer.skip_to(end);
  }
  // When the closing tag directly follows the last cell, this finds the same text there and
  // extends the kept run.
  w.put(fmt::format("</{}row>", prefix), k.cells.end);
}

}  // namespace

package::Spliced SheetPart::rewrite_pieces(const model::Cells& before, const model::Sheet& after,
                                           Styles& styles, bool date1904) const {
  Rewriting w{.part = *this,
              .after = after,
              .styles = styles,
              .date1904 = date1904,
              .changed = changed_keys(before, after.cells),
              .groups = {},
              .out = {}};
  for (const auto& key : w.changed)
    if (const auto it = raw.find(key); it != raw.end() && it->second.shared_index)
      w.groups.insert(*it->second.shared_index);

  // Rows read without cells are included for their attributes, such as a height, and rows that
  // exist only in the new sheet join them, each once and in ascending order.
  std::set<std::uint32_t> row_set;
  for (const auto& [r, _] : rows) row_set.insert(r);
  for (const auto& [key, _] : after.cells) row_set.insert(key.row);

  put_head(w);
  w.put(fmt::format("<{}sheetData>", prefix), data_start);
  // The modeled rows in order, each after the kept rows before it.
  auto kept_it = kept.begin();
  for (const std::uint32_t r : row_set) {
    for (; kept_it != kept.end() && kept_it->index < r; ++kept_it) put_kept_row(w, *kept_it);
    put_modeled_row(w, r);
  }
  for (; kept_it != kept.end(); ++kept_it) put_kept_row(w, *kept_it);
  const std::string close = fmt::format("</{}sheetData>", prefix);
  // data_end lies just past the closing tag, so the tag's own start is its length earlier: with no
  // prefix, 12 characters before. The test keeps the unsigned subtraction from wrapping.
  w.put(close, data_end >= close.size() ? data_end - close.size() : data_end);
  // Whatever follows sheetData is carried over byte for byte.
  w.out.keep(data_end, xml.size() - data_end);
  return std::move(w.out);
}

std::string new_sheet_xml(const model::Sheet& sheet, Styles& styles, bool date1904) {
  const auto [rows, cols] = sheet.size();
  // The first row counts as a header if another row exists and every cell stored in it is text:
  // "Name" and "Qty" qualify, "Name" and 2024 do not. Gaps are not tested.
  bool header = rows >= 2 && cols >= 1;
  bool row0 = false;
  for (auto it = sheet.cells.begin(); header && it != sheet.cells.end() && it->first.row == 0;
       ++it) {
    row0 = true;
    header = it->second.value.is_text();
  }
  // With an empty first row the loop never runs and leaves `header` true, so at least one cell
  // must have been seen.
  header = header && row0;
  const std::optional<std::uint32_t> header_style = header ? styles.header_style() : std::nullopt;

  std::vector<std::size_t> widths(cols, 0);
  // Widths count characters of the displayed text, not bytes of the stored value. Indexing relies
  // on size() covering each cell's column.
  for (const auto& [key, cell] : sheet.cells)
    widths[key.col] = std::max(widths[key.col], vok_core::text::scalar_count(cell.display()));

  std::string data;
  std::optional<std::uint32_t> open_row;
  for (const auto& [key, cell] : sheet.cells) {
    // An unset open_row differs from every row number, so the first cell opens its row even at row
    // 0. Cells must come in row order, or a row would be opened twice.
    if (open_row != key.row) {
      if (open_row) data += "</row>";
      fmt::format_to(std::back_inserter(data), "<row r=\"{}\">", std::uint64_t{key.row} + 1);
      open_row = key.row;
    }
    const std::optional<std::uint32_t> base = header && key.row == 0 ? header_style : std::nullopt;
    data += cell_xml("", key.row, key.col, styles.style_for(base, cell.fmt), cell, date1904);
  }
  if (open_row) data += "</row>";

  std::string columns;
  // Columns keep the default width unless some text is longer than 8 characters; then each column
  // gets an explicit one.
  if (std::ranges::any_of(widths, [](std::size_t w) { return w > 8; })) {
    columns = "<cols>";
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // 20 characters give 24, 3 characters are raised from 5.3 to 8.43, and 100 are cut from 112
      // to 60.
      const double w = std::clamp(static_cast<double>(widths[i]) * 1.1 + 2, 8.43, 60.0);
      fmt::format_to(std::back_inserter(columns),
                     "<col min=\"{0}\" max=\"{0}\" width=\"{1:.2f}\" customWidth=\"1\"/>", i + 1,
                     w);
    }
    columns += "</cols>";
  }
  // The schema fixes the order of these elements, with cols before sheetData. The main namespace
  // is the default one here, which is why the cells were written with an empty prefix.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"{}\" "
      "xmlns:r=\"{}\"><dimension ref=\"{}\"/><sheetViews><sheetView workbookViewId=\"0\"/>"
      "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>{}<sheetData>{}</sheetData>"
      "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
      "footer=\"0.3\"/></worksheet>",
      kMainNamespace, kRelationshipsNamespace, sheet.range(), columns, data);
}

}  // namespace vok_files::format::xlsx
