// The catalog's table against fontTools (Debian's python3-fonttools) reading the embedded
// files themselves: lengths, digests, character maps, line heights and weights.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vok_core/json/value.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

// Returns what the command writes to standard output, or an empty string if the pipe cannot be
// opened. Error output is not captured.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Writes each catalog font to disk and compares the tool's measurements with the compiled table,
// so a font file and its table entry must be updated together.
TEST(FontCatalogOracle, TableMatchesFontTools) {
  vok_test::TempDir dir;
  for (const CatalogFont& f : fonts()) {
    SCOPED_TRACE(std::string(f.family));
    auto file = dir.write("font.woff2", std::string(f.woff2));
    const std::string out =
        run(std::string("/usr/bin/python3 ") + VOK_FONT_TABLES_TOOL + " --check " + file.string());
    // With exceptions off, unreadable output gives a discarded value, which is not an object; the
    // assertion then prints what the tool wrote.
    auto measured = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(measured.is_object()) << out;
    EXPECT_EQ(measured["length"].get<std::size_t>(), f.woff2.size());
    EXPECT_EQ(measured["sha256"].get<std::string>(), f.sha256);
    EXPECT_EQ(measured["line_height"].get<double>(), f.line_height);
    EXPECT_EQ(measured["weights"][0].get<int>(), f.min_weight);
    EXPECT_EQ(measured["weights"][1].get<int>(), f.max_weight);
    EXPECT_EQ(measured["count"].get<std::uint32_t>(), f.covered);
    // Every code point the file maps, and none besides.
    std::uint32_t seen = 0;
    // Ranges include both ends. Each mapped code point must be covered, and the total must equal
    // the table's count, so an extra one in the table shows up as a difference.
    for (const auto& range : measured["ranges"]) {
      const auto first = range[0].get<char32_t>();
      const auto last = range[1].get<char32_t>();
      for (char32_t c = first; c <= last; ++c) {
        ASSERT_TRUE(f.covers(c)) << "U+" << std::hex << static_cast<unsigned>(c);
        ++seen;
      }
    }
    EXPECT_EQ(seen, f.covered);
  }
}

}  // namespace
}  // namespace vok_design_export
