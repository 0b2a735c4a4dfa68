/*
 * Builds small design documents, turns one screen of each into an HTML page and checks the markup,
 * the style sheet and the recorded characters by exact substrings. The tests edit nodes through
 * the references that the fixture's builder returns, then call page_of, which resolves the screen
 * and renders it. Class names number the nodes from the root, so n0 is the screen and n1 its first
 * child. As the substrings include the order of the CSS declarations, reordering the output breaks
 * them even where a browser would show the same page.
 */
#include "vok_design_export/page/page.hpp"

#include <gtest/gtest.h>

#include "design_fixture.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;
namespace components = vok_design::components;

// Holds its own values, since the HtmlBuilder they are read from ends with page_of.
struct Page {
  std::string html, sheet;
  FontUsage usage;
  std::set<std::string> assets;
};

// The builder collects rules, characters and assets while build_page runs, so its results are read
// only afterwards. A failure to resolve or build returns early through VOK_TRY and reaches the
// test as the error of the Result.
Result<Page> page_of(const model::Document& d, const std::string& screen = "s1") {
  std::uint64_t bytes = components::kResolveBytes, paths = components::kResolvePathBytes;
  auto resolution = VOK_TRY(components::resolve_screen_with_budget(d, screen, bytes, paths));
  HtmlBuilder builder(d, false);
  Page p;
  p.html = VOK_TRY(build_page(d, resolution.root, false, builder));
  p.sheet = builder.style_sheet();
  p.usage = builder.font_usage();
  p.assets = builder.assets();
  return p;
}

bool page_has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(Page, PositionsAndSizes) {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  auto& r = b.child(
      "s1", "r1", model::NodeKind{model::NodeKind::Shape{model::Shape{model::Shape::Rectangle{}}}});
  r.geometry.x = 10;
  r.geometry.y = 20;
  auto p = page_of(b.doc);
  ASSERT_TRUE(p) << p.error().message();
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(p->html.rfind("<!doctype html><html><head><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_TRUE(
      page_has(p->sheet, ".n0{position:relative;left:auto;top:auto;width:100px;height:50px;"));
  EXPECT_TRUE(page_has(p->sheet,
                       ".n1{position:absolute;left:10px;top:20px;width:100px;height:50px;"
                       "flex:0 0 auto;min-width:auto;min-height:auto;display:block;opacity:1;"
                       "z-index:2;border-radius:0px;}"));
  EXPECT_TRUE(page_has(p->html, "<title>Design</title>"));
  EXPECT_TRUE(page_has(
      p->html,
      "<div class=\"n0\" aria-label=\"Node\"><div class=\"n1\" aria-label=\"Node\"></div></div>"));
}

TEST(Page, FlexChildrenAndBreakpoints) {
  design_test::Builder b;
  b.page("p1");
  auto& s = b.screen("p1", "s1");
  s.layout.value = model::Layout::Row{8, {1, 2, 3, 4}, model::Alignment::center, true};
  auto& fill = b.child("s1", "a");
  // In a row, a filling child first gets width:100% and then, later in the same rule, width:auto
  // with flex:1 1 0. The later declaration wins in CSS, so the order matters.
  fill.geometry.width = model::Sizing::fill();
  auto& min = b.child("s1", "b");
  min.geometry.width = model::Sizing::fill();
  // An explicit minimum must survive the fill rule: no min-width:0 may follow flex here, or it
  // would override the 40px.
  min.geometry.min_width = 40;
  auto& hidden = b.child("s1", "c");
  // The breakpoint at 768 becomes a media query, while the one at 0 is folded into the base rule,
  // giving width:7px there and no query for 0px.
  hidden.breakpoints.push_back({768, std::nullopt, std::nullopt, std::nullopt, false});
  hidden.breakpoints.push_back(
      {0, model::Sizing::fixed(7), std::nullopt, std::nullopt, std::nullopt});
  auto p = page_of(b.doc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(page_has(p->sheet,
                       "display:flex;flex-direction:row;gap:8px;padding:1px 2px 3px 4px;"
                       "align-items:center;flex-wrap:wrap;"));
  EXPECT_TRUE(page_has(p->sheet,
                       ".n1{position:relative;left:auto;top:auto;width:100%;height:50px;flex:0 0 "
                       "auto;min-width:auto;min-height:auto;width:auto;flex:1 1 0;min-width:0;"));
  EXPECT_TRUE(
      page_has(p->sheet, "min-width:40px;min-height:auto;width:auto;flex:1 1 0;display:block;"));
  EXPECT_TRUE(page_has(p->sheet, "@media(min-width:768px){.n3{"));
  EXPECT_TRUE(page_has(p->sheet, "display:none;}}"));
  EXPECT_TRUE(page_has(p->sheet, ".n3{position:relative;left:auto;top:auto;width:7px;"));
  EXPECT_FALSE(page_has(p->sheet, "@media(min-width:0px)"));
}

TEST(Page, ParentBreakpointSwitchesChildPosition) {
  design_test::Builder b;
  b.page("p1");
  auto& s = b.screen("p1", "s1");
  // Only the parent has a breakpoint, yet the child needs a media rule too: from 600px it sits in
  // a row, so its left:5px must give way to auto.
  s.breakpoints.push_back(
      {600, std::nullopt, std::nullopt, model::Layout{model::Layout::Row{}}, std::nullopt});
  b.child("s1", "a").geometry.x = 5;
  auto p = page_of(b.doc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(page_has(p->sheet, ".n1{position:absolute;left:5px;"));
  EXPECT_TRUE(
      page_has(p->sheet, "@media(min-width:600px){.n1{position:relative;left:auto;top:auto;"));
}

TEST(Page, TextEscapesAndRecordsCharacters) {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  b.child("s1", "t", design_test::text_kind("a<b\tc\n"));
  auto p = page_of(b.doc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(page_has(p->html, "<div class=\"n1\">a&lt;b\tc\n</div>"));
  EXPECT_TRUE(page_has(p->sheet, "white-space:pre-wrap;"));
  // The recorded characters are those of the source text, so '<' is there and the letters of its
  // escape are not. Tab and newline are left out.
  const auto& chars = p->usage.at(std::nullopt).at(400);
  EXPECT_EQ(chars, (std::set<char32_t>{U'a', U'<', U'b', U'c'}));
}

TEST(Page, PathsAndAssets) {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  auto& path = b.child("s1", "v", design_test::path_kind("M0 0L24 24"));
  path.geometry.width = model::Sizing::fixed(24);
  path.geometry.height = model::Sizing::fixed(24);
  model::Paint::LinearGradient g;
  // The gradient vector runs from (0,1) to (0,0), and rotating it by 90 degrees about the centre
  // makes it run from (0,0) to (1,0), left to right.
  g.angle = 90;
  g.stops = {{0, model::ColorValue::literal("#000")}, {1, model::ColorValue::literal("#fff")}};
  path.appearance.fill = model::Paint{g};
  auto p = page_of(b.doc);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(page_has(p->html, "viewBox=\"0 0 24 24\""));
  EXPECT_TRUE(
      page_has(p->html,
               "<linearGradient id=\"g1\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\" "
               "gradientTransform=\"rotate(90 .5 .5)\"><stop offset=\"0%\" stop-color=\"#000\"/>"));
  EXPECT_TRUE(page_has(p->html, "fill=\"url(#g1)\"/></svg>"));
  // The path itself carries the fill, so the box around it must not paint the gradient a second
  // time.
  EXPECT_FALSE(page_has(p->sheet, "background:linear-gradient"));

  auto hug = b.doc;
  // The change is made on a copy. A hugging width gives no number to write into the viewBox, so
  // the export is refused.
  hug.nodes["v"].geometry.width = model::Sizing::hug();
  auto refused = page_of(hug);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vector path export requires fixed dimensions");
}

}  // namespace
}  // namespace vok_design_export
