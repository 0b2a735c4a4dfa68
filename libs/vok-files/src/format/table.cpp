// The format table and the model-file table.
#include <array>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/format/docx.hpp"
#include "vok_files/format/format.hpp"
#include "vok_files/format/geojson.hpp"
#include "vok_files/format/image.hpp"
#include "vok_files/format/pdf.hpp"
#include "vok_files/format/text.hpp"
#include "vok_files/format/xlsx.hpp"

namespace vok_files {

namespace {

// Keeps one constant object per format and a table of pointers to them, which a lookup by name
// walks in order, beside a second table of formats that are only checked by their header. The
// objects and both tables last as long as the program, so the pointers and spans handed out stay
// valid.
const format::xlsx::Xlsx kXlsxFormat;
const format::csv::Csv kCsvFormat;
const format::docx::Docx kDocxFormat;
const format::text::Markdown kMarkdownFormat;
const format::pdf::Pdf kPdfFormat;
const format::image::Image kImageFormat;
const format::geojson::GeoJson kGeoJsonFormat;

const std::array<const Format*, 7> kTable = {&kXlsxFormat,     &kCsvFormat, &kDocxFormat,
                                             &kMarkdownFormat, &kPdfFormat, &kImageFormat,
                                             &kGeoJsonFormat};

// Each extension here needs its own branch in preflight; without one, every such file is refused.
constexpr std::array<ViewOnly, 3> kViewOnly = {
    ViewOnly{"ifc", "application/x-step", model::Kind::Model},
    ViewOnly{"glb", "model/gltf-binary", model::Kind::Model},
    ViewOnly{"stl", "model/stl", model::Kind::Model}};

std::uint32_t le32(std::string_view s, std::size_t at) {
  // Each byte goes through unsigned char first, since a signed char of 0x80 or more would spread
  // its sign over the higher bits. Bytes 02 01 00 00 give 258. The caller checks that at + 4 bytes
  // exist.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

std::span<const Format* const> format_table() {
  return kTable;
}

const Format* format_named(std::string_view name) {
  for (const Format* f : kTable)
    if (f->name() == name) return f;
  return nullptr;
}

std::span<const ViewOnly> view_only_table() {
  return kViewOnly;
}

Status ViewOnly::preflight(std::string_view head, std::uint64_t total) const {
  bool ok = false;
  if (extension == "ifc") {
    ok = head.size() >= 13 && head.starts_with("ISO-10303-21;");
  } else if (extension == "glb") {
    ok = head.size() >= 12 && head.starts_with("glTF") && le32(head, 4) == 2 &&
         le32(head, 8) == total;
  } else if (extension == "stl") {
    // A binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes per triangle: 2
    // triangles make 184 bytes. The product is 64 bits wide, as a large count times 50 overflows
    // 32.
    ok = (head.size() >= 84 && 84 + 50 * std::uint64_t{le32(head, 80)} == total) ||
         (head.size() >= 5 && head.starts_with("solid"));
  }
  if (ok) return {};
  return std::unexpected(Error::format(
      fmt::format("This {} file has an invalid header", vok_core::text::ascii_upper(extension))));
}

}  // namespace vok_files
