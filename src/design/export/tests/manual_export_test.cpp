#include "vok_design_export/manual_export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "design_fixture.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

const AssetReader kNoManualAssets = [](const model::Asset&) -> Result<std::string> {
  return vok_design::fail("none");
};
const std::function<Result<std::filesystem::path>()> kRoot = [] {
  return Result<std::filesystem::path>(std::filesystem::path("/renderer"));
};

ManualExportRequest request_for(const model::Document& d, std::string format) {
  ManualExportRequest r;
  r.inspection = *inspect_html_export(d, ExportTheme::light);
  r.screen_id = "s1";
  r.format = std::move(format);
  r.width = 100;
  r.height = 50;
  r.scale = 2;
  return r;
}

TEST(ManualExport, SvgAndPng) {
  auto b = design_test::one_screen();
  auto svg = prepare_document(b.doc, request_for(b.doc, "svg"), kNoManualAssets, kRoot);
  ASSERT_TRUE(svg) << svg.error().message();
  const auto& s = std::get<PreparedSvg>(*svg);
  EXPECT_TRUE(s.files.count("s1.svg"));
  EXPECT_TRUE(s.files.count("licenses/OFL-inter.txt"));
  auto m = nlohmann::ordered_json::parse(s.manifest);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "revision", "document_digest",
                                            "screen_id", "format", "assets", "warnings"}));

  auto png = prepare_document(b.doc, request_for(b.doc, "png"), kNoManualAssets, kRoot);
  ASSERT_TRUE(png) << png.error().message();
  const auto& p = std::get<PreparedPng>(*png);
  EXPECT_EQ(p.renderer_root, "/renderer");
  EXPECT_EQ(p.plan.scale, 2u);
  EXPECT_TRUE(p.plan.files.count("screen-s1.html"));
  EXPECT_EQ(nlohmann::ordered_json::parse(p.manifest)["scale"], 2);
}

TEST(ManualExport, Refusals) {
  auto b = design_test::one_screen();
  auto bad_format = request_for(b.doc, "gif");
  EXPECT_EQ(prepare_document(b.doc, bad_format, kNoManualAssets, kRoot).error().message(),
            "Choose PNG or SVG and a screen");
  auto bad_screen = request_for(b.doc, "png");
  bad_screen.screen_id = "a.b";
  EXPECT_EQ(prepare_document(b.doc, bad_screen, kNoManualAssets, kRoot).error().message(),
            "Choose PNG or SVG and a screen");
  auto stale = request_for(b.doc, "png");
  auto moved = b.doc;
  moved.nodes["t1"].geometry.x = 9;
  EXPECT_EQ(prepare_document(moved, stale, kNoManualAssets, kRoot).error().message(),
            "Design changed; inspect the export again");
  // The request is read strictly.
  const std::string text = *vok_core::json::to_text(request_for(b.doc, "svg"));
  EXPECT_TRUE(vok_core::json::from_text<ManualExportRequest>(text));
  EXPECT_FALSE(vok_core::json::from_text<ManualExportRequest>(text.substr(0, text.size() - 1) +
                                                              ",\"x\":1}"));
}

}  // namespace
}  // namespace vok_design_export
