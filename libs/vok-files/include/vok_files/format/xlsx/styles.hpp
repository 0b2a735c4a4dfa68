// The styles part of a workbook as read, and the cell formats that writing adds to it.
//
// A written cell carries a model number format (`Fmt`) and, when it replaces a cell of the
// file, that cell's style index. The file knows only style records (xf elements of cellXfs)
// that point at number formats, so `style_for` turns (base style, Fmt) into the index of a
// record that looks like the base and shows the number in that format, adding a numFmt and an
// xf to the part when none fits. The part is changed as text in place: new elements are
// inserted and count attributes set to the number of records known; every other byte stays.
// Nothing here fails: where the part gives no place for an addition (no cellXfs, a damaged
// numFmts) the cell keeps its base style, and no record ever points at a number format the
// part does not define.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_files/model/content.hpp"

namespace vok_files::format::xlsx {

struct Styles {
  std::string xml;                  // the styles part; empty when the workbook has none
  std::string prefix;               // of its styleSheet element, with the colon, or empty
  std::vector<model::Fmt> fmts;     // the number format of each cell format, by index
  std::vector<std::string> xfs;     // each xf element of cellXfs as written, by index
  std::optional<std::string> path;  // the part name, when the workbook names one
  std::map<std::uint32_t, std::string> num_fmts;  // numFmtId -> formatCode
  // Cell formats this write added: (base style, numFmtId) -> index.
  std::map<std::pair<std::optional<std::uint32_t>, std::uint32_t>, std::uint32_t> xf_cache;
  // The bold header format of new sheets: not made yet (none), made (an index, or none when
  // the part has no place for it).
  std::optional<std::optional<std::uint32_t>> header;
  bool changed = false;  // the part must be written back

  // The style index to write for a cell replacing one of style `base` with format `fmt`;
  // none: no `s` attribute.
  std::optional<std::uint32_t> style_for(std::optional<std::uint32_t> base, model::Fmt fmt);
  // The bold record for header rows of new sheets, made at most once per write.
  std::optional<std::uint32_t> header_style();
};

// The start tag with attribute `name` set to `value` (escaped): an existing value between
// double quotes is replaced, anything else adds the attribute before the tag's end.
std::string set_attr(std::string_view tag, std::string_view name, std::string_view value);

}  // namespace vok_files::format::xlsx
