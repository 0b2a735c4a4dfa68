// Two views of an opened file. The page (File::page) is the viewer's JSON object: the file's
// identity and its content in structured form, sheets bounded to 5,000 rows and 200 columns.
// The listing (File::listing) is the plain text the model reads through files.read: numbered
// lines, pipe tables of sheets, numbered Markdown blocks, a note for an image; it stays within
// about 12,000 bytes and, when cut, ends with a note on how to read on and gives that
// continuation ("from 41", or a cell range) as a hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "vok_files/error.hpp"
#include "vok_files/model/content.hpp"

namespace vok_files {
struct File;
}  // namespace vok_files

namespace vok_files::view {

inline constexpr std::size_t kBudget = 12000;

// The part of a file a listing asks for.
struct Window {
  std::optional<std::uint64_t> from{};  // first line (texts) or block (documents), 1-based
  std::optional<std::string> sheet{};   // the one sheet of a workbook
  std::optional<std::string> range{};   // cells such as A1:D40
};

using Listing = std::pair<std::string, std::optional<std::string>>;

nlohmann::ordered_json sheet_page(const model::Sheet& sheet);
Listing text_listing(const File& file, std::string_view text, std::uint64_t from);
Result<Listing> sheet_listing(const model::Sheet& sheet, const std::optional<std::string>& range,
                              std::size_t budget);
// A cell as a listing shows it: display text on one line, at most 80 characters, and the
// formula after it.
std::string cell_text(const model::Sheet& sheet, std::uint32_t row, std::uint32_t col);

}  // namespace vok_files::view
