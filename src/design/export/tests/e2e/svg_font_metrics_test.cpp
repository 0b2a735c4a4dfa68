// A project font's line metrics in the SVG export, on variable fonts whose metric variations
// (MVAR) move the ascender, descender and line gap with the weight: fontTools (Debian's
// python3-fonttools) writes them with variable_metrics_font.py, beside this test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design_export/svg/svg.hpp"
#include "vok_design_export/values/inspection.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

// A text line's top is half the leading: (2 - ratio) × 20 / 2, the ratio being (ascender -
// descender + line gap) / 1,000 at the weight set, with the variations' deltas (+200, -100,
// +100 at 900, half of each at 500) on the metrics the font asks for.
TEST(SvgFontMetrics, TheLineMetricsMoveWithTheWeight) {
  vok_test::TempDir dir;
  const std::string make = std::string("/usr/bin/python3 ") + VOK_SOURCE_DIR +
                           "/src/design/export/tests/e2e/variable_metrics_font.py " +
                           dir.path().string();
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const struct {
    const char* font;
    std::uint16_t weight;
    double ratio;
  } cases[] = {
      // The horizontal header: 800, -200, 0 at the default weight.
      {"hhea.ttf", 100, 1.0},
      {"hhea.ttf", 500, 1.2},
      {"hhea.ttf", 900, 1.4},
      // The typographic metrics: 700, -300, 100 at the default weight.
      {"typo.ttf", 100, 1.1},
      {"typo.ttf", 500, 1.3},
      {"typo.ttf", 900, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.font) + " at " + std::to_string(c.weight));
    const std::string bytes = vok_test::read_file(dir / c.font);
    design_test::Builder b;
    b.page("p1");
    b.screen("p1", "s1");
    b.font("f1");
    model::Asset& asset = b.doc.assets["f1"];
    asset.path = "assets/f1.ttf";
    asset.media_type = "font/ttf";
    asset.byte_count = bytes.size();
    asset.digest = vok_core::hash::sha256_hex(bytes);
    b.style("line", model::Style{model::Style::Text{"f1", 20, c.weight, 2}});
    b.child("s1", "t1", design_test::text_kind("x")).appearance.text_style = "line";
    const AssetReader read = [&](const model::Asset&) -> Result<std::string> { return bytes; };
    auto svg = svg_bundle(b.doc, "s1", {{}, "s1"}, 1024, ExportTheme::light, read);
    ASSERT_TRUE(svg) << svg.error().message();
    const std::size_t text = svg->svg.find("<text ");
    ASSERT_NE(text, std::string::npos);
    EXPECT_EQ(svg->svg.substr(text, svg->svg.find(' ', text + 14) - text),
              "<text x=\"0\" y=\"" + number((2 - c.ratio) * 20 * 0.5) + "\"");
  }
}

}  // namespace
}  // namespace vok_design_export
