// Delimited text files (csv, tsv) as a workbook of one sheet "Sheet1". The delimiter is
// guessed from the file (comma, semicolon, tab or vertical bar); unquoted numbers become
// number cells, fields that begin with "=" formulas, everything else text. A read for display
// stops after the row that brings the sheet to 100,000 cells and counts the rows left. An edit
// reads the whole file and writes it back in its charset, with its delimiter and line
// endings; cells the edit did not change keep their text exactly as it was in the file (1.50
// stays 1.50, a quoted "007" stays quoted), only changed cells are written anew.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/format.hpp"

namespace vok_files::format::csv {

inline constexpr std::size_t kCellLimit = 100000;

// ",", ";", "\t" or "|".
char delimiter(std::string_view text);
// The one sheet of a delimited text; `limited` stops at the cell limit (display).
model::Sheet parse_upto(std::string_view text, char delimiter, bool limited);
// The CSV text of a sheet: rows to the used size, fields quoted when they must be, every row
// ended by CR LF (`crlf`) or LF.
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
