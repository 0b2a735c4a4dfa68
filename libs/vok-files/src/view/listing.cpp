// The model's listings of opened files: numbered lines, document blocks, sheets as pipe
// tables, and a note for images, each within about 12,000 bytes.
#include <algorithm>

#include <fmt/format.h>

#include "model/text_util.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/access.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/view/view.hpp"

namespace vok_files::view {

namespace {

// Only paragraphs count as empty here; a heading or another kind of block without text is still
// counted and listed.
bool empty_paragraph(const model::Block& b) {
  return b.kind.type == model::BlockKind::Type::Paragraph &&
         vok_core::text::trim_white_space(b.text).empty();
}

Listing document_listing(const File& file, const model::Document& doc,
                         std::optional<std::uint64_t> from) {
  // Blocks a bounded read only counted are counted as blocks.
  std::uint64_t count = doc.unread_blocks;
  // Two totals are kept: count leaves out the empty paragraphs for the heading, while total
  // includes them, because block numbers are positions in the document.
  for (const auto& b : doc.blocks) count += !empty_paragraph(b);
  const std::uint64_t total = doc.blocks.size() + doc.unread_blocks;
  const model::Kind kind = file.kind();
  std::string out = fmt::format(
      "{}: {}, {} block{}\n({})\n\n", file.path, model::noun(kind), count, count == 1 ? "" : "s",
      kind == model::Kind::Document ? "the numbers are what files.edit takes"
                                    : "its text, read only");
  if (doc.blocks.empty()) return {out + "(empty)\n", std::nullopt};
  // `from` counts from 1, so 5 skips four blocks; a missing value and 0 both start at the first
  // block. The loop start is clamped to the block count, so a larger value lists no blocks.
  const std::uint64_t skip = from && *from > 0 ? *from - 1 : 0;
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(skip, doc.blocks.size()));
       i < doc.blocks.size(); ++i) {
    const auto& b = doc.blocks[i];
    if (empty_paragraph(b)) continue;
    std::string markdown = b.to_markdown();
    std::string indented;
    // Lines after the first are indented by four spaces, so that text inside a block does not
    // start at the margin like a "[number]" entry.
    for (char c : markdown) {
      indented += c;
      if (c == '\n') indented += "    ";
    }
    // The number is the block's position plus one, not a running count, so an empty paragraph
    // leaves a gap: blocks 1, 2 (empty) and 3 appear as [1] and [3].
    const std::string entry = fmt::format("[{}] {}\n", i + 1, indented);
    // A block is listed whole or not at all. The first one that would pass the budget ends the
    // listing, and its number goes into both the note and the hint.
    if (out.size() + entry.size() > kBudget) {
      out += fmt::format("[blocks {}-{} not shown: read with from {}]\n", i + 1, total, i + 1);
      return {out, fmt::format("from {}", i + 1)};
    }
    out += entry;
  }
  // Reached only when no block was held back by the budget. With 2000 blocks read and 50 only
  // counted, the note names blocks 2001-2050.
  if (doc.unread_blocks > 0)
    out += fmt::format("[blocks {}-{} not read: VOK reads the first {} blocks of a document]\n",
                       doc.blocks.size() + 1, total, doc.blocks.size());
  return {out, std::nullopt};
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && vok_core::text::equals_ignore_ascii_case(a, b);
}

// Works in three modes: one named sheet, a range applied to the sheets in turn, or a preview of
// several sheets that share the budget. The heading with every sheet's name and size comes first
// and uses up part of that budget.
Result<Listing> workbook_listing(const File& file, const model::Workbook& wb, const Window& w) {
  const std::size_t n = wb.sheets.size();
  std::string sheets;
  for (const auto& s : wb.sheets) {
    if (!sheets.empty()) sheets += ", ";
    if (s.unread_rows != 0)
      sheets += fmt::format("{} ({}, and {} more rows not read)", s.name, s.range(), s.unread_rows);
    else
      sheets += fmt::format("{} ({})", s.name, s.range());
  }
  std::string out =
      fmt::format("{}: spreadsheet, {} sheet{}: {}\n", file.path, n, n == 1 ? "" : "s", sheets);
  std::vector<const model::Sheet*> chosen;
  bool several = false;
  // The largest size means no cap per sheet, so the min with the remaining bytes further down
  // decides alone.
  std::size_t cap = static_cast<std::size_t>(-1);
  if (w.sheet) {
    const std::string_view wanted = vok_core::text::trim_white_space(*w.sheet);
    for (const auto& s : wb.sheets)
      if (same_name(s.name, wanted)) {
        // The first sheet whose name matches wins, ignoring surrounding white space and the case
        // of ASCII letters.
        chosen.push_back(&s);
        break;
      }
    if (chosen.empty()) {
      std::string names;
      for (const auto& s : wb.sheets) names += (names.empty() ? "" : ", ") + s.name;
      return std::unexpected(
          Error::input(fmt::format("no sheet named {}; the sheets are {}", *w.sheet, names)));
    }
  } else if (w.range || n == 1) {
    // A range without a sheet name is tried on every sheet in order; a workbook with one sheet
    // takes this path too.
    for (const auto& s : wb.sheets) chosen.push_back(&s);
  } else {
    several = true;
    for (const auto& s : wb.sheets) chosen.push_back(&s);
    const std::size_t left = kBudget > out.size() ? kBudget - out.size() : 0;
    // Each sheet gets an equal share but at least 900 bytes. With 11000 bytes left, 4 sheets get
    // 2750 each, while 20 sheets get 900 instead of 550, so the later ones may not fit.
    cap = std::max<std::size_t>(900, n == 0 ? 0 : left / n);
  }
  std::optional<std::string> hint;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const std::size_t remaining = kBudget > out.size() ? kBudget - out.size() : 0;
    // With so little room left the other sheets are counted rather than started; the sheets not
    // yet printed number chosen.size() - k.
    if (several && remaining < 450) {
      out += fmt::format("\n[{} more sheets not shown: read with their name as sheet]\n",
                         chosen.size() - k);
      break;
    }
    // An unreadable range fails here and ends the whole listing with that error.
    auto [text, sheet_hint] = VOK_TRY(sheet_listing(*chosen[k], w.range, std::min(cap, remaining)));
    out += "\n" + text;
    if (sheet_hint) {
      // Only the first hint is kept. A preview goes on to the next sheet after a cut one, while
      // the other modes stop there.
      if (!hint) hint = sheet_hint;
      if (!several) break;
    }
  }
  return Listing{std::move(out), std::move(hint)};
}

}  // namespace

std::string cell_text(const model::Sheet& sheet, std::uint32_t row, std::uint32_t col) {
  const auto it = sheet.cells.find(model::CellKey{row, col});
  if (it == sheet.cells.end()) return "";
  std::string shown = it->second.display();
  // A line break or a pipe inside a cell would be taken for a new row or column of the table, so
  // each becomes a space.
  for (auto& c : shown)
    if (c == '\n' || c == '|') c = ' ';
  const std::string_view head = vok_core::text::first_chars(shown, 80);
  if (head.size() < shown.size()) shown = std::string(head) + "…";
  // The formula is added after the cut to 80 characters, so it is shown in full however long the
  // value was.
  if (it->second.formula) shown += " [=" + *it->second.formula + "]";
  return shown;
}

Listing text_listing(const File& file, std::string_view text, std::uint64_t from) {
  // Line numbers start at 1, and 0 is read as 1; this also keeps lines[i - 1] within bounds.
  const std::uint64_t first = std::max<std::uint64_t>(from, 1);
  const auto lines = model::detail::text_lines(text);
  const std::uint64_t total = lines.size();
  std::string body;
  std::uint64_t last = first - 1;
  for (std::uint64_t i = first; i <= total; ++i) {
    const auto& line = lines[i - 1];
    // The >= leaves room for the line break added below. Only the body is measured; the heading
    // and the closing note come on top.
    if (body.size() + line.size() >= kBudget) break;
    body.append(line);
    body += '\n';
    last = i;
  }
  std::string out = fmt::format("{} (lines {}-{} of {})\n{}", file.path, first, last, total, body);
  if (last < total) {
    out += fmt::format("[more: read again with from {}]", last + 1);
    return {out, fmt::format("from {}", last + 1)};
  }
  return {out, std::nullopt};
}

Result<Listing> sheet_listing(const model::Sheet& sheet, const std::optional<std::string>& range,
                              std::size_t budget) {
  const auto [rows, cols] = sheet.size();
  // Rows and columns are zero-based and inclusive; the tests for 0 keep an empty sheet from
  // wrapping below zero.
  model::Range r{0, 0, rows == 0 ? 0 : rows - 1, cols == 0 ? 0 : cols - 1};
  if (range) {
    const auto parsed = model::parse_range(*range);
    if (!parsed)
      return std::unexpected(Error::input(fmt::format("`{}` is not a range like A1:D40", *range)));
    r = *parsed;
  }
  // Comes after the range is parsed, so a malformed range is an error even on an empty sheet, and
  // before the subtractions from rows and cols below.
  if (sheet.cells.empty()) return Listing{sheet.name + "!(empty)\n", std::nullopt};
  std::string out = fmt::format("{}!{}{}:{}{}\n", sheet.name, model::col_name(r.first_col),
                                std::uint64_t{r.first_row} + 1, model::col_name(r.last_col),
                                std::uint64_t{r.last_row} + 1);
  const std::uint32_t end_row = std::min(rows - 1, r.last_row);
  // The heading repeats the range as asked, but the table stops at the sheet's own size: A1:D40 on
  // 10 rows and 2 columns prints columns A and B up to row 10. The max keeps one column for a
  // range that lies wholly to the right of the cells.
  const std::uint32_t end_col = std::max(r.first_col, std::min(cols - 1, r.last_col));
  out += "  | ";
  for (std::uint32_t c = r.first_col; c <= end_col; ++c) {
    if (c > r.first_col) out += " | ";
    out += model::col_name(c);
  }
  out += "\n";
  if (r.first_row <= end_row) {
    // The loop ends by the test at its bottom, because a condition of row <= end_row could never
    // turn false if end_row were the largest 32-bit value.
    for (std::uint32_t row = r.first_row;; ++row) {
      // Cells are ordered by row, then column, so one lookup finds the first cell at or after the
      // left edge. Rows without a cell in the window are left out, and the printed row numbers
      // show the gap.
      const auto lo = sheet.cells.lower_bound(model::CellKey{row, r.first_col});
      const bool has = lo != sheet.cells.end() && lo->first.row == row && lo->first.col <= end_col;
      if (has) {
        std::string cells;
        for (std::uint32_t c = r.first_col; c <= end_col; ++c) {
          if (c > r.first_col) cells += " | ";
          cells += cell_text(sheet, row, c);
        }
        while (!cells.empty() && (cells.back() == ' ' || cells.back() == '|')) cells.pop_back();
        const std::string line = fmt::format("{} | {}\n", std::uint64_t{row} + 1, cells);
        if (out.size() + line.size() > budget) {
          // The rest starts at the row that did not fit and keeps the columns: if row 12 of A1:D30
          // is too long, the hint is A12:D30.
          const std::string rest =
              fmt::format("{}{}:{}{}", model::col_name(r.first_col), std::uint64_t{row} + 1,
                          model::col_name(end_col), std::uint64_t{end_row} + 1);
          out += fmt::format("[rows {}-{} not shown: read with sheet \"{}\" and range \"{}\"]\n",
                             std::uint64_t{row} + 1, std::uint64_t{end_row} + 1, sheet.name, rest);
          return Listing{std::move(out), rest};
        }
        out += line;
      }
      if (row == end_row) break;
    }
  }
  // The note appears only when the range reaches the last row that was read. With 5000 rows read
  // and 200 not, it names rows 5001-5200.
  if (sheet.unread_rows != 0 && std::uint64_t{r.last_row} + 1 >= rows)
    out += fmt::format(
        "[rows {}-{} not read: the sheet is large, so VOK reads its start; a program reads all "
        "of it]\n",
        std::uint64_t{rows} + 1, std::uint64_t{rows} + sheet.unread_rows);
  return Listing{std::move(out), std::nullopt};
}

}  // namespace vok_files::view

namespace vok_files {

Result<view::Listing> File::listing(const view::Window& window) const {
  if (const auto* text = std::get_if<std::string>(&content))
    return view::text_listing(*this, *text, window.from.value_or(1));
  if (const auto* wb = std::get_if<model::Workbook>(&content))
    return view::workbook_listing(*this, *wb, window);
  if (const auto* doc = std::get_if<model::Document>(&content))
    return view::document_listing(*this, *doc, window.from);
  // The last case left; std::get throws if the content holds yet another type.
  const auto& image = std::get<model::Image>(content);
  std::string size;
  // The size is shown only when both width and height are known.
  if (image.width && image.height) size = fmt::format(", {}x{}", *image.width, *image.height);
  return view::Listing{fmt::format("{}: {} ({}{}). The person sees it in the window.\n", path,
                                   model::noun(kind()), image.media_type, size),
                       std::nullopt};
}

}  // namespace vok_files
