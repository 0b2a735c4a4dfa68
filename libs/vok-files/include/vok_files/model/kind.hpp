// The kind of a file, one byte. The codes and their names are fixed: they appear in tool
// output and in the JSON the user interface receives; the nouns name them in sentences.
//
//   0 text "text file"          4 pdf "PDF"
//   1 markdown "Markdown document"  5 image "image"
//   2 sheet "spreadsheet"       6 map "map"
//   3 document "document"       7 model "3D model" (shown, never edited)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vok_files::model {

enum class Kind : std::uint8_t { Text, Markdown, Sheet, Document, Pdf, Image, Map, Model };

// Every kind in code order.
inline constexpr std::array<Kind, 8> kAllKinds = {Kind::Text,     Kind::Markdown, Kind::Sheet,
                                                  Kind::Document, Kind::Pdf,      Kind::Image,
                                                  Kind::Map,      Kind::Model};

// "text", "markdown", "sheet", "document", "pdf", "image", "map", "model".
std::string_view as_str(Kind kind);
// "text file", "Markdown document", "spreadsheet", "document", "PDF", "image", "map",
// "3D model".
std::string_view noun(Kind kind);

}  // namespace vok_files::model
