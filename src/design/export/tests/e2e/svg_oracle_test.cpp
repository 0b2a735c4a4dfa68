// The SVG export read back by rsvg-convert (librsvg), drawn to a PNG that pngcheck accepts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "design_fixture.hpp"
#include "vok_design_export/svg.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

TEST(SvgOracle, RsvgReadsTheExport) {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1").appearance.fill =
      model::Paint{model::Paint::Solid{model::ColorValue::literal("#ffffff")}};
  auto& box = b.child("s1", "r1");
  box.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#336699")}};
  box.appearance.clip = true;
  box.appearance.radius = 6;
  b.child("r1", "t1", design_test::text_kind("Export & view"));
  AssetReader none = [](const model::Asset&) -> Result<std::string> {
    return vok_design::fail("none");
  };
  auto svg = svg_bundle(b.doc, "s1", {{}, "s1"}, 1024, ExportTheme::light, none);
  ASSERT_TRUE(svg) << svg.error().message();
  vok_test::TempDir dir;
  auto file = dir.write("s1.svg", svg->svg);
  const auto png = dir / "s1.png";
  ASSERT_EQ(std::system(("rsvg-convert -o " + png.string() + " " + file.string()).c_str()), 0);
  EXPECT_EQ(std::system(("pngcheck -q " + png.string() + " >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("xmllint --noout " + file.string()).c_str()), 0);
}

}  // namespace
}  // namespace vok_design_export
