// Sheet edits (model/apply.hpp's `apply_sheet`): typing values into cells, clearing ranges,
// sheets added, deleted and renamed, find and replace, then one recalculation. It lives with
// the formulas, since every edit ends in their recalculation.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "model/text_util.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/formula/recalc.hpp"
#include "vok_files/formula/rewrite.hpp"
#include "vok_files/model/apply.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::model {

namespace {

// Applies a list of edits to a workbook in place, one after another, and recalculates its formulas
// once at the end. `apply_sheet` hands each edit to `apply_one`, which does the small ones itself
// and passes the rest to a helper per kind. Sheets are looked up through `find_sheet`, and typed
// values go through `put`, which asks `typed` what each one becomes. The first edit that fails
// ends the run before the recalculation, with the earlier edits already in the workbook.
bool same_sheet_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && vok_core::text::equals_ignore_ascii_case(a, b);
}

// Erases whole entries, so a cell's format and formula go with its value. A date typed there later
// meets the general format and stays text.
Status clear(Workbook& wb, const Edit::Clear& e) {
  Sheet& sheet = wb.sheets[VOK_TRY(find_sheet(wb.sheets, e.sheet))];
  const auto range = parse_range(e.range);
  if (!range)
    return std::unexpected(Error::input(fmt::format("`{}` is not a range like A2:C9", e.range)));
  // Cells are ordered by row, then column, so the walk starts at the first stored cell of the
  // first row. It also meets cells left and right of the range: for B2:C3 it passes over A2 and D2
  // and keeps them.
  auto it = sheet.cells.lower_bound(CellKey{range->first_row, 0});
  while (it != sheet.cells.end() && it->first.row <= range->last_row) {
    if (it->first.col >= range->first_col && it->first.col <= range->last_col)
      it = sheet.cells.erase(it);
    else
      ++it;
  }
  return {};
}

Status add_sheet(Workbook& wb, const Edit::AddSheet& e) {
  const std::string name(vok_core::text::trim_white_space(e.name));
  std::size_t chars = 0;
  // `next_scalar` moves `i` past one character, so the limit of 31 counts Unicode characters and
  // not bytes: "é" takes two bytes and counts once.
  for (std::size_t i = 0; i < name.size(); ++chars) (void)vok_core::text::next_scalar(name, i);
  if (chars < 1 || chars > 31 || name.find_first_of("[]:*?/\\") != std::string::npos)
    return std::unexpected(Error::input(fmt::format(
        "`{}` cannot name a sheet (1 to 31 characters, none of [ ] : * ? / \\)", name)));
  for (const auto& s : wb.sheets)
    if (same_sheet_name(s.name, name))
      return std::unexpected(Error::input("there is already a sheet named " + name));
  // The sheet is filled before it joins the workbook, so values that do not fit leave no half-made
  // sheet behind.
  Sheet sheet;
  sheet.name = name;
  if (!put(sheet, 0, 0, e.rows))
    return std::unexpected(
        Error::input("the values from A1 go past XFD1048576, the last cell of a sheet"));
  wb.sheets.push_back(std::move(sheet));
  return {};
}

Status rename(Workbook& wb, const Edit::RenameSheet& e) {
  const std::size_t target = VOK_TRY(find_sheet(wb.sheets, e.from));
  const std::string to(vok_core::text::trim_white_space(e.to));
  // The sheet itself is left out of the comparison, so a rename that only changes case, "data" to
  // "Data", is accepted.
  for (std::size_t i = 0; i < wb.sheets.size(); ++i)
    if (i != target && same_sheet_name(wb.sheets[i].name, to))
      return std::unexpected(Error::input("there is already a sheet named " + e.to));
  // A copy, since the next line overwrites the name that the formulas below are still searched
  // for.
  const std::string old = wb.sheets[target].name;
  wb.sheets[target].name = to;
  // Formulas on any sheet can refer to the renamed one, so the cells of the whole workbook are
  // gone through, not just those of the target.
  for (auto& sheet : wb.sheets)
    for (auto& [key, cell] : sheet.cells)
      if (cell.formula) cell.formula = formula::rename_sheet(*cell.formula, old, to);
  return {};
}

// Looks through the plain text cells of all sheets, matching bytes exactly, case included.
// Formulas, numbers and booleans are passed over, and finding no match at all is an error.
Status find_replace(Workbook& wb, const Edit::Find& e) {
  if (e.find.empty()) return std::unexpected(Error::input("`find` is empty"));
  bool matched = false;
  for (auto& sheet : wb.sheets) {
    for (auto& [key, cell] : sheet.cells) {
      if (cell.formula || !cell.value.is_text()) continue;
      if (cell.value.as_text().find(e.find) == std::string::npos) continue;
      matched = true;
      std::string text = cell.value.as_text();
      detail::replace_every(text, e.find, e.replace);
      // The result is stored as text without going through `typed`, so "x12" with "x" removed
      // becomes the text "12", not a number. The format of the cell stays.
      cell.value = CellValue::text(std::move(text));
    }
  }
  if (!matched)
    return std::unexpected(Error::input(fmt::format("no cell contains \"{}\"", e.find)));
  return {};
}

// Tries the edit kinds in turn; `get` gives null for a kind the edit does not hold. An edit of a
// kind that sheets do not take falls through to `wrong`.
Status apply_one(Workbook& wb, const Edit& edit) {
  if (const auto* e = edit.get<Edit::Cell>()) {
    Sheet& sheet = wb.sheets[VOK_TRY(find_sheet(wb.sheets, e->sheet))];
    const auto at = parse_ref(e->cell);
    if (!at)
      return std::unexpected(Error::input(fmt::format("`{}` is not a cell like B4", e->cell)));
    // The error of `put` is replaced by one that names the starting cell as the caller wrote it.
    if (auto written = put(sheet, at->first, at->second, e->rows); !written)
      return std::unexpected(Error::input(
          fmt::format("the values from {} go past XFD1048576, the last cell of a sheet", e->cell)));
    return {};
  }
  if (const auto* e = edit.get<Edit::Clear>()) return clear(wb, *e);
  if (const auto* e = edit.get<Edit::AddSheet>()) return add_sheet(wb, *e);
  if (const auto* e = edit.get<Edit::DeleteSheet>()) {
    // The name is looked up before the count is checked, so a misspelt name is reported as such
    // even when only one sheet is left.
    const std::size_t target = VOK_TRY(find_sheet(wb.sheets, e->name));
    if (wb.sheets.size() == 1)
      return std::unexpected(Error::input("a workbook keeps at least one sheet"));
    wb.sheets.erase(wb.sheets.begin() + static_cast<std::ptrdiff_t>(target));
    return {};
  }
  if (const auto* e = edit.get<Edit::RenameSheet>()) return rename(wb, *e);
  if (const auto* e = edit.get<Edit::Find>()) return find_replace(wb, *e);
  return std::unexpected(wrong(Kind::Sheet, edit));
}

}  // namespace

// Gives the index of the wanted sheet, or 0, the first sheet, when no name is given. White space
// around the wanted name and ASCII case are ignored; a failed lookup lists the existing names in
// its message.
Result<std::size_t> find_sheet(const std::vector<Sheet>& sheets,
                               const std::optional<std::string>& wanted) {
  if (!wanted) {
    if (sheets.empty()) return std::unexpected(Error::input("the workbook has no sheet"));
    return 0;
  }
  const std::string_view name = vok_core::text::trim_white_space(*wanted);
  for (std::size_t i = 0; i < sheets.size(); ++i)
    if (same_sheet_name(sheets[i].name, name)) return i;
  std::string names;
  for (const auto& s : sheets) names += (names.empty() ? "" : ", ") + s.name;
  return std::unexpected(
      Error::input(fmt::format("no sheet named {}; the sheets are {}", *wanted, names)));
}

// Writes a grid with its top left value at (`row`, `col`), both counted from 0. The bounds are
// checked before the first write, so a grid that does not fit changes nothing.
Status put(Sheet& sheet, std::uint32_t row, std::uint32_t col, const Grid& rows) {
  std::size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, r.size());
  // Rows that hold no value write nothing; only the last row that does must fit.
  std::size_t last_used = 0;
  // For rows {1}, {}, {2}, {} `last_used` becomes 3: the empty row in the middle counts, the one
  // at the end does not.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].empty()) last_used = i + 1;
  // The sums are made in 64 bits, so a large offset cannot wrap around and pass the check.
  if (last_used > 0 &&
      (std::uint64_t{row} + last_used > kMaxRows || std::uint64_t{col} + widest > kMaxCols))
    return std::unexpected(Error::input("the values go past XFD1048576, the last cell of a sheet"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const CellKey key{row + static_cast<std::uint32_t>(i), col + static_cast<std::uint32_t>(j)};
      const auto found = sheet.cells.find(key);
      // The existing format is read first because `typed` depends on it, for percentages and
      // dates, and the new cell keeps it.
      const Fmt fmt = found == sheet.cells.end() ? Fmt::general() : found->second.fmt;
      auto cell = typed(rows[i][j], fmt);
      if (cell) {
        if (found == sheet.cells.end())
          sheet.cells.emplace(key, std::move(*cell));
        else
          found->second = std::move(*cell);
      } else if (found != sheet.cells.end()) {
        // No cell from `typed` means the input was null or blank: the place is emptied, format
        // included.
        sheet.cells.erase(found);
      }
    }
  }
  return {};
}

// Turns one typed JSON value into a cell, or none where the place is to be empty. The tests on a
// string run in order: formula, number, percentage, boolean, date, and text when the others fail.
std::optional<Cell> typed(const Value& value, Fmt fmt) {
  Cell cell;
  cell.fmt = fmt;
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) {
    cell.value = CellValue::boolean(value.get<bool>());
    return cell;
  }
  if (value.is_number()) {
    cell.value = CellValue::number(value.get<double>());
    return cell;
  }
  if (!value.is_string()) {
    // Arrays and objects are kept as their JSON text.
    cell.value = CellValue::text(vok_core::json::dump(value));
    return cell;
  }
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string_view t = vok_core::text::trim_white_space(raw);
  if (t.empty()) return std::nullopt;
  // The formula is stored without its "=": "= A1+B1" becomes "A1+B1". A lone "=" holds no formula
  // and goes on to the tests below.
  if (t.front() == '=') {
    const std::string_view rest = vok_core::text::trim_white_space(t.substr(1));
    if (!rest.empty()) {
      cell.formula = std::string(rest);
      return cell;
    }
  }
  if (const auto n = parse_number(t)) {
    cell.value = CellValue::number(*n);
    return cell;
  }
  if (t.back() == '%') {
    if (const auto n = parse_number(t.substr(0, t.size() - 1))) {
      // "12%" is stored as 0.12 with no decimals shown, "12.5%" as 0.125 with one. A cell that
      // already has a percent format keeps its own.
      cell.value = CellValue::number(*n / 100);
      if (fmt.kind != Fmt::Kind::Percent) cell.fmt = Fmt::percent(*n == std::trunc(*n) ? 0 : 1);
      return cell;
    }
  }
  if (vok_core::text::equals_ignore_ascii_case(t, "true") ||
      vok_core::text::equals_ignore_ascii_case(t, "false")) {
    // Only "true" and "false" get here, so the length of 4 tells them apart.
    cell.value = CellValue::boolean(t.size() == 4);
    return cell;
  }
  // A date is only read where the cell already has a date format; elsewhere the same input stays
  // text.
  if (fmt.kind == Fmt::Kind::Date || fmt.kind == Fmt::Kind::DateTime) {
    if (const auto serial = date_to_serial(t)) {
      cell.value = CellValue::number(*serial);
      return cell;
    }
  }
  // The untrimmed input is stored, so spaces around a text survive.
  cell.value = CellValue::text(raw);
  return cell;
}

// Builds the error for an edit that does not fit the kind of file, listing the edits that kind
// takes. Kinds other than sheet and document get the text file message.
Error wrong(Kind kind, const Edit& edit) {
  std::string_view expected;
  switch (kind) {
    case Kind::Sheet:
      expected =
          "a spreadsheet takes {cell, value}, {cell, rows}, {clear}, {add_sheet}, "
          "{delete_sheet}, {rename_sheet} and {find, replace}";
      break;
    case Kind::Document:
      expected =
          "a document takes {block, text}, {after, text}, {delete}, {layout} and "
          "{find, replace}";
      break;
    default:
      expected = "a text file takes {find, replace}, or files.write with the whole text";
      break;
  }
  return Error::input(fmt::format("`{}` does not apply here: {}", edit.describe(), expected));
}

Status apply_sheet(Workbook& workbook, const std::vector<Edit>& edits) {
  for (const auto& edit : edits) VOK_TRY(apply_one(workbook, edit));
  // One recalculation is enough because the edits do not read computed values: `find_replace`
  // skips formula cells, whose values may be stale until here.
  formula::recalc(workbook);
  return {};
}

}  // namespace vok_files::model
