/*
 * Exports single nodes of small documents with svg_bundle and checks the SVG text, the warnings,
 * the font notices and the refusal messages. The screen() helper supplies the starting document,
 * svg_of exports its root, and the last test addresses a nested node through a lambda of its own.
 * Refusals are mostly tested on a changed copy of a document, so that one change alone accounts
 * for the error. Geometry is compared as literal text, so a change in number formatting or
 * attribute order fails these tests as well.
 */
#include "vok_design_export/svg/svg.hpp"

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;
namespace components = vok_design::components;

// Fails on every request. The text test still gets its vok-inter font with this reader, so that
// font does not depend on the document's assets.
const AssetReader kNoAssets = [](const model::Asset&) -> Result<std::string> {
  return vok_design::fail("no assets");
};

// The second part is the node's id, which the bundle hands back as address.definition_node_id.
components::Address screen_address(const std::string& id = "s1") {
  return {{}, id};
}

// The width is that of the viewport, which decides which breakpoints apply. It is not the size of
// the picture: the screen comes out 100 wide at a viewport of 1024.
Result<SvgBundle> svg_of(const model::Document& d, std::uint32_t width = 1024,
                         const AssetReader& read = kNoAssets) {
  return svg_bundle(d, "s1", screen_address(), width, ExportTheme::light, read);
}

bool svg_has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

design_test::Builder screen() {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  return b;
}

TEST(Svg, BoxesBordersAndVisibility) {
  auto b = screen();
  auto& r = b.child("s1", "r1");
  // The stroke is drawn inside the box, so its rectangle is inset by half the stroke width: x and
  // y are 1, the size is 100 - 2 = 98 by 50 - 2 = 48, and the radius is 8 - 1 = 7.
  r.appearance.stroke = model::Stroke{model::ColorValue::literal("#ff0000"), 2};
  r.appearance.radius = 8;
  b.child("s1", "empty");
  b.child("s1", "hidden").visible = false;
  auto svg = svg_of(b.doc);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_TRUE(svg_has(svg->svg,
                      "<rect x=\"1\" y=\"1\" width=\"98\" height=\"48\" rx=\"7\" fill=\"none\" "
                      "stroke=\"#ff0000\" stroke-width=\"2\"/>"));
  EXPECT_TRUE(svg_has(svg->svg, "<g transform=\"translate(0 0)\" opacity=\"1\"></g>"));
  // Matches at position 0 only. The metadata element is written even when there is no font notice
  // to put in it.
  EXPECT_EQ(svg->svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\" "
                           "viewBox=\"0 0 100 50\"><metadata></metadata>",
                           0),
            0u);
  EXPECT_TRUE(svg->warnings.empty());
  auto hidden_root = b.doc;
  // A hidden child, as above, does not stop the export, but a hidden root leaves nothing to export
  // and is an error.
  hidden_root.nodes["s1"].visible = false;
  EXPECT_EQ(svg_of(hidden_root).error().message(), "Hidden objects cannot be exported");
  // Both ends of the range are checked: a viewport of 0 and one of 16385 are refused before any
  // SVG is returned.
  EXPECT_EQ(svg_of(b.doc, 0).error().message(), "SVG viewport exceeds limits");
  EXPECT_EQ(svg_of(b.doc, 16385).error().message(), "SVG viewport exceeds limits");
}

TEST(Svg, TextAndFonts) {
  auto b = screen();
  b.child("s1", "t1", design_test::text_kind("a & b\tc"));
  b.child("s1", "t2", design_test::text_kind("again"));
  auto svg = svg_of(b.doc);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_TRUE(svg_has(svg->svg, ">a &amp; b\tc</text>"));
  EXPECT_TRUE(svg_has(svg->svg, "font-family=\"vok-inter\""));
  EXPECT_TRUE(svg_has(svg->svg,
                      "@font-face{font-family:'vok-inter';src:url(data:font/woff2;base64,d09GMg"));
  EXPECT_TRUE(svg_has(svg->svg, "font-weight:400;font-style:normal;}"));
  // The whole list is compared: two text nodes give the warning once, not once per node.
  EXPECT_EQ(svg->warnings,
            std::vector<std::string>{
                "SVG text does not wrap; review the exported text at its final size."});
  // Both texts use the same font, so there is one notice, and its text also travels inside the SVG
  // as metadata.
  ASSERT_EQ(svg->notices.size(), 1u);
  EXPECT_EQ(svg->notices[0].first, "OFL-inter.txt");
  EXPECT_TRUE(svg_has(svg->svg, "<metadata>OFL-inter.txt: Copyright"));
  auto lines = b.doc;
  // A line break cannot be kept in a single SVG text line, so the export refuses it instead of
  // joining the lines.
  std::get<model::NodeKind::Text>(lines.nodes["t1"].kind.value).text = "a\nb";
  EXPECT_EQ(svg_of(lines).error().message(), "SVG text requires one line; use PNG or HTML");

  // One font at two weights is embedded once with its range.
  const CatalogFont& manrope = *find_family("Manrope");
  auto fonts = screen();
  fonts.font("f1");
  // The size and digest come from the same catalogue font whose bytes the reader below returns, so
  // the asset's record and its content agree.
  fonts.doc.assets["f1"].byte_count = manrope.woff2.size();
  fonts.doc.assets["f1"].digest = std::string(manrope.sha256);
  fonts.style("regular", model::Style{model::Style::Text{"f1", 16, 400, 1.5}});
  fonts.style("bold", model::Style{model::Style::Text{"f1", 16, 700, 1.5}});
  fonts.child("s1", "a", design_test::text_kind("x")).appearance.text_style = "regular";
  fonts.child("s1", "c", design_test::text_kind("y")).appearance.text_style = "bold";
  // Returns the same bytes for any asset, which is enough because the document has only f1.
  AssetReader read = [&](const model::Asset&) -> Result<std::string> {
    return std::string(manrope.woff2);
  };
  auto embedded = svg_of(fonts.doc, 1024, read);
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_TRUE(svg_has(embedded->svg, "font-family:'vok-font-f1';src:url(data:font/woff2;base64,"));
  EXPECT_TRUE(svg_has(embedded->svg, "font-weight:400 700;"));
  // Half the leading above the line: (1.5 - 1.366) × 16 / 2.
  EXPECT_TRUE(svg_has(embedded->svg,
                      "<text x=\"0\" y=\"" + number((1.5 - manrope.line_height) * 16 * 0.5) + "\""))
      << embedded->svg.substr(embedded->svg.find("<text"), 60);
}

TEST(Svg, GradientsClipsAndLayouts) {
  auto b = screen();
  auto& box = b.child("s1", "g");
  box.geometry.width = model::Sizing::fixed(200);
  box.geometry.height = model::Sizing::fixed(100);
  box.appearance.clip = true;
  // The angle keeps its default, and the line then runs from the bottom centre (100,100) to the
  // top centre (100,0) of the 200 by 100 box, in user space units.
  model::Paint::LinearGradient g;
  g.stops = {{0, model::ColorValue::literal("#000000")},
             {1, model::ColorValue::literal("#ffffff")}};
  box.appearance.fill = model::Paint{g};
  auto svg = svg_of(b.doc);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_TRUE(svg_has(
      svg->svg, "<clipPath id=\"c0\"><rect width=\"200\" height=\"100\" rx=\"0\"/></clipPath>"));
  EXPECT_TRUE(
      svg_has(svg->svg,
              "<linearGradient id=\"g1\" gradientUnits=\"userSpaceOnUse\" x1=\"100\" y1=\"100\" "
              "x2=\"100\" y2=\"0\">"));

  auto row = b.doc;
  // Children of a row have no fixed coordinates of their own to write, so only a free layout is
  // accepted.
  row.nodes["s1"].layout.value = model::Layout::Row{};
  EXPECT_EQ(svg_of(row).error().message(), "SVG requires free layout; use PNG or HTML");
  auto shadow = b.doc;
  shadow.nodes["g"].appearance.shadows.push_back(
      {model::ColorValue::literal("#000000"), 1, 1, 1, 0});
  EXPECT_EQ(svg_of(shadow).error().message(), "SVG shadows are not supported; use PNG or HTML");
  // Breakpoints up to the viewport width apply; one above it does not.
  auto bp = b.doc;
  // At the default viewport of 1024 the width goes from 200 to 150; a width of 7 would mean that
  // the breakpoint at 2000 had been taken.
  bp.nodes["g"].breakpoints.push_back(
      {500, model::Sizing::fixed(150), std::nullopt, std::nullopt, std::nullopt});
  bp.nodes["g"].breakpoints.push_back(
      {2000, model::Sizing::fixed(7), std::nullopt, std::nullopt, std::nullopt});
  auto applied = svg_of(bp);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(svg_has(applied->svg, "<rect width=\"150\""));
}

TEST(Svg, AnObjectInsideAClippedAncestor) {
  auto b = screen();
  auto& frame = b.child("s1", "frame");
  frame.geometry.x = 10;
  frame.geometry.y = 5;
  frame.geometry.width = model::Sizing::fixed(80);
  frame.geometry.height = model::Sizing::fixed(40);
  frame.appearance.clip = true;
  frame.appearance.radius = 4;
  frame.appearance.opacity = 0.5;
  auto& dot = b.child("frame", "dot");
  // The dot becomes the origin of the export, so the frame's clip moves by the dot's offset to
  // (-3,-2). The frame's own position of (10,5) does not enter into it.
  dot.geometry.x = 3;
  dot.geometry.y = 2;
  dot.geometry.width = model::Sizing::fixed(10);
  dot.geometry.height = model::Sizing::fixed(10);
  auto of = [](const model::Document& d, const std::string& node) {
    return svg_bundle(d, "s1", components::Address{{}, node}, 1024, ExportTheme::light, kNoAssets);
  };
  auto svg = of(b.doc, "dot");
  ASSERT_TRUE(svg) << svg.error().message();
  // The ancestor's clip in the object's own coordinates; one group per ancestor around it.
  EXPECT_TRUE(svg_has(svg->svg,
                      "<clipPath id=\"c0\"><rect x=\"-3\" y=\"-2\" width=\"80\" height=\"40\" "
                      "rx=\"4\"/></clipPath>"));
  // From the outside in, these are the screen, the frame with its opacity and clip, and the dot.
  // The dot's group has no offset, as its position in the frame is dropped.
  EXPECT_TRUE(svg_has(svg->svg,
                      "<g opacity=\"1\"><g opacity=\"0.5\" clip-path=\"url(#c0)\"><g "
                      "transform=\"translate(0 0)\""));
  EXPECT_TRUE(svg_has(svg->svg, "</g></g></g></svg>"));
  EXPECT_TRUE(svg_has(svg->svg, "width=\"10\" height=\"10\" viewBox=\"0 0 10 10\""));
  EXPECT_EQ(svg->address.definition_node_id, "dot");

  EXPECT_EQ(of(b.doc, "nothing").error().message(), "Selected object is missing");
  auto hidden = b.doc;
  // The dot itself stays visible here; a hidden ancestor is enough to refuse the export.
  hidden.nodes["frame"].visible = false;
  EXPECT_EQ(of(hidden, "dot").error().message(), "Hidden objects cannot be exported");
  auto row = b.doc;
  row.nodes["frame"].layout.value = model::Layout::Row{};
  EXPECT_EQ(of(row, "dot").error().message(),
            "SVG cannot preserve this clipped ancestor; use PNG or HTML");
  auto flexible = b.doc;
  // The clip rectangle needs a width in numbers, which a hugging frame does not have.
  flexible.nodes["frame"].geometry.width = model::Sizing::hug();
  EXPECT_EQ(of(flexible, "dot").error().message(), "SVG cannot preserve a flexible ancestor clip");
}

}  // namespace
}  // namespace vok_design_export
