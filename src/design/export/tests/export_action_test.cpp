#include "vok_design_export/export_action.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_design_export {
namespace {

const AssetReader kNoActionAssets = [](const vok_design::model::Asset&) -> Result<std::string> {
  return vok_design::fail("none");
};

TEST(ExportAction, ArchiveReceiptAndOutput) {
  auto b = design_test::one_screen();
  HtmlExportRequest request{"export-1", *inspect_html_export(b.doc, ExportTheme::light)};
  auto published = html_export_archive(b.doc, request, kNoActionAssets);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->artifact_id, vok_core::hash::blake3_hex(published->bytes));
  EXPECT_EQ(published->name, "doc-1.zip");
  EXPECT_EQ(html_export_archive(b.doc, request, kNoActionAssets)->bytes, published->bytes);

  ExportReceiptRecord receipt{"proj",
                              "owner",
                              "export-1",
                              "inv-1",
                              request.inspection,
                              published->artifact_id,
                              published->bytes.size()};
  auto text = vok_core::json::to_text(receipt);
  ASSERT_TRUE(text);
  auto back = vok_core::json::from_text<ExportReceiptRecord>(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, receipt);
  EXPECT_FALSE(vok_core::json::from_text<ExportReceiptRecord>(text->substr(0, text->size() - 1) +
                                                              ",\"x\":1}"));

  auto out = nlohmann::ordered_json::parse(receipt_output(receipt));
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "revision", "format", "artifact_id",
                                            "digest", "digest_algorithm", "warnings", "status"}));
  EXPECT_EQ(out["digest"], out["artifact_id"]);

  EXPECT_TRUE(receipt_matches(receipt, "owner", "proj", request));
  auto other = request;
  other.inspection.theme = ExportTheme::dark;
  EXPECT_EQ(receipt_matches(receipt, "owner", "proj", other).error().message(),
            "Export identity was already used");
  EXPECT_EQ(receipt_matches(receipt, "owner", "elsewhere", request).error().message(),
            "Export identity was already used");

  auto moved = b.doc;
  moved.nodes["t1"].geometry.x = 4;
  EXPECT_EQ(html_export_archive(moved, request, kNoActionAssets).error().message(),
            "Design changed after export review");
}

}  // namespace
}  // namespace vok_design_export
