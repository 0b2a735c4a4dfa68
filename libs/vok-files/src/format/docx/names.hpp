// The fixed names of WordprocessingML (ECMA-376, transitional) that the document writers put
// into new parts, beside the package's own (package/names.hpp).
#pragma once

#include <string_view>

#include "package/names.hpp"

namespace vok_files::format::docx {

using package::kDeclaration;
using package::kOfficeDocumentType;
using package::kPackageRelationshipsNamespace;
using package::kRelationshipsNamespace;
using package::kStylesType;

inline constexpr std::string_view kWordNamespace =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kNumberingType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering";
inline constexpr std::string_view kNumberingContentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml";
inline constexpr std::string_view kStylesContentType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml";

}  // namespace vok_files::format::docx
