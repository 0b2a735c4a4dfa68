// Kind names, cell display, the used size of a sheet and block comparison.
#include "vok_files/model/content.hpp"

#include <cmath>

#include "vok_files/model/kind.hpp"
#include "vok_files/model/rules.hpp"

namespace vok_files::model {

// There is no default label, so a compiler can warn when a new kind is left out; the last return
// serves a value outside the enumeration. `noun` and `chart_kind_name` are built the same way.
std::string_view as_str(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::Markdown:
      return "markdown";
    case Kind::Sheet:
      return "sheet";
    case Kind::Document:
      return "document";
    case Kind::Pdf:
      return "pdf";
    case Kind::Image:
      return "image";
    case Kind::Map:
      return "map";
    case Kind::Model:
      return "model";
  }
  return "text";
}

std::string_view noun(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text file";
    case Kind::Markdown:
      return "Markdown document";
    case Kind::Sheet:
      return "spreadsheet";
    case Kind::Document:
      return "document";
    case Kind::Pdf:
      return "PDF";
    case Kind::Image:
      return "image";
    case Kind::Map:
      return "map";
    case Kind::Model:
      return "3D model";
  }
  return "text file";
}

std::string_view chart_kind_name(ChartKind kind) {
  switch (kind) {
    case ChartKind::Bar:
      return "bar";
    case ChartKind::Column:
      return "column";
    case ChartKind::Line:
      return "line";
    case ChartKind::Area:
      return "area";
    case ChartKind::Pie:
      return "pie";
    case ChartKind::Doughnut:
      return "doughnut";
    case ChartKind::Scatter:
      return "scatter";
    case ChartKind::Unsupported:
      return "unsupported";
  }
  return "unsupported";
}

std::string_view BlockKind::view_name() const {
  switch (type) {
    case Type::Heading:
      return "heading";
    case Type::Paragraph:
      return "paragraph";
    case Type::Bullet:
      return "bullet";
    case Type::Numbered:
      return "numbered";
    case Type::Table:
      return "table";
    case Type::Other:
      return "other";
  }
  return "paragraph";
}

namespace {

// The magnitude with `decimals` decimals and "," between groups of three integer digits.
std::string thousands(double x, int decimals) {
  // The sign is left off while the digits are grouped and put back at the end, so it cannot upset
  // the counting of groups.
  std::string digits = fixed_decimals(std::fabs(x), decimals);
  if (!std::isfinite(x)) return digits;
  const auto point = digits.find('.');
  const std::string integer = digits.substr(0, point);
  const std::string rest = point == std::string::npos ? "" : digits.substr(point);
  std::string grouped;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 and one before the 5, giving 1,234,567. The test for `i > 0` keeps 123 from
    // starting with a comma.
    if (i > 0 && (integer.size() - i) % 3 == 0) grouped += ',';
    grouped += integer[i];
  }
  // A negative value that rounds to zero loses its sign: -0.004 with two decimals shows as 0.00.
  const bool all_zero = digits.find_first_not_of("0.") == std::string::npos;
  return (x < 0 && !all_zero ? "-" : "") + grouped + rest;
}

std::string date_time(double x) {
  auto date = serial_to_date(x);
  if (!date) return plain_number(x);
  // The whole part of the number is the day and the fraction is the time: .75 is 64800 of a day's
  // 86400 seconds and shows as 18:00.
  const double fraction = x - std::trunc(x);
  auto s = static_cast<std::int64_t>(std::round(fraction * 86400));
  // `%` keeps the sign of its left side, so the second step lifts negative seconds into 0 to
  // 86399. The hour then stays at 23 or below and the text fits the buffer.
  s = ((s % 86400) + 86400) % 86400;
  // Midnight shows the date alone. Other times show hours and minutes, with leftover seconds cut
  // off.
  if (s == 0) return *date;
  char buf[16];
  std::snprintf(buf, sizeof buf, " %02d:%02d", static_cast<int>(s / 3600),
                static_cast<int>((s / 60) % 60));
  return *date + buf;
}

}  // namespace

// The number format applies to numbers only; text, errors and booleans show the same whatever
// `fmt` says. A date format on a number that has no date falls back to the plain number.
std::string Cell::display() const {
  switch (value.type()) {
    case CellValue::Type::Empty:
      return "";
    case CellValue::Type::Text:
    case CellValue::Type::Error:
      return value.as_text();
    case CellValue::Type::Bool:
      return value.as_bool() ? "TRUE" : "FALSE";
    case CellValue::Type::Number:
      break;
  }
  const double x = value.as_number();
  switch (fmt.kind) {
    case Fmt::Kind::General:
      return plain_number(x);
    case Fmt::Kind::Date: {
      auto date = serial_to_date(x);
      return date ? *date : plain_number(x);
    }
    case Fmt::Kind::DateTime:
      return date_time(x);
    case Fmt::Kind::Percent:
      // The stored value is the fraction: 0.125 with one decimal shows as 12.5%.
      return fixed_decimals(x * 100, fmt.decimals) + "%";
    case Fmt::Kind::Fixed:
      return fixed_decimals(x, fmt.decimals);
    case Fmt::Kind::Thousands:
      return thousands(x, fmt.decimals);
  }
  return plain_number(x);
}

// Counted from A1, so empty rows and columns before the cells are included: cells C2 and A5 give 5
// rows and 3 columns. The last key holds the last row because the keys are ordered by row first;
// the widest column can be in any row, so all cells are looked at.
std::pair<std::uint32_t, std::uint32_t> Sheet::size() const {
  if (cells.empty()) return {0, 0};
  std::uint32_t cols = 0;
  for (const auto& [key, cell] : cells) cols = std::max(cols, key.col + 1);
  return {cells.rbegin()->first.row + 1, cols};
}

// The row half of `size`, without its walk over all the cells.
std::uint32_t Sheet::used_rows() const {
  return cells.empty() ? 0 : cells.rbegin()->first.row + 1;
}

std::string Sheet::range() const {
  const auto [rows, cols] = size();
  // An empty sheet has to be caught here, since `cols - 1` would wrap round to the largest
  // unsigned value. For 5 rows and 3 columns the result is A1:C5.
  if (rows == 0 && cols == 0) return "A1";
  return "A1:" + col_name(cols - 1) + std::to_string(rows);
}

// The starting layout for a document made from blocks alone. The values lie within the ranges that
// a layout edit accepts.
Document Document::standard(std::vector<Block> blocks) {
  Document d;
  d.margin_top = d.margin_right = d.margin_bottom = d.margin_left = 1.0;
  d.line_spacing = 1.15;
  d.paragraph_before = 0;
  d.paragraph_after = 8;
  d.character_spacing = 0;
  d.blocks = std::move(blocks);
  return d;
}

Block Block::create(BlockKind kind, std::string text) {
  Block b;
  b.kind = std::move(kind);
  b.text = std::move(text);
  return b;
}

// Compares what a block shows. `origin` is left out, so blocks with equal kind, text and rows are
// the same even when their origins differ.
bool Block::same(const Block& other) const {
  return kind == other.kind && text == other.text && rows == other.rows;
}

}  // namespace vok_files::model
