// Carrying out parsed edits. `apply_sheet` changes a workbook (cells, ranges, sheets, find and
// replace) and then recalculates every formula once; `apply_document` replaces, inserts and
// deletes blocks by the numbers a read showed (working from the end so every number names the
// block it meant), changes layout and replaces text; `apply_text` replaces text in a plain
// text. The first failing edit ends the call with Error::Input; the model is then partly
// changed and every caller drops it and writes nothing, so to the outside an edit list
// applies as a whole or not at all.
//
// `typed` is the one place where a JSON value becomes a cell: null and blank texts empty it,
// "=..." is a formula, typed numbers, "12.5%", "true"/"false", dates into date cells, and
// anything else text exactly as given; the format of the cell overwritten survives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vok_files/error.hpp"
#include "vok_files/model/content.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/model/kind.hpp"

namespace vok_files::model {

Status apply_sheet(Workbook& workbook, const std::vector<Edit>& edits);
// The index of the sheet an edit names (the first sheet when none), ASCII case folded.
Result<std::size_t> find_sheet(const std::vector<Sheet>& sheets,
                               const std::optional<std::string>& wanted);
// Writes rows of values with their top-left corner at (row, col). Fails, writing nothing, when
// a value would land beyond XFD1048576.
Status put(Sheet& sheet, std::uint32_t row, std::uint32_t col, const Grid& rows);
// The cell a typed value makes over a cell of format `fmt`; none empties the place.
std::optional<Cell> typed(const Value& value, Fmt fmt);
// "`{edit}` does not apply here: {what this kind of file takes}".
Error wrong(Kind kind, const Edit& edit);

Status apply_document(Document& document, const std::vector<Edit>& edits);
Status apply_text(std::string& text, const std::vector<Edit>& edits);

}  // namespace vok_files::model
