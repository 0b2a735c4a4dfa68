/*
 * Checks the export of a single screen as SVG or PNG: a request is matched against the design,
 * then turned into a prepared set of files and a manifest. The first two tests pass the document,
 * asset reader and renderer root in directly. The last runs prepare over a stored project, where
 * the design comes from the snapshot and images come from the workspace. Its steps build on each
 * other: the design is published, an image is added, the feature is switched off, and then the
 * stored files are damaged one after the other.
 */
#include "vok_design_export/exports/manual_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "design_fixture.hpp"
#include "png_fixture.hpp"
#include "point_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

const AssetReader kNoManualAssets = [](const model::Asset&) -> Result<std::string> {
  return vok_design::fail("none");
};
// The path is only handed through to the prepared PNG, so it need not exist.
const std::function<Result<std::filesystem::path>()> kRoot = [] {
  return Result<std::filesystem::path>(std::filesystem::path("/renderer"));
};

// The inspection is taken from the document as it is now. Changing that document afterwards makes
// the request stale, which the refusal tests rely on.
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
  auto svg = prepare_document_for_testing(b.doc, request_for(b.doc, "svg"), kNoManualAssets, kRoot);
  ASSERT_TRUE(svg) << svg.error().message();
  // The prepared result is a variant chosen by the format; std::get throws if the other kind came
  // back.
  const auto& s = std::get<PreparedSvg>(*svg);
  EXPECT_TRUE(s.files.count("s1.svg"));
  EXPECT_TRUE(s.files.count("licenses/OFL-inter.txt"));
  auto m = nlohmann::ordered_json::parse(s.manifest);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "revision", "document_digest",
                                            "screen_id", "format", "assets", "warnings"}));
  // The text's warning is the export's own, in its manifest and for its receipt.
  const std::vector<std::string> text_warning{
      "SVG text does not wrap; review the exported text at its final size."};
  EXPECT_EQ(s.warnings, text_warning);
  EXPECT_EQ(m["warnings"], nlohmann::ordered_json(text_warning));

  auto png = prepare_document_for_testing(b.doc, request_for(b.doc, "png"), kNoManualAssets, kRoot);
  ASSERT_TRUE(png) << png.error().message();
  const auto& p = std::get<PreparedPng>(*png);
  EXPECT_EQ(p.renderer_root, "/renderer");
  EXPECT_EQ(p.plan.scale, 2u);
  EXPECT_TRUE(p.plan.files.count("screen-s1.html"));
  EXPECT_EQ(nlohmann::ordered_json::parse(p.manifest)["scale"], 2);
  // A PNG carries just the warnings of the inspection. The SVG above adds one of its own about
  // text, although both come from the same design.
  EXPECT_EQ(p.warnings, p.request.inspection.warnings);
}

TEST(ManualExport, Refusals) {
  auto b = design_test::one_screen();
  auto bad_format = request_for(b.doc, "gif");
  EXPECT_EQ(
      prepare_document_for_testing(b.doc, bad_format, kNoManualAssets, kRoot).error().message(),
      "Choose PNG or SVG and a screen");
  auto bad_screen = request_for(b.doc, "png");
  // A dot is not accepted in a screen id. The refusal is the same as for an unknown format.
  bad_screen.screen_id = "a.b";
  EXPECT_EQ(
      prepare_document_for_testing(b.doc, bad_screen, kNoManualAssets, kRoot).error().message(),
      "Choose PNG or SVG and a screen");
  // The request keeps the digest of the unmoved design and is then used with the moved one.
  auto stale = request_for(b.doc, "png");
  auto moved = b.doc;
  moved.nodes["t1"].geometry.x = 9;
  EXPECT_EQ(prepare_document_for_testing(moved, stale, kNoManualAssets, kRoot).error().message(),
            "Design changed; inspect the export again");
  // The request is read strictly.
  const std::string text = *vok_core::json::to_text(request_for(b.doc, "svg"));
  // The untouched text is read first, so the refusal that follows can only come from the added
  // member.
  EXPECT_TRUE(vok_core::json::from_text<ManualExportRequest>(text));
  EXPECT_FALSE(vok_core::json::from_text<ManualExportRequest>(text.substr(0, text.size() - 1) +
                                                              ",\"x\":1}"));
}

// The export over a real record source: the design read from the point snapshot, assets
// read from the project's workspace.
TEST(ManualExport, ReadsTheSnapshotAndAssetsFromTheWorkspace) {
  export_test::PointProject f;
  // An image of 10 × 10 pixels, as the image record of the builder says.
  const std::string png = design_test::png_of(10, 10);
  const std::string digest = vok_core::hash::sha256_hex(png);
  // The asset file's name contains the digest of its content. The document's record has to agree
  // with the file on path, byte count and digest, so all three are set from the same bytes.
  const std::string name = ".vokdesign-asset-" + digest;
  auto b = design_test::one_screen();
  b.image("i1");
  b.doc.assets["i1"].path = name;
  b.doc.assets["i1"].byte_count = png.size();
  b.doc.assets["i1"].digest = digest;
  b.child("s1", "img", model::NodeKind{model::NodeKind::Image{"i1"}});
  // Nothing published yet: the snapshot's refusal.
  EXPECT_EQ(prepare(f.source, request_for(b.doc, "png")).error().message(),
            "Record write rejected: Point design format is missing");
  f.publish(b.doc);
  { std::ofstream(f.workspace() / name, std::ios::binary) << png; }
  // The temporary stream above has closed at the end of its statement, so the image is complete on
  // disk before its mode is set and prepare reads it.
  std::filesystem::permissions(f.workspace() / name, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
  auto prepared = prepare(f.source, request_for(b.doc, "png"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& png_export = std::get<PreparedPng>(*prepared);
  // The image goes into the plan under its digest with its bytes unchanged, and the manifest lists
  // it by the same digest.
  EXPECT_EQ(png_export.plan.files.at("assets/" + digest + ".png"), png);
  EXPECT_TRUE(std::filesystem::is_directory(png_export.renderer_root));
  EXPECT_TRUE(nlohmann::json::parse(png_export.manifest)["assets"].contains(digest));

  // Design Studio switched off: the design is still exported, as it is still inspected.
  {
    // Both texts are built from the initial authority in the same way: enabled is what the project
    // should hold now, disabled is what replaces it. If the stored text differed from enabled, the
    // compare would not go through.
    const std::string enabled =
        *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(f.p).enable());
    const std::string disabled = *vok_design::encoding::encode(
        *vok_design::control::v2::Authority::initial(f.p).enable()->disable());
    // The project lock lives only in this block, so it is released before the next prepare.
    auto lock = *f.source.lock_project(f.p);
    auto off = vok_design::project::compare_put_inner(
        f.source, lock, f.p, {{vok_design::core_source::keys::Authority{}, disabled, enabled}}, {},
        {std::nullopt, std::nullopt, true});
    // The first part checks that the call worked, the second that the stored value matched and was
    // replaced.
    ASSERT_TRUE(off && *off);
  }
  auto while_off = prepare(f.source, request_for(b.doc, "png"));
  ASSERT_TRUE(while_off) << while_off.error().message();

  // An inspection of another state of the design than the one stored.
  auto moved = b.doc;
  moved.nodes["t1"].geometry.x = 4;
  EXPECT_EQ(prepare(f.source, request_for(moved, "svg")).error().message(),
            "Design changed; inspect the export again");
  // The stored file changed: the read proves the digest and refuses it.
  {
    // Only the last byte differs and the length stays the same, so the byte count still agrees and
    // the digest alone reveals the change.
    std::ofstream(f.workspace() / name, std::ios::binary | std::ios::trunc)
        << png.substr(0, png.size() - 1) << 'x';
  }
  EXPECT_FALSE(prepare(f.source, request_for(b.doc, "png")));
  // The design file replaced behind the index: the snapshot refuses it.
  { std::ofstream(f.published(b.doc.document_id), std::ios::trunc) << "{}"; }
  // The image is still the altered one, yet the refusal is about the design file, so the snapshot
  // is checked before any asset is read.
  EXPECT_EQ(prepare(f.source, request_for(b.doc, "svg")).error().message(),
            "Record write rejected: Design file changed");
}

}  // namespace
}  // namespace vok_design_export
