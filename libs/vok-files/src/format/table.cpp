// The format table, the model-file table, and the table entries whose formats this build
// does not read yet.
#include <array>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_files/format/csv.hpp"
#include "vok_files/format/docx.hpp"
#include "vok_files/format/format.hpp"
#include "vok_files/format/text.hpp"
#include "vok_files/format/xlsx.hpp"

namespace vok_files {

namespace {

// A format whose reader and writer are not part of this build: every operation answers that
// it is not available yet (the PDF and image formats refuse changes for good, with their own
// words).
class Unavailable final : public Format {
 public:
  constexpr Unavailable(std::string_view name, std::string_view label,
                        std::span<const std::string_view> extensions, model::Kind kind,
                        std::string_view refuse_change = {})
      : name_(name),
        label_(label),
        extensions_(extensions),
        kind_(kind),
        refuse_change_(refuse_change) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> extensions() const override { return extensions_; }
  model::Kind kind() const override { return kind_; }
  Result<model::Content> read(std::string_view) const override {
    return std::unexpected(
        Error::format(fmt::format("reading {} files is not available yet", label_)));
  }
  Result<std::string> edit(std::string_view, const std::vector<model::Edit>&) const override {
    return std::unexpected(refusal("changing"));
  }
  Result<std::string> create(const model::Content&) const override {
    return std::unexpected(refusal("writing"));
  }

 private:
  Error refusal(std::string_view what) const {
    if (!refuse_change_.empty()) return Error::input(std::string(refuse_change_));
    return Error::input(fmt::format("{} {} files is not available yet", what, label_));
  }

  std::string_view name_, label_;
  std::span<const std::string_view> extensions_;
  model::Kind kind_;
  std::string_view refuse_change_;
};

constexpr std::array<std::string_view, 1> kPdf = {"pdf"};
constexpr std::array<std::string_view, 6> kImage = {"png", "jpg", "jpeg", "gif", "webp", "svg"};
constexpr std::array<std::string_view, 1> kGeoJson = {"geojson"};

const format::xlsx::Xlsx kXlsxFormat;
const format::csv::Csv kCsvFormat;
const format::docx::Docx kDocxFormat;
const format::text::Markdown kMarkdownFormat;
const Unavailable kPdfFormat(
    "pdf", "PDF", kPdf, model::Kind::Pdf,
    "VOK reads PDFs but does not change them; write a new file (a .docx or .md) instead");
const Unavailable kImageFormat(
    "image", "image", kImage, model::Kind::Image,
    "VOK shows images but does not change them; make a new one (code.run can draw one)");
const Unavailable kGeoJsonFormat("geojson", "GeoJSON", kGeoJson, model::Kind::Map);

const std::array<const Format*, 7> kTable = {&kXlsxFormat,     &kCsvFormat, &kDocxFormat,
                                             &kMarkdownFormat, &kPdfFormat, &kImageFormat,
                                             &kGeoJsonFormat};

constexpr std::array<ViewOnly, 3> kViewOnly = {
    ViewOnly{"ifc", "application/x-step", model::Kind::Model},
    ViewOnly{"glb", "model/gltf-binary", model::Kind::Model},
    ViewOnly{"stl", "model/stl", model::Kind::Model}};

std::uint32_t le32(std::string_view s, std::size_t at) {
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
    ok = (head.size() >= 84 && 84 + 50 * std::uint64_t{le32(head, 80)} == total) ||
         (head.size() >= 5 && head.starts_with("solid"));
  }
  if (ok) return {};
  return std::unexpected(Error::format(
      fmt::format("This {} file has an invalid header", vok_core::text::ascii_upper(extension))));
}

}  // namespace vok_files
