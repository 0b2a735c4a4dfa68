// Reading the charts of a workbook: worksheet drawings, their chart parts, kinds, titles and
// series, and the reduction of long series.
#include "vok_files/format/xlsx/charts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_files/format/xlsx/book.hpp"
#include "vok_files/model/rules.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::xlsx {

namespace {

using xml::Lexer;
using xml::Tok;

// Follows each worksheet's drawing tags to the drawing parts and from there to the chart parts,
// and builds a chart with kind, title and series from each. Numbers and categories come from the
// sheets' cells when a reference can be followed, else from the points stored in the chart. One
// budget of cells, `left`, runs through all these calls, so earlier charts can use up what later
// ones would read. A part that cannot be followed adds a warning and the walk goes on. The views
// passed around point into the part texts, which must outlive them.
std::optional<std::string_view> element(std::string_view text, std::string_view name) {
  Lexer lexer(text);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != name) continue;
    const std::size_t end = xml::end_of(text, *tok);
    return text.substr(tok->start, end - tok->start);
  }
  return std::nullopt;
}

// The texts of every t and v element, each trimmed, the empty ones left out, joined by blanks.
std::string all_text(std::string_view text) {
  std::string out, current;
  // Nested t and v elements count as one text, which ends when the outermost closes. A
  // self-closing one holds no text and must not raise the depth.
  std::size_t depth = 0;
  Lexer lexer(text);
  while (auto tok = lexer.next()) {
    if (tok->is_open()) {
      const auto n = xml::local(tok->name);
      if (!tok->self_closing && (n == "t" || n == "v")) ++depth;
    } else if (tok->is_close()) {
      const auto n = xml::local(tok->name);
      if ((n == "t" || n == "v") && depth > 0 && --depth == 0) {
        const auto trimmed = vok_core::text::trim_white_space(current);
        if (!trimmed.empty()) {
          if (!out.empty()) out += ' ';
          out += trimmed;
        }
        current.clear();
      }
    } else if (depth > 0) {
      xml::append_unescaped(current, tok->text);
    }
  }
  return out;
}

std::optional<std::string> formula_of(std::string_view text) {
  const auto f = element(text, "f");
  // A source without a formula, or with a blank one, names no cells; the callers then turn to its
  // cached points.
  if (!f) return std::nullopt;
  const std::string inside = xml::text_of(*f, "f");
  const auto trimmed = vok_core::text::trim_white_space(inside);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> cached(std::string_view source) {
  std::vector<std::pair<std::uint64_t, std::string>> points;
  Lexer lexer(source);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "pt") continue;
    const std::size_t end = xml::end_of(source, *tok);
    // A missing or unreadable idx leaves this empty, and the point takes the number of points read
    // so far as its place.
    std::optional<std::uint32_t> idx;
    for (const auto& [k, v] : xml::attrs(tok->attr_text))
      if (xml::local(k) == "idx") {
        idx = parse_u32(xml::unescape(v));
        break;
      }
    const std::string_view pt = source.substr(tok->start, end - tok->start);
    const auto v = element(pt, "v");
    // A point without a v still gives an empty string, so it keeps its place in the list.
    points.emplace_back(idx ? *idx : points.size(), v ? all_text(*v) : std::string());
    lexer.skip_to(end);
  }
  // Points are ordered by idx, and those with the same idx keep their order in the file. Gaps are
  // closed up: idx 2 then 0 gives two texts, that of 0 first.
  std::stable_sort(points.begin(), points.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& p : points) out.push_back(std::move(p.second));
  return out;
}

std::optional<double> number_text(std::string_view text) {
  return parse_double(vok_core::text::trim_white_space(text));
}

// The cells a source's reference names, while the workbook's charts have cells left to read
// (`left`, spent by what this reads).
std::optional<std::vector<const model::Cell*>> cells_of(std::string_view source,
                                                        const std::vector<model::Sheet>& sheets,
                                                        std::size_t& left) {
  const auto f = formula_of(source);
  if (!f) return std::nullopt;
  return referred(*f, sheets, &left);
}

std::vector<double> source_numbers(std::string_view series, std::string_view name,
                                   const std::vector<model::Sheet>& sheets, std::size_t& left) {
  std::vector<double> out;
  const auto source = element(series, name);
  if (!source) return out;
  // Cells come first. The cached points serve when the reference cannot be followed or when none
  // of its cells gives a number.
  if (const auto cells = cells_of(*source, sheets, left)) {
    for (const model::Cell* cell : *cells) {
      if (cell->value.is_number()) {
        out.push_back(cell->value.as_number());
      } else if (const auto x = number_text(cell->display())) {
        // A cell that is not stored as a number still counts when its displayed text reads as one;
        // others are left out.
        out.push_back(*x);
      }
    }
    if (!out.empty()) return out;
  }
  for (const auto& text : cached(*source))
    if (const auto x = number_text(text)) out.push_back(*x);
  return out;
}

model::ChartKind kind_of(std::string_view chart) {
  // Holds each kind once, so two lineChart elements still make a Line chart, while a barChart with
  // a lineChart makes two kinds and ends as Unsupported. So does a chart with none of the known
  // elements.
  std::vector<model::ChartKind> kinds;
  const auto add = [&](model::ChartKind k) {
    if (std::ranges::find(kinds, k) == kinds.end()) kinds.push_back(k);
  };
  std::optional<model::ChartKind> bar;
  Lexer lexer(chart);
  while (auto tok = lexer.next()) {
    if (!tok->is_open()) continue;
    const auto n = xml::local(tok->name);
    if (n == "barChart") {
      // The direction is read from the first barChart only and used for later ones. It stays
      // Column unless barDir says "bar".
      if (!bar) {
        bar = model::ChartKind::Column;
        const std::size_t end = xml::end_of(chart, *tok);
        if (const auto dir = element(chart.substr(tok->start, end - tok->start), "barDir")) {
          Lexer d(*dir);
          // element returns text that begins with the tag it found, so the first token here is
          // barDir itself.
          const auto t = d.next();
          for (const auto& [k, v] : xml::attrs(t->attr_text))
            if (xml::local(k) == "val") {
              if (xml::unescape(v) == "bar") bar = model::ChartKind::Bar;
              break;
            }
        }
      }
      add(*bar);
    } else if (n == "lineChart") {
      add(model::ChartKind::Line);
    } else if (n == "areaChart") {
      add(model::ChartKind::Area);
    } else if (n == "pieChart") {
      add(model::ChartKind::Pie);
    } else if (n == "doughnutChart") {
      add(model::ChartKind::Doughnut);
    } else if (n == "scatterChart") {
      add(model::ChartKind::Scatter);
    } else if (n == "radarChart" || n == "stockChart" || n == "ofPieChart" || n == "bubbleChart" ||
               n == "surfaceChart") {
      add(model::ChartKind::Unsupported);
    }
  }
  return kinds.size() == 1 ? kinds.front() : model::ChartKind::Unsupported;
}

model::Chart read_chart(std::string_view chart, std::string_view sheet,
                        const std::vector<model::Sheet>& sheets, std::size_t& left) {
  model::Chart out;
  out.sheet = std::string(sheet);
  // Set before the series are read, since x values are read only for a scatter chart.
  out.kind = kind_of(chart);
  const auto title = element(chart, "title");
  out.title = title ? all_text(*title) : std::string();
  if (out.title.empty()) out.title = "Chart";
  Lexer lexer(chart);
  while (auto tok = lexer.next()) {
    if (!tok->is_open() || xml::local(tok->name) != "ser") continue;
    const std::size_t end = xml::end_of(chart, *tok);
    const std::string_view ser = chart.substr(tok->start, end - tok->start);
    // Moves past the whole series, so nothing inside it is taken for another one.
    lexer.skip_to(end);
    model::ChartSeries series;
    const auto tx = element(ser, "tx");
    series.name = tx ? all_text(*tx) : std::string();
    // Numbered by the series already stored: an unnamed second series becomes "Series 2".
    if (series.name.empty()) series.name = fmt::format("Series {}", out.series.size() + 1);
    if (const auto cat = element(ser, "cat")) {
      // The categories spend from the same budget before the values do. When the cells cannot be
      // had, the cached texts take their place.
      if (const auto cells = cells_of(*cat, sheets, left)) {
        for (const model::Cell* c : *cells) series.categories.push_back(c->display());
      } else {
        series.categories = cached(*cat);
      }
    }
    // yVal is tried first, and val only when yVal is absent or gave no numbers.
    series.values = source_numbers(ser, "yVal", sheets, left);
    if (series.values.empty()) series.values = source_numbers(ser, "val", sheets, left);
    if (out.kind == model::ChartKind::Scatter)
      series.x_values = source_numbers(ser, "xVal", sheets, left);
    out.series.push_back(std::move(series));
  }
  // The call stands left of the || so that it runs for every series, even after one has been
  // sampled.
  for (auto& s : out.series) out.sampled = sample_series(s) || out.sampled;
  return out;
}

// The part a start tag leads to through its relationship id, when it can be read.
std::optional<std::pair<std::string, std::string_view>> follow(
    const package::Package& p, const Tok& tok, const std::vector<package::Relationship>& rels,
    std::string_view base) {
  // The first attribute that looks like an id decides. The matching relationship's target is
  // resolved against `base`, the path of the part that holds the tag.
  std::optional<std::string_view> id;
  for (const auto& [k, v] : xml::attrs(tok.attr_text))
    if (k.ends_with(":id") || xml::local(k) == "id") {
      id = v;
      break;
    }
  if (!id) return std::nullopt;
  for (const auto& r : rels) {
    if (r.id != *id) continue;
    std::string path = package::resolve(base, r.target);
    const auto text = p.text_opt(path);
    // The first relationship with the id settles it: if its part has no text, later ones are not
    // tried.
    if (!text) return std::nullopt;
    return std::pair{std::move(path), *text};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<const model::Cell*>> referred(std::string_view reference,
                                                        const std::vector<model::Sheet>& sheets,
                                                        std::size_t* left) {
  std::string_view ref = vok_core::text::trim_white_space(reference);
  while (ref.starts_with('=')) ref.remove_prefix(1);
  // The last exclamation mark splits the reference, because a quoted sheet name may contain one
  // itself.
  const std::size_t bang = ref.rfind('!');
  if (bang == std::string_view::npos) return std::nullopt;
  std::string_view quoted = ref.substr(0, bang);
  while (quoted.starts_with('\'')) quoted.remove_prefix(1);
  while (quoted.ends_with('\'')) quoted.remove_suffix(1);
  std::string name;
  // A doubled quote inside the name stands for one, so 'It''s'!A1:B2 names the sheet It's.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    name += quoted[i];
    if (quoted[i] == '\'' && i + 1 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  if (left) {
    // Compared before subtracting, because `left` is unsigned and would wrap to a huge budget. A
    // null `left` means no limit.
    if (sheets.size() > *left) return std::nullopt;
    *left -= sheets.size();  // the sheets the name is compared with
  }
  const model::Sheet* sheet = nullptr;
  for (const auto& s : sheets)
    if (vok_core::text::equals_ignore_ascii_case(s.name, name)) {
      sheet = &s;
      break;
    }
  // A sheet with unread rows is not used at all, so a chart never shows part of its data as if it
  // were the whole.
  if (!sheet || sheet->unread_rows > 0) return std::nullopt;
  const auto range = model::parse_range(ref.substr(bang + 1));
  if (!range) return std::nullopt;
  // Worked out in 64 bits: a full sheet of 1,048,576 rows by 16,384 columns has 17,179,869,184
  // cells, too many for 32 bits.
  const std::uint64_t area = (std::uint64_t{range->last_row} - range->first_row + 1) *
                             (std::uint64_t{range->last_col} - range->first_col + 1);
  if (left) {
    // What the walk may cost is spent before it, whether or not every cell is there.
    if (area > *left) return std::nullopt;
    *left -= static_cast<std::size_t>(area);
  }
  std::vector<const model::Cell*> out;
  // Cells are gathered row by row. The pointers lead into `sheets`, which must stay unchanged
  // while they are in use.
  for (std::uint32_t r = range->first_row; r <= range->last_row; ++r)
    for (std::uint32_t c = range->first_col; c <= range->last_col; ++c) {
      const auto it = sheet->cells.find({r, c});
      // One missing cell gives up the whole range, so that the caller uses the cached points
      // instead of a list with holes.
      if (it == sheet->cells.end()) return std::nullopt;
      out.push_back(&it->second);
    }
  return out;
}

bool sample_series(model::ChartSeries& series) {
  const std::size_t n = series.values.size();
  if (n <= 1000) return false;
  std::vector<std::size_t> keep;
  // Splits the values into 500 stretches and keeps the lowest and highest of each, at most 1000 in
  // all, so peaks survive. With 2500 values, stretch 1 covers indexes 5 to 9; for 4, 9, 1, 6, 2 it
  // keeps indexes 6 and 7.
  for (std::size_t k = 0; k < 500; ++k) {
    const std::size_t begin = k * n / 500;
    const std::size_t end = std::min(std::max((k + 1) * n / 500, begin + 1), n);
    if (begin >= end) continue;
    std::size_t lo = begin, hi = begin;
    for (std::size_t i = begin + 1; i < end; ++i) {
      if (series.values[i] < series.values[lo]) lo = i;
      if (series.values[i] > series.values[hi]) hi = i;
    }
    keep.push_back(std::min(lo, hi));
    // A stretch of equal values keeps only its first.
    if (lo != hi) keep.push_back(std::max(lo, hi));
  }
  std::ranges::sort(keep);
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  // The same indexes are picked from all three lists, so a value keeps the category and x value at
  // its index. A shorter list gives only the indexes it has.
  const auto pick = [&](auto& list) {
    std::remove_reference_t<decltype(list)> out;
    for (const std::size_t i : keep)
      if (i < list.size()) out.push_back(list[i]);
    list = std::move(out);
  };
  pick(series.values);
  pick(series.categories);
  pick(series.x_values);
  return true;
}

std::pair<std::vector<model::Chart>, std::vector<std::string>> read_charts(
    const Book& book, const std::vector<model::Sheet>& sheets) {
  std::vector<model::Chart> charts;
  std::vector<std::string> warnings;
  const package::Package& p = book.package;
  // Parts and sheets are paired by index, so both must be in the same order; the surplus of the
  // longer list is ignored.
  const std::size_t count = std::min(book.parts.size(), sheets.size());
  // Set once for the whole workbook, not for each chart or sheet.
  std::size_t left = kChartCells;
  for (std::size_t i = 0; i < count; ++i) {
    const SheetPart& part = book.parts[i];
    const std::string_view sheet = sheets[i].name;
    const auto text = p.text_opt(part.path);
    // A full read moved the text out of the package into the part.
    const std::string_view worksheet = text && !text->empty() ? *text : std::string_view(part.xml);
    const auto unavailable = [&] {
      warnings.push_back(fmt::format("A chart on {} is unavailable", sheet));
    };
    // A worksheet without drawings costs one scan for the word.
    if (worksheet.find("drawing") == std::string_view::npos) continue;
    const auto rels = package::relationships_of(p, part.path);
    Lexer lexer(worksheet);
    while (auto tok = lexer.next()) {
      // The word can also occur elsewhere in the worksheet, so the tag name is checked exactly
      // here.
      if (!tok->is_open() || xml::local(tok->name) != "drawing") continue;
      const auto drawing = follow(p, *tok, rels, part.path);
      if (!drawing) {
        unavailable();
        continue;
      }
      // The ids inside a drawing belong to the drawing's own relationships, not to the
      // worksheet's, and their targets are resolved from the drawing's path.
      const auto drawing_rels = package::relationships_of(p, drawing->first);
      Lexer d(drawing->second);
      while (auto c = d.next()) {
        if (!c->is_open() || xml::local(c->name) != "chart") continue;
        const auto chart = follow(p, *c, drawing_rels, drawing->first);
        if (!chart) {
          unavailable();
          continue;
        }
        charts.push_back(read_chart(chart->second, sheet, sheets, left));
      }
    }
  }
  return {std::move(charts), std::move(warnings)};
}

}  // namespace vok_files::format::xlsx
