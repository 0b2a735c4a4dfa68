// The fixed names of SpreadsheetML (ECMA-376, transitional) that the workbook writers put
// into new parts, beside the package's own (package/names.hpp).
#pragma once

#include <string_view>

#include "package/names.hpp"

namespace vok_files::format::xlsx {

using package::kContentTypesNamespace;
using package::kDeclaration;
using package::kOfficeDocumentType;
using package::kPackageRelationshipsNamespace;
using package::kRelationshipsNamespace;
using package::kStylesType;

inline constexpr std::string_view kMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
inline constexpr std::string_view kWorksheetContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";

}  // namespace vok_files::format::xlsx
