// The SVG export read back by rsvg-convert (librsvg), drawn to a PNG that pngcheck accepts.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "design_fixture.hpp"
#include "vok_design_export/svg/svg.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

// Checks that independent tools accept the file: one draws it, one checks the drawing and one
// parses the XML. The ampersand in the text matters, since left unescaped it would make the XML
// malformed.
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
  // The design uses no assets, so a reader that fails turns any unexpected read into an export
  // error.
  AssetReader none = [](const model::Asset&) -> Result<std::string> {
    return vok_design::fail("none");
  };
  auto svg = svg_bundle(b.doc, "s1", {{}, "s1"}, 1024, ExportTheme::light, none);
  ASSERT_TRUE(svg) << svg.error().message();
  vok_test::TempDir dir;
  auto file = dir.write("s1.svg", svg->svg);
  const auto png = dir / "s1.png";
  // Fatal, because the next check needs the PNG this command writes.
  ASSERT_EQ(std::system(("rsvg-convert -o " + png.string() + " " + file.string()).c_str()), 0);
  EXPECT_EQ(std::system(("pngcheck -q " + png.string() + " >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("xmllint --noout " + file.string()).c_str()), 0);
}

// Four bytes per pixel, rows packed without padding. A width of 0 means the image could not be
// read.
struct Pixels {
  std::uint32_t w = 0, h = 0;
  std::vector<unsigned char> rgba;
};

// libpng's simplified API needs a zeroed struct with its version set before reading begins. The
// format is chosen after the header is read and before the buffer is sized, because the size
// depends on it. The stride of 0 asks for packed rows.
Pixels decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Pixels out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.w = image.width;
  out.h = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr);
  return out;
}

// rsvg-convert and Chromium draw the same shapes from the export.
TEST(SvgOracle, RsvgAndChromiumAgree) {
  // Chromium is driven through the web folder's Node packages, so the test stops early with a hint
  // when they are not installed.
  const auto web = std::filesystem::path(VOK_SOURCE_DIR) / "web";
  ASSERT_TRUE(std::filesystem::exists(web / "node_modules/playwright-core"))
      << "web/node_modules is missing: run scripts/setup";
  design_test::Builder b;
  b.page("p1");
  auto& s = b.screen("p1", "s1");
  // The fixed size must agree with the 200 and 120 passed to the screenshot script, or the images
  // could not be compared pixel by pixel.
  s.geometry.width = model::Sizing::fixed(200);
  s.geometry.height = model::Sizing::fixed(120);
  s.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#ffffff")}};
  auto& box = b.child("s1", "r1");
  box.geometry.x = 10;
  box.geometry.y = 10;
  box.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal("#336699")}};
  // The box and its border have straight edges, while the ellipse and its gradient bring in curves
  // and blended colors, where two renderers are likelier to differ.
  box.appearance.stroke = model::Stroke{model::ColorValue::literal("#000000"), 4};
  auto& dot = b.child(
      "s1", "e1", model::NodeKind{model::NodeKind::Shape{model::Shape{model::Shape::Ellipse{}}}});
  dot.geometry.x = 120;
  dot.geometry.y = 40;
  dot.geometry.width = model::Sizing::fixed(60);
  dot.geometry.height = model::Sizing::fixed(60);
  model::Paint::LinearGradient g;
  g.angle = 90;
  g.stops = {{0, model::ColorValue::literal("#ff0000")},
             {1, model::ColorValue::literal("#0000ff")}};
  dot.appearance.fill = model::Paint{g};
  AssetReader none = [](const model::Asset&) -> Result<std::string> {
    return vok_design::fail("none");
  };
  auto svg = svg_bundle(b.doc, "s1", {{}, "s1"}, 1024, ExportTheme::light, none);
  ASSERT_TRUE(svg) << svg.error().message();
  vok_test::TempDir dir;
  auto file = dir.write("s1.svg", svg->svg);
  const auto rsvg = dir / "rsvg.png";
  const auto shot = dir / "chromium.png";
  ASSERT_EQ(std::system(("rsvg-convert -o " + rsvg.string() + " " + file.string()).c_str()), 0);
  const std::string script =
      (std::filesystem::path(VOK_SOURCE_DIR) / "src/design/export/tests/e2e/chromium_shot.mjs")
          .string();
  ASSERT_EQ(std::system(("node " + script + " " + web.string() + " " + file.string() + " " +
                         shot.string() + " 200 120 1")
                            .c_str()),
            0);
  Pixels a = decode(vok_test::read_file(rsvg));
  Pixels c = decode(vok_test::read_file(shot));
  // Equal sizes are required before the loop, which uses one index for both buffers. An image that
  // failed to decode has width 0 and stops here.
  ASSERT_EQ(a.w, 200u);
  ASSERT_EQ(c.w, 200u);
  ASSERT_EQ(a.h, c.h);
  std::size_t off = 0;
  int worst = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size(); i += 4) {
    int diff = 0;
    // Takes the largest difference among red, green and blue; alpha is skipped. The bytes are
    // promoted to int before subtraction, so 10 minus 20 gives -10 and not a wrapped value.
    for (int k = 0; k < 3; ++k) diff = std::max(diff, std::abs(a.rgba[i + k] - c.rgba[i + k]));
    // A difference of 16 is tolerated and 17 counts.
    off += diff > 16 ? 1 : 0;
    worst = std::max(worst, diff);
  }
  // On 200 by 120 there are 24,000 pixels, so the limit of 0.02 below allows up to 479 that
  // differ.
  const double share = static_cast<double>(off) / (a.w * a.h);
  std::printf("svg: %.3f%% of pixels differ by more than 16 (worst %d)\n", share * 100, worst);
  EXPECT_LT(share, 0.02);  // anti-aliased edges of the circle and the border
}

}  // namespace
}  // namespace vok_design_export
