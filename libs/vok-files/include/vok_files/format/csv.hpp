// Delimited text files (csv, tsv) as a workbook of one sheet "Sheet1". The delimiter is
// guessed from the file (comma, semicolon, tab or vertical bar) by the same quote rule the
// reader follows (a quote opens a quoted field only at the start of a field); unquoted
// numbers become number cells, fields that begin with "=" formulas, everything else text. A
// read for display stops after the row that brings the sheet to 100,000 cells and counts the
// rows left. An edit reads the whole file and writes it back in its charset, with its
// delimiter: rows it did not change are copied byte for byte (line endings included), and in
// a changed row the cells it did not change keep their text exactly as it was in the file
// (1.50 stays 1.50, a quoted "007" stays quoted); only changed cells are written anew, numbers
// in the shortest form that reads back as the same number. An edit whose values lie more
// than 100,000 empty rows and fields past the end of the file is refused before anything is
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/format.hpp"
#include "vok_files/model/edit.hpp"

namespace vok_files::format::csv {

inline constexpr std::size_t kCellLimit = 100000;
// The empty rows and fields an edit may add to reach its values.
inline constexpr std::uint64_t kGrowthLimit = 100000;

// ",", ";", "\t" or "|".
char delimiter(std::string_view text);
// The rows of a delimited text as the reader counts them.
std::uint32_t row_count(std::string_view text, char delimiter);

// What a cell edit adds to a text of `rows` rows to reach its values: the empty rows below
// the end of the file and the empty fields to the left of the values.
struct Growth {
  std::uint64_t rows = 0;
  std::uint64_t fields = 0;
  std::uint64_t empty() const { return rows + fields; }
  // About two bytes per row (a line end and a field) and one per field, in KB rounded up.
  std::uint64_t kilobytes() const { return (rows * 2 + fields + 1023) / 1024; }
};
// None for a cell that does not read or rows without a value.
std::optional<Growth> growth(const model::Edit::Cell& edit, std::uint32_t rows);
// The one sheet of a delimited text, recalculated; `limited` stops at the cell limit
// (display). Fails only when the formulas exceed the recalculation budget (recalc.hpp).
Result<model::Sheet> parse_upto(std::string_view text, char delimiter, bool limited);
// The CSV text of a new sheet: rows to the used size, fields quoted when they must be,
// numbers in their shortest exact form, every row ended by CR LF (`crlf`) or LF.
std::string write(const model::Sheet& sheet, char delimiter, bool crlf);

class Csv final : public Format {
 public:
  std::string_view name() const override { return "csv"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Sheet; }
  Result<model::Content> read(std::string_view bytes) const override;
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

}  // namespace vok_files::format::csv
