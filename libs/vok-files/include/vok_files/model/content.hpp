// The one editable in-memory form of every file the files tool and the viewer open: sheets of
// cells, documents of blocks, plain text and images. A format reads its bytes into a
// Content and writes a Content back; edits change it in place; the formula engine computes
// the cells of a Workbook. The model is plain owned data: no back references, no sharing, no
// locking; one reader builds it, one applier changes it, and it is dropped with the request.
//
// Cells are keyed by 0-based (row, column) and kept in row-major order, only where they
// exist. Dates are spreadsheet serials (25569 is 1970-01-01); a block's text is inline
// Markdown; layout is in points (spacing), inches (margins) and multiples of single spacing.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vok_files::model {

// How a number value is shown: a kind and, for the last three kinds, a count of decimals.
struct Fmt {
  enum class Kind : std::uint8_t { General, Date, DateTime, Percent, Fixed, Thousands };
  Kind kind = Kind::General;
  std::uint8_t decimals = 0;

  static constexpr Fmt general() { return {}; }
  static constexpr Fmt date() { return {Kind::Date, 0}; }
  static constexpr Fmt date_time() { return {Kind::DateTime, 0}; }
  static constexpr Fmt percent(std::uint8_t d) { return {Kind::Percent, d}; }
  static constexpr Fmt fixed(std::uint8_t d) { return {Kind::Fixed, d}; }
  static constexpr Fmt thousands(std::uint8_t d) { return {Kind::Thousands, d}; }

  bool has_decimals() const { return kind >= Kind::Percent; }
  // Equal kinds and, where they matter, equal decimals.
  friend bool operator==(const Fmt& a, const Fmt& b) {
    return a.kind == b.kind && (!a.has_decimals() || a.decimals == b.decimals);
  }
};

// The typed value of a cell, or of a formula cell its last computed result.
class CellValue {
 public:
  enum class Type : std::uint8_t { Empty, Number, Text, Bool, Error };

  CellValue() = default;
  static CellValue number(double x) {
    CellValue v;
    v.type_ = Type::Number;
    v.number_ = x;
    return v;
  }
  static CellValue text(std::string s) {
    CellValue v;
    v.type_ = Type::Text;
    v.text_ = std::move(s);
    return v;
  }
  static CellValue boolean(bool b) {
    CellValue v;
    v.type_ = Type::Bool;
    v.number_ = b ? 1 : 0;
    return v;
  }
  // A spreadsheet error such as "#VALUE!".
  static CellValue error(std::string s) {
    CellValue v;
    v.type_ = Type::Error;
    v.text_ = std::move(s);
    return v;
  }

  Type type() const { return type_; }
  bool is_empty() const { return type_ == Type::Empty; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_text() const { return type_ == Type::Text; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_error() const { return type_ == Type::Error; }
  double as_number() const { return number_; }
  bool as_bool() const { return number_ != 0; }
  // The text of a Text or Error value (empty for the others).
  const std::string& as_text() const { return text_; }

  friend bool operator==(const CellValue& a, const CellValue& b) {
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
      case Type::Empty:
        return true;
      case Type::Number:
      case Type::Bool:
        return a.number_ == b.number_;
      default:
        return a.text_ == b.text_;
    }
  }

 private:
  Type type_ = Type::Empty;
  double number_ = 0;
  std::string text_;
};

struct Cell {
  std::optional<std::string> formula;  // without the leading "="
  CellValue value;
  Fmt fmt;

  // How the cell shows: empty, the text or error as stored, TRUE/FALSE, or the number by
  // its format.
  std::string display() const;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// A cell's place: 0-based row and column, ordered row first.
struct CellKey {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  friend auto operator<=>(const CellKey&, const CellKey&) = default;
};

using Cells = std::map<CellKey, Cell>;

struct Sheet {
  std::optional<std::size_t> origin;  // position among the sheets as read; none when added
  std::string name;
  Cells cells;
  std::uint32_t unread_rows = 0;  // rows of the source a bounded read did not load

  // (largest row index + 1, largest column index + 1) over the stored cells; (0, 0) empty.
  std::pair<std::uint32_t, std::uint32_t> size() const;
  // The largest row index + 1 (the first half of size(), without a scan).
  std::uint32_t used_rows() const;
  // "A1" for an empty sheet, else "A1:" and the last used column and row (A1:D9).
  std::string range() const;

  friend bool operator==(const Sheet&, const Sheet&) = default;
};

enum class ChartKind : std::uint8_t {
  Bar,
  Column,
  Line,
  Area,
  Pie,
  Doughnut,
  Scatter,
  Unsupported
};

// "bar", "column", "line", "area", "pie", "doughnut", "scatter", "unsupported".
std::string_view chart_kind_name(ChartKind kind);

struct ChartSeries {
  std::string name;
  std::vector<std::string> categories;
  std::vector<double> values;
  std::vector<double> x_values;  // scatter charts only
  friend bool operator==(const ChartSeries&, const ChartSeries&) = default;
};

struct Chart {
  std::string sheet;
  std::string title;
  std::vector<ChartSeries> series;
  bool sampled = false;
  ChartKind kind = ChartKind::Unsupported;
  friend bool operator==(const Chart&, const Chart&) = default;
};

struct Workbook {
  std::vector<Sheet> sheets;  // tab order
  std::vector<Chart> charts;  // read only
  std::vector<std::string> chart_warnings;
  friend bool operator==(const Workbook&, const Workbook&) = default;
};

struct SectionMargins {
  double top = 0, right = 0, bottom = 0, left = 0;  // inches
  friend bool operator==(const SectionMargins&, const SectionMargins&) = default;
};

struct BlockKind {
  enum class Type : std::uint8_t { Heading, Paragraph, Bullet, Numbered, Table, Other };
  Type type = Type::Paragraph;
  std::uint8_t level = 0;  // Heading: 1 is the top; Bullet, Numbered: nesting from 0
  std::string label;       // Other: what the element is

  static BlockKind heading(std::uint8_t level) { return {Type::Heading, level, {}}; }
  static BlockKind paragraph() { return {Type::Paragraph, 0, {}}; }
  static BlockKind bullet(std::uint8_t level) { return {Type::Bullet, level, {}}; }
  static BlockKind numbered(std::uint8_t level) { return {Type::Numbered, level, {}}; }
  static BlockKind table() { return {Type::Table, 0, {}}; }
  static BlockKind other(std::string label) { return {Type::Other, 0, std::move(label)}; }

  // "heading", "paragraph", "bullet", "numbered", "table", "other".
  std::string_view view_name() const;
  friend bool operator==(const BlockKind&, const BlockKind&) = default;
};

struct Block {
  std::optional<std::size_t> origin;           // position of the source element; none when created
  std::string text;                            // inline Markdown; a line break is "\n"
  std::vector<std::vector<std::string>> rows;  // Table blocks only
  BlockKind kind;
  double line_spacing = 0, paragraph_before = 0, paragraph_after = 0, character_spacing = 0;
  bool line_override = false, before_override = false, after_override = false,
       character_override = false;

  // A block of that kind and text: no origin, no rows, spacing 0, no overrides.
  static Block create(BlockKind kind, std::string text);
  // The block as Markdown: one line, or several for a table.
  std::string to_markdown() const;
  // Same kind (level, label), text and rows; origin and spacing are not compared.
  bool same(const Block& other) const;

  friend bool operator==(const Block&, const Block&) = default;
};

struct Document {
  std::optional<double> margin_top, margin_right, margin_bottom, margin_left;  // inches
  std::vector<SectionMargins> section_margins;
  double line_spacing = 0;  // multiple of single spacing
  double paragraph_before = 0, paragraph_after = 0, character_spacing = 0;  // points
  std::vector<Block> blocks;
  std::uint64_t unread_blocks = 0;  // block elements after `blocks` a bounded read did not load

  // A document of one-inch margins, line spacing 1.15, 0 points before and 8 after each
  // paragraph and no character spacing: a new page's layout, and the defaults of documents
  // that do not say otherwise.
  static Document standard(std::vector<Block> blocks = {});

  friend bool operator==(const Document&, const Document&) = default;
};

// An image shown and never edited.
struct Image {
  std::string media_type;
  std::optional<std::uint32_t> width, height;
  friend bool operator==(const Image&, const Image&) = default;
};

// What an opened file holds: its text (LF line endings), a workbook, a document or an image.
using Content = std::variant<std::string, Workbook, Document, Image>;

}  // namespace vok_files::model
