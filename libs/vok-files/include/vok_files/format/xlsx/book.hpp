// A workbook read twice over: into the document model (sheets of cells) that the tool and
// the viewer work on, and into a `Book` that remembers, byte for byte, what the model cannot
// hold, so that writing (write.cpp) changes only the cells an edit touched and copies every
// other byte of the package. Every part is scanned with the XML lexer; the pieces that must
// survive a rewrite (the workbook's sheet tags, whole worksheet parts, each c element, each
// xf element, the other attributes of each row element) are kept as the text they were
// written with.
//
// Two modes: a viewing read (`full` false, the format's read) stops loading a sheet at the
// row where it already holds 100,000 cells, counts the rows it left, and keeps no raw XML; a
// full read (edits and new files) loads every cell and keeps the raw XML. Formulas are then
// recalculated by the formula engine unless a sheet was cut short.
//
// An edit of cells and clears only (no formula written, none in the workbook) reads just the
// rows it names (`Rows`): the other rows are kept as the spans of their tags and cells and
// written back as a whole-sheet edit writes them, so a one-cell edit of a sheet of millions of
// cells holds the part's text and its new text, not a model of every cell. A sheet the
// rows-only read cannot copy that way (a formula, rows or cells out of order, cells outside
// a row or with something between them) sets `Book::needs_all` and the edit reads it whole.
//
// The model takes only sheet names, cell places, values, formulas and number formats; sheet
// visibility, defined names, merged cells, widths, heights, hyperlinks and every other cell
// format attribute stay in the package as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/error.hpp"
#include "vok_files/format/numbers.hpp"
#include "vok_files/format/xlsx/styles.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/package/package.hpp"
#include "vok_files/xml/lexer.hpp"

namespace vok_files::format::xlsx {

inline constexpr std::size_t kViewCells = 100000;

// The rows (0-based, both ends included) a rows-only read models.
struct Rows {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  bool has(std::uint32_t row) const;
};

// A row a rows-only read did not model: its start tag and its c elements, one run of bytes.
struct KeptRow {
  std::uint32_t index = 0;
  xml::Span tag;
  xml::Span cells;  // empty when the row holds no c element
};

// One c element of a worksheet as the file has it (full reads only).
struct RawCell {
  xml::Span span;                           // in the part's text: its start tag to its end
  std::optional<std::string> shared_index;  // `si` of its shared formula
  std::optional<std::uint32_t> style;       // `s`, when numeric
  bool modeled = false;                     // the model holds a Cell for it
};

// A worksheet that was read. Offsets are into the part's text as read.
struct SheetPart {
  model::Sheet sheet;  // origin: this part's position in Book::parts
  std::string name;    // the sheet name as read (edits rename the model sheet, not this)
  std::string path;    // the part name
  std::string xml;     // the whole part (full reads only)
  std::string prefix;  // the worksheet root's namespace prefix with its colon, or empty
  std::size_t data_start = 0, data_end = 0;   // the sheetData element
  std::map<std::uint32_t, std::string> rows;  // the other attributes of each row element
  std::map<model::CellKey, RawCell> raw;      // every c element (full reads only)
  // A rows-only read: the rows it did not model, in order, and the extent (rows, columns) of
  // their cells that hold something.
  std::vector<KeptRow> kept;
  std::pair<std::uint32_t, std::uint32_t> kept_size{0, 0};

  // The c element of a raw cell as written.
  std::string_view text_of(const RawCell& cell) const { return cell.span.of(xml); }

  // The part's new text after its cells changed from `before` to `after` (sheet_write.cpp):
  // only sheetData is rebuilt, and in it every cell that did not change is copied as written.
  std::string rewrite(const model::Cells& before, const model::Sheet& after, Styles& styles,
                      bool date1904) const;
  // The same as pieces of `xml` (the base, left empty for the caller to move `xml` into) and
  // the text written anew.
  package::Spliced rewrite_pieces(const model::Cells& before, const model::Sheet& after,
                                  Styles& styles, bool date1904) const;
};

// One sheet element of the workbook part, in workbook order.
struct Entry {
  std::optional<std::size_t> part;  // the worksheet read for it; none for chart sheets and
                                    // sheets whose part cannot be found
  std::string xml;                  // the sheet tag exactly as written
  std::string name;                 // its name, unescaped
};

struct Book {
  package::Package package;
  std::string workbook_path;
  std::vector<Entry> entries;
  std::vector<SheetPart> parts;
  Styles styles;
  bool date1904 = false;
  // A rows-only read met what it cannot copy around its rows: read the workbook whole.
  bool needs_all = false;

  // Reads the book of a package (see the top of this file); `only` (full reads) models just
  // those rows. Error::Format: the package's texts ("the file has no {}", "{} is not
  // UTF-8"), "sheet {} has no cell data", "the workbook has no worksheet VOK can read", or
  // the recalculation's budget.
  static Result<Book> read(package::Package package, bool full, const Rows* only = nullptr);

  // The model: a copy of each part's sheet, the charts and the chart warnings, then a note
  // for every entry that is not a worksheet ("{} is a chart sheet and is not shown here.").
  model::Workbook model() const;
  // The same, moving the sheets out of the book.
  model::Workbook into_model() &&;

  // Error::Input when a sheet that `after` deletes is read by a formula that stays.
  Status check_deletions(const std::vector<model::Sheet>& after) const;
  // The new file: the package as read with only what changed from `before` to `after`
  // rewritten (write.cpp).
  Result<std::string> write(const model::Workbook& before, const std::vector<model::Sheet>& after);
};

// The namespace prefix with its colon of the first start tag of that local name ("x:" for
// x:worksheet), empty when it is unprefixed or absent.
std::string prefix_of(std::string_view xml, std::string_view local_name);
// The 0-based index of the last row element of a worksheet text (found from the end, by its
// `r`), or none when that row has no readable `r`.
std::optional<std::uint32_t> last_row(std::string_view worksheet, std::string_view prefix);
// The attributes of a row's start tag other than r and spans, as a rewrite writes them back.
std::string row_attributes(std::string_view attr_text);
// The number format a cell format with this numFmtId shows, given the custom codes.
model::Fmt number_format(std::uint32_t id, const std::map<std::uint32_t, std::string>& codes);

}  // namespace vok_files::format::xlsx
