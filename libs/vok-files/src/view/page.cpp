// The viewer's page of an opened file.
#include <cmath>

#include <nlohmann/json.hpp>

#include "vok_files/access.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/view/view.hpp"

namespace vok_files {

namespace {

using Json = nlohmann::ordered_json;

// Limits on the part of a sheet that goes into the page; what lies beyond them is only counted, in
// more_rows and more_cols.
constexpr std::uint32_t kPageRows = 5000;
constexpr std::uint32_t kPageCols = 200;

// JSON has no form for NaN or infinity, so these become an explicit null.
Json number(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

Json optional_number(const std::optional<double>& x) {
  return x ? number(*x) : Json(nullptr);
}

// Builds the short object of one cell: "t" is the text shown, "e" the text as typed, and the flags
// n, b, x and f are present only when they apply, which keeps large grids small.
Json cell_object(const model::Cell& cell) {
  Json o = Json::object();
  const std::string shown = cell.display();
  o["t"] = shown;
  std::string typed = shown;
  // A formula takes precedence over its value. Dates and date-times match neither case and keep
  // the displayed text, so the bare number behind them is not offered as typed text.
  if (cell.formula) {
    typed = "=" + *cell.formula;
  } else if (cell.value.is_number() && cell.fmt.kind != model::Fmt::Kind::Date &&
             cell.fmt.kind != model::Fmt::Kind::DateTime) {
    // The stored fraction is scaled to what a person types: 0.25 becomes "25%".
    typed = cell.fmt.kind == model::Fmt::Kind::Percent
                ? model::plain_number(cell.value.as_number() * 100) + "%"
                : model::plain_number(cell.value.as_number());
  }
  // Sent only when it differs: a cell displayed as "1,234.50" but holding 1234.5 gets both texts,
  // and a reader without "e" uses "t".
  if (typed != shown) o["e"] = typed;
  if (cell.value.is_number()) o["n"] = 1;
  if (cell.value.is_bool()) o["b"] = 1;
  if (cell.value.is_error()) o["x"] = 1;
  if (cell.formula) o["f"] = 1;
  return o;
}

Json block_object(const model::Block& b) {
  Json o = Json::object();
  o["kind"] = b.kind.view_name();
  const bool leveled = b.kind.type == model::BlockKind::Type::Heading ||
                       b.kind.type == model::BlockKind::Type::Bullet ||
                       b.kind.type == model::BlockKind::Type::Numbered;
  // Kinds without levels report 0, so the key is present for every block.
  o["level"] = leveled ? b.kind.level : 0;
  o["text"] = b.text;
  o["layout"] = Json{{"line_spacing", number(b.line_spacing)},
                     {"paragraph_before", number(b.paragraph_before)},
                     {"paragraph_after", number(b.paragraph_after)},
                     {"character_spacing", number(b.character_spacing)},
                     {"line_override", b.line_override},
                     {"before_override", b.before_override},
                     {"after_override", b.after_override},
                     {"character_override", b.character_override}};
  if (b.kind.type == model::BlockKind::Type::Other) o["label"] = b.kind.label;
  if (!b.rows.empty()) o["rows"] = b.rows;
  return o;
}

Json chart_object(const model::Chart& c) {
  Json series = Json::array();
  for (const auto& s : c.series) {
    Json values = Json::array(), xs = Json::array();
    // A value that is not finite becomes null instead of being dropped, so the values after it
    // keep their positions beside the categories.
    for (double v : s.values) values.push_back(number(v));
    for (double v : s.x_values) xs.push_back(number(v));
    series.push_back(Json{{"name", s.name},
                          {"categories", s.categories},
                          {"values", std::move(values)},
                          {"x_values", std::move(xs)}});
  }
  return Json{{"sheet", c.sheet},
              {"title", c.title},
              {"type", model::chart_kind_name(c.kind)},
              {"sampled", c.sampled},
              {"series", std::move(series)}};
}

}  // namespace

namespace view {

// Turns the sparse cells into a dense grid from the top left corner, cut at the row and column
// limits, and reports how much was left out.
nlohmann::ordered_json sheet_page(const model::Sheet& sheet) {
  const auto [rows, cols] = sheet.size();
  const std::uint32_t shown_rows = std::min(rows, kPageRows);
  const std::uint32_t shown_cols = std::min(cols, kPageCols);
  Json grid = Json::array();
  for (std::uint32_t r = 0; r < shown_rows; ++r) {
    Json row = Json::array();
    auto it = sheet.cells.lower_bound(model::CellKey{r, 0});
    // Keys sort by row, then column, so this bound is the first cell past the shown columns; when
    // there is none in this row it falls on a later row or the end. The loop therefore stays
    // within the row and the limit.
    const auto end = sheet.cells.lower_bound(model::CellKey{r, shown_cols});
    std::uint32_t next = 0;
    for (; it != end; ++it) {
      // Gaps before a cell are filled with null so that an index equals its column: cells in
      // columns 1 and 3 give null, cell, null, cell. Nothing is added after the last cell, so rows
      // differ in length and "cols" gives the width.
      for (; next < it->first.col; ++next) row.push_back(nullptr);
      row.push_back(cell_object(it->second));
      ++next;
    }
    // A row without cells is added as an empty array, which keeps the grid index equal to the row
    // number.
    grid.push_back(std::move(row));
  }
  // more_rows joins the rows cut here with those never read: 6000 rows read and 500 unread give
  // 1000 + 500 = 1500. The sum is done in 64 bits.
  return Json{{"name", sheet.name},
              {"rows", std::move(grid)},
              {"cols", shown_cols},
              {"more_rows", std::uint64_t{rows} - shown_rows + sheet.unread_rows},
              {"more_cols", cols - shown_cols}};
}

}  // namespace view

// The common keys come first, then those of the one kind of content the file holds; the viewer can
// tell from "kind" which to expect.
nlohmann::ordered_json File::page() const {
  const auto slash = path.rfind('/');
  Json page{{"path", path},
            {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
            {"kind", model::as_str(kind())},
            {"format", format},
            {"version", version},
            {"size", size}};
  // Tested by kind before the content is looked at, so a PDF sends only its media type and none of
  // its content.
  if (kind() == model::Kind::Pdf) {
    page["media_type"] = "application/pdf";
  } else if (const auto* text = std::get_if<std::string>(&content)) {
    page["text"] = *text;
  } else if (const auto* wb = std::get_if<model::Workbook>(&content)) {
    Json sheets = Json::array(), charts = Json::array();
    for (const auto& s : wb->sheets) sheets.push_back(view::sheet_page(s));
    for (const auto& c : wb->charts) charts.push_back(chart_object(c));
    page["sheets"] = std::move(sheets);
    page["charts"] = std::move(charts);
    page["chart_warnings"] = wb->chart_warnings;
  } else if (const auto* doc = std::get_if<model::Document>(&content)) {
    Json sections = Json::array();
    for (const auto& m : doc->section_margins)
      sections.push_back(Json{{"top", number(m.top)},
                              {"right", number(m.right)},
                              {"bottom", number(m.bottom)},
                              {"left", number(m.left)}});
    // Spacings are plain numbers, while the four margins are optional and become null when unset.
    page["layout"] = Json{{"line_spacing", number(doc->line_spacing)},
                          {"paragraph_before", number(doc->paragraph_before)},
                          {"paragraph_after", number(doc->paragraph_after)},
                          {"character_spacing", number(doc->character_spacing)},
                          {"margin_top", optional_number(doc->margin_top)},
                          {"margin_right", optional_number(doc->margin_right)},
                          {"margin_bottom", optional_number(doc->margin_bottom)},
                          {"margin_left", optional_number(doc->margin_left)},
                          {"section_margins", std::move(sections)}};
    Json blocks = Json::array();
    for (const auto& b : doc->blocks) blocks.push_back(block_object(b));
    page["blocks"] = std::move(blocks);
    // Present only when blocks were left unread, unlike more_rows of a sheet, which is there even
    // when it is 0.
    if (doc->unread_blocks > 0) page["more_blocks"] = doc->unread_blocks;
  } else if (const auto* image = std::get_if<model::Image>(&content)) {
    page["media_type"] = image->media_type;
    // Both branches must have the same type, hence the wrapped null; the keys stay present when
    // the size is unknown.
    page["width"] = image->width ? Json(*image->width) : Json(nullptr);
    page["height"] = image->height ? Json(*image->height) : Json(nullptr);
  }
  return page;
}

}  // namespace vok_files
