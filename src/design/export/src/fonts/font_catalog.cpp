/*
 * Pairs twelve font files linked into the program with a table of measured facts about them, and
 * answers lookups on the result. The macros declare the start and end symbols of each file and its
 * licence, and build joins these by index with the rows of measured. The catalogue is made once,
 * on the first call of fonts, and the other lookups go through fonts, so the pointers and
 * references they return stay valid until the program ends.
 */
#include "vok_design_export/fonts/font_catalog.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

// The embedded files (font_files.S, made by the build from fonts/node_modules).
#define VOK_FONT_SYMBOLS(i)                                                 \
  extern "C" const char vok_font_##i##_woff2[], vok_font_##i##_woff2_end[], \
      vok_font_##i##_license[], vok_font_##i##_license_end[];
VOK_FONT_SYMBOLS(0)
VOK_FONT_SYMBOLS(1)
VOK_FONT_SYMBOLS(2)
VOK_FONT_SYMBOLS(3)
VOK_FONT_SYMBOLS(4)
VOK_FONT_SYMBOLS(5)
VOK_FONT_SYMBOLS(6)
VOK_FONT_SYMBOLS(7)
VOK_FONT_SYMBOLS(8)
VOK_FONT_SYMBOLS(9)
VOK_FONT_SYMBOLS(10)
VOK_FONT_SYMBOLS(11)
#undef VOK_FONT_SYMBOLS

namespace vok_design_export {
namespace {

struct Measured {
  std::string_view family;
  std::size_t length;
  std::string_view sha256;
  double line_height;
  std::uint16_t min_weight;
  std::uint16_t max_weight;
  std::uint32_t covered;
  std::span<const CodeRange> coverage;
};

// A lambda per row gives each font its own static ranges array, so the span in Measured still
// points at live data after the call returns.
#define VOK_FONT(family, length, sha, line, lo, hi, count, ...) \
  []() -> Measured {                                            \
    static constexpr CodeRange ranges[] = __VA_ARGS__;          \
    return {family, length, sha, line, lo, hi, count, ranges};  \
  }(),

const std::array<Measured, 12>& measured() {
  static const std::array<Measured, 12> table = {{
#include "fonts/font_tables.inc"
  }};
  return table;
}
#undef VOK_FONT

std::string_view between(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

#define VOK_FONT_FILES(i)                                           \
  {                                                                 \
    between(vok_font_##i##_woff2, vok_font_##i##_woff2_end),        \
        between(vok_font_##i##_license, vok_font_##i##_license_end) \
  }

std::array<CatalogFont, 12> build() {
  const std::array<std::pair<std::string_view, std::string_view>, 12> files = {{
      VOK_FONT_FILES(0),
      VOK_FONT_FILES(1),
      VOK_FONT_FILES(2),
      VOK_FONT_FILES(3),
      VOK_FONT_FILES(4),
      VOK_FONT_FILES(5),
      VOK_FONT_FILES(6),
      VOK_FONT_FILES(7),
      VOK_FONT_FILES(8),
      VOK_FONT_FILES(9),
      VOK_FONT_FILES(10),
      VOK_FONT_FILES(11),
  }};
  std::array<CatalogFont, 12> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Row i must describe the file embedded under symbol number i, as the index is their only
    // link.
    const Measured& m = measured()[i];
    out[i] = CatalogFont{m.family,     files[i].first, files[i].second, m.sha256,  m.line_height,
                         m.min_weight, m.max_weight,   m.covered,       m.coverage};
  }
  return out;
}
#undef VOK_FONT_FILES

}  // namespace

bool CatalogFont::covers(char32_t c) const {
  // The last range starting at or before c is the one that could hold it, which needs sorted
  // ranges that do not overlap. With ranges 32-126 and 160-255, 130 lands on the first and fails
  // because 130 > 126.
  auto it = std::upper_bound(coverage.begin(), coverage.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == coverage.begin()) return false;
  return c <= std::prev(it)->last;
}

std::span<const CatalogFont> fonts() {
  static const std::array<CatalogFont, 12> catalog = build();
  return catalog;
}

const CatalogFont& default_font() {
  return fonts()[0];
}

const CatalogFont* identify(std::string_view bytes) {
  for (const CatalogFont& font : fonts()) {
    // A length match settles the answer, so the search counts on no two embedded files having the
    // same length.
    if (font.woff2.size() == bytes.size()) return font.woff2 == bytes ? &font : nullptr;
  }
  return nullptr;
}

const CatalogFont* find_family(std::string_view family) {
  for (const CatalogFont& font : fonts()) {
    if (font.family == family) return &font;
  }
  return nullptr;
}

}  // namespace vok_design_export
