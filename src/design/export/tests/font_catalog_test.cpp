/*
 * Checks the built-in font table against the bytes it describes: family order and lookup, the
 * embedded WOFF2 files and licences, recognition of a font from its bytes, character coverage, and
 * weight and line-height figures. The tests read one shared table through fonts(), and the lookup
 * functions are expected to return pointers into it. Replacing a font file means its hash,
 * coverage, weights and line height have to change with it.
 */
#include "vok_design_export/fonts/font_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vok_core/hash.hpp"

namespace vok_design_export {
namespace {

TEST(FontCatalog, HoldsTheTwelveFamiliesInOrder) {
  std::vector<std::string> families;
  for (const CatalogFont& f : fonts()) families.emplace_back(f.family);
  EXPECT_EQ(families, (std::vector<std::string>{"Inter", "Manrope", "Geist Mono", "DM Sans", "Lora",
                                                "Space Grotesk", "Outfit", "Playfair Display",
                                                "Work Sans", "DM Mono", "Bitter", "Archivo"}));
  // Addresses are compared, so the default and the looked-up families must be entries of the table
  // itself and not copies. Lookup is exact in case and spacing.
  EXPECT_EQ(&default_font(), &fonts()[0]);
  EXPECT_EQ(find_family("Work Sans"), &fonts()[8]);
  EXPECT_EQ(find_family("work sans"), nullptr);
  EXPECT_EQ(find_family("WorkSans"), nullptr);
}

TEST(FontCatalog, EmbedsTheMeasuredFiles) {
  // A set drops duplicates, so its final size equals the number of fonts only if no two files have
  // the same length.
  std::set<std::size_t> lengths;
  for (const CatalogFont& f : fonts()) {
    SCOPED_TRACE(std::string(f.family));
    ASSERT_GE(f.woff2.size(), 4u);
    // These four bytes are the signature that opens a WOFF2 file.
    EXPECT_EQ(f.woff2.substr(0, 4), "wOF2");
    // The table was measured from exactly these bytes.
    EXPECT_EQ(vok_core::hash::sha256_hex(f.woff2), f.sha256);
    EXPECT_NE(f.license.find("SIL Open Font License"), std::string_view::npos);
    EXPECT_EQ(f.license.substr(0, 9), "Copyright");
    lengths.insert(f.woff2.size());
    EXPECT_LE(f.min_weight, f.max_weight);
    EXPECT_GT(f.line_height, 0.9);
    EXPECT_LT(f.line_height, 1.6);
  }
  // identify keys on the lengths.
  EXPECT_EQ(lengths.size(), fonts().size());
}

TEST(FontCatalog, IdentifiesOnlyExactFiles) {
  for (const CatalogFont& f : fonts()) {
    EXPECT_EQ(identify(f.woff2), &f) << f.family;
  }
  const std::string_view inter = default_font().woff2;
  EXPECT_EQ(identify(""), nullptr);
  EXPECT_EQ(identify(inter.substr(0, inter.size() - 1)), nullptr);
  std::string changed(inter);
  // Flipping the lowest bit of the last byte keeps the length, so this file gets past any check on
  // length and must be refused for its content.
  changed.back() = static_cast<char>(changed.back() ^ 1);
  EXPECT_EQ(identify(changed), nullptr);
  std::string longer(inter);
  // One added zero byte: a file that merely begins with a known font is not that font.
  longer.push_back('\0');
  EXPECT_EQ(identify(longer), nullptr);
}

TEST(FontCatalog, CoverageFollowsTheCharacterMaps) {
  struct Case {
    char32_t c;
    std::set<std::string> covering;  // empty: none
  };
  const std::set<std::string> all = {"Inter",     "Manrope",       "Geist Mono", "DM Sans",
                                     "Lora",      "Space Grotesk", "Outfit",     "Playfair Display",
                                     "Work Sans", "DM Mono",       "Bitter",     "Archivo"};
  const std::vector<Case> cases = {
      {U'A', all},
      {U'\u00e9', all},
      {U'\0', {"Inter", "Playfair Display", "Work Sans", "Bitter"}},
      {U'\u00ad',
       {"Manrope", "Space Grotesk", "Playfair Display", "Work Sans", "DM Mono", "Archivo"}},
      {U'\U0001F600', {}},
      {0x10FFFF, {}},
      {0x0001, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    for (const CatalogFont& f : fonts()) {
      if (f.covers(c.c)) got.emplace(f.family);
    }
    EXPECT_EQ(got, c.covering) << "U+" << std::hex << static_cast<unsigned>(c.c);
  }
  // The counted characters are the ranges' sizes, and no range lies above U+FFFF.
  for (const CatalogFont& f : fonts()) {
    // Recounts the covered characters from inclusive ranges: 0x20 to 0x7E adds 0x7E - 0x20 + 1 =
    // 95.
    std::uint32_t n = 0;
    char32_t previous = 0;
    bool first = true;
    for (const CodeRange& r : f.coverage) {
      ASSERT_LE(r.first, r.last);
      if (!first) {
        // Ranges must ascend with a gap between them. After one ending at 0x7E the next may start
        // at 0x80 but not at 0x7F, which belongs in the same range. This gap is also why the
        // character after a range's end must be uncovered below.
        ASSERT_GT(r.first, previous + 1) << f.family;
      }
      first = false;
      previous = r.last;
      n += r.last - r.first + 1;
      EXPECT_TRUE(f.covers(r.first));
      EXPECT_TRUE(f.covers(r.last));
      EXPECT_FALSE(f.covers(r.last + 1));
    }
    EXPECT_EQ(n, f.covered) << f.family;
    EXPECT_LE(previous, 0xFFFFu) << f.family;
  }
}

TEST(FontCatalog, WeightsAndLineHeights) {
  EXPECT_EQ(find_family("DM Mono")->min_weight, 400);
  EXPECT_EQ(find_family("DM Mono")->max_weight, 400);
  EXPECT_EQ(find_family("DM Sans")->min_weight, 100);
  EXPECT_EQ(find_family("DM Sans")->max_weight, 1000);
  EXPECT_EQ(find_family("Lora")->min_weight, 400);
  EXPECT_EQ(find_family("Lora")->max_weight, 700);
  EXPECT_EQ(default_font().min_weight, 100);
  EXPECT_EQ(default_font().max_weight, 900);
  // This is 1239/1024, which a binary floating-point number holds exactly, so plain equality is
  // enough.
  EXPECT_EQ(default_font().line_height, 1.2099609375);
  EXPECT_EQ(find_family("Archivo")->line_height, 1.088);
}

}  // namespace
}  // namespace vok_design_export
