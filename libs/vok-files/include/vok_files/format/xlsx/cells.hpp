// The XML of cells and of new worksheets. A cell is written from the model alone: numbers
// as whole numbers below 10^15 or in the shortest plain form that reads back as the same
// value (never with an exponent; a number that is not finite as the error #NUM!), text
// always inline (the shared strings part is never added to), a formula with its cached
// value. In a 1904 workbook date cells are written 1462 days earlier, since the model keeps
// date serials in the 1900 system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_files/format/xlsx/styles.hpp"
#include "vok_files/model/content.hpp"

namespace vok_files::format::xlsx {

// The value text of a number cell: 42, -7, 0.1, 1234.5678, 1000000000000000.
std::string number_text(double x);
// One c element at (row, col) with the element prefix (with its colon, may be empty).
std::string cell_xml(std::string_view prefix, std::uint32_t row, std::uint32_t col,
                     std::optional<std::uint32_t> style, const model::Cell& cell, bool date1904);
// The part text of a new worksheet: a bold header row when the first row holds only texts
// above more rows, column widths when some column shows more than 8 characters.
std::string new_sheet_xml(const model::Sheet& sheet, Styles& styles, bool date1904);

}  // namespace vok_files::format::xlsx
