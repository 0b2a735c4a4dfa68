// The xlsx format (xlsx and xlsm workbooks): read into a workbook of sheets with values,
// formulas, number formats and charts; edited and created by changing the package in place
// (book.hpp, write.cpp): an edit rewrites only the worksheets whose cells changed, and in
// them only the cells that changed, so every other byte of the file's parts stays; the
// workbook part, its relationships, the content types and the styles are touched by small
// textual operations. Sheets that a remaining formula reads cannot be deleted.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_files/format/format.hpp"
#include "vok_files/format/xlsx/book.hpp"

namespace vok_files::format::xlsx {

class Xlsx final : public Format {
 public:
  std::string_view name() const override { return "xlsx"; }
  std::span<const std::string_view> extensions() const override;
  model::Kind kind() const override { return model::Kind::Sheet; }
  Result<model::Content> read(std::string_view bytes) const override;
  Result<std::string> edit(std::string_view bytes,
                           const std::vector<model::Edit>& edits) const override;
  Result<std::string> create(const model::Content& content) const override;
};

// The relationships text without the first Relationship whose Id is `id`.
std::string remove_relationship(std::string_view rels, std::string_view id);
// The workbook text with the defined names of deleted sheet positions dropped, the
// localSheetId of those after them moved down, and renamed sheets followed in every formula.
std::string fix_defined_names(std::string_view workbook, const std::vector<std::size_t>& deleted,
                              const std::vector<model::Sheet>& before,
                              const std::vector<model::Sheet>& after);

}  // namespace vok_files::format::xlsx
