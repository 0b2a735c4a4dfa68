// The twelve fonts Design Studio carries inside the program. Each entry holds its WOFF2 file
// and licence as read-only data of the program (no file is read at run time), the characters
// its file maps to a glyph, its natural line height and the weights it provides. Entry 0,
// Inter, is the default face of every export.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vok_design_export {

// An inclusive range of Unicode scalar values.
struct CodeRange {
  char32_t first = 0;
  char32_t last = 0;
};

struct CatalogFont {
  std::string_view family;
  std::string_view woff2;    // the whole font file, beginning "wOF2"
  std::string_view license;  // the authors' notice and the SIL Open Font License 1.1
  std::string_view sha256;   // the file's digest as measured when the table was made
  double line_height = 0;    // (ascender - descender + line gap) / units per em
  std::uint16_t min_weight = 0;
  std::uint16_t max_weight = 0;
  std::uint32_t covered = 0;            // how many characters `covers` is true for
  std::span<const CodeRange> coverage;  // ascending, disjoint

  // Whether the font file maps `c` to a glyph (a fixed table; the file is not read).
  bool covers(char32_t c) const;
};

// The catalog, in its fixed order; lookups by family match the exact text.
std::span<const CatalogFont> fonts();

// The default face (entry 0, Inter).
const CatalogFont& default_font();

// The catalog entry whose file is exactly `bytes`, or none. Keys on the file lengths, which
// are pairwise different, then compares the one candidate byte for byte.
const CatalogFont* identify(std::string_view bytes);

// The entry of exactly that family name, or none.
const CatalogFont* find_family(std::string_view family);

}  // namespace vok_design_export
