/*
 * Checks the values an export is built from: the inspection that pins a design's state, the
 * resolving of colours through style references, and the text forms of strings and numbers. An
 * inspection joins the document's digest with the chosen theme and any warnings, and later export
 * steps compare against it. The last two tests need no document and work on a style map or plain
 * values.
 */
#include "vok_design_export/values/inspection.hpp"

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

model::Document one_screen() {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  b.child("s1", "r1");
  return b.doc;
}

TEST(Inspection, DigestThemeAndWarnings) {
  auto d = one_screen();
  auto light = inspect_html_export(d, ExportTheme::light);
  ASSERT_TRUE(light) << light.error().message();
  EXPECT_EQ(light->document_id, "doc-1");
  EXPECT_TRUE(light->warnings.empty());
  EXPECT_EQ(light->document_digest.size(), 64u);
  // The digest is the SHA-256 of the document's canonical text, written as 64 hex digits. The
  // theme is not part of that text, so light and dark share the digest while the inspections
  // differ.
  EXPECT_EQ(light->document_digest, vok_core::hash::sha256_hex(*model::canonical_text(d)));
  auto dark = inspect_html_export(d, ExportTheme::dark);
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->document_digest, light->document_digest);
  EXPECT_NE(*dark, *light);

  auto renamed = d;
  // Even a name counts as a change to the design, not only what affects its layout.
  renamed.nodes["r1"].name = "Other";
  EXPECT_NE(inspect_html_export(renamed, ExportTheme::light)->document_digest,
            light->document_digest);
  auto moved = d;
  moved.nodes["r1"].geometry.x = 1;
  EXPECT_NE(inspect_html_export(moved, ExportTheme::light)->document_digest,
            light->document_digest);

  auto linked = d;
  // An interaction link does not stop the inspection; it adds one warning. The link is part of the
  // document, so the digest changes too.
  linked.interaction_links.push_back({});
  linked.interaction_links.back().source_id = "r1";
  linked.interaction_links.back().destination_screen_id = "s1";
  auto warned = inspect_html_export(linked, ExportTheme::light);
  ASSERT_TRUE(warned) << warned.error().message();
  EXPECT_EQ(warned->warnings, std::vector<std::string>{std::string(kInteractionWarning)});
  EXPECT_NE(warned->document_digest, light->document_digest);
}

TEST(Inspection, ReadsStrictly) {
  const std::string good =
      R"({"document_id":"d","revision":2,"document_digest":"aa","theme":"dark","warnings":[]})";
  auto read = vok_core::json::from_text<HtmlExportInspection>(good);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->theme, ExportTheme::dark);
  // Writing the value back must give the same text, which fixes member order and spacing.
  EXPECT_EQ(*vok_core::json::to_text(*read), good);
  for (
      const std::string bad :
      {R"({"document_id":"d","revision":2,"document_digest":"aa","theme":"dark","warnings":[],"x":1})",
       R"({"document_id":"d","revision":2,"document_digest":"aa","warnings":[]})",
       R"({"document_id":"d","revision":2,"document_digest":"aa","theme":"dim","warnings":[]})"}) {
    EXPECT_FALSE(vok_core::json::from_text<HtmlExportInspection>(bad)) << bad;
  }
}

TEST(Inspection, ColoursAndStyleReferences) {
  // One style for each outcome: a colour with no dark value, a colour with both, a style of the
  // wrong kind, and a reference to itself.
  model::StyleMap styles;
  styles["c"] = model::Style{model::Style::Color{"#fff", std::nullopt}};
  styles["cd"] = model::Style{model::Style::Color{"#fff", "#000"}};
  styles["sp"] = model::Style{model::Style::Spacing{4}};
  styles["self"] = model::Style{model::Style::Reference{"self"}};
  // A chain of 64 references ending in a colour resolves; 65 do not.
  for (int i = 0; i < 65; ++i) {
    // Builds r0 to r1 and so on up to r64, which points at cd. Starting from r1 passes through r1
    // to r64, 64 references; starting from r0 passes through 65.
    styles["r" + std::to_string(i)] =
        model::Style{model::Style::Reference{i == 64 ? "cd" : "r" + std::to_string(i + 1)}};
  }
  auto lit = model::ColorValue::literal("rgb(1,2,3)");
  EXPECT_EQ(*color(styles, lit, true), "rgb(1,2,3)");
  EXPECT_EQ(*color(styles, model::ColorValue::style("c"), false), "#fff");
  // With no dark value the light one serves for both themes.
  EXPECT_EQ(*color(styles, model::ColorValue::style("c"), true), "#fff");
  EXPECT_EQ(*color(styles, model::ColorValue::style("cd"), true), "#000");
  EXPECT_EQ(*color(styles, model::ColorValue::style("cd"), false), "#fff");
  EXPECT_EQ(color(styles, model::ColorValue::style("sp"), false).error().message(),
            "Color style has the wrong type");
  EXPECT_EQ(color(styles, model::ColorValue::style("none"), false).error().message(),
            "Missing style");
  // A cycle is ended by the same limit as a chain that is too long, hence the shared message.
  EXPECT_EQ(referenced_style(styles, "self").error().message(), "Style reference exceeds limits");
  EXPECT_TRUE(referenced_style(styles, "r1"));   // 64 hops
  EXPECT_FALSE(referenced_style(styles, "r0"));  // 65 hops
}

TEST(Inspection, EscapingAndNumbers) {
  // Newlines and tabs pass through; only the five markup characters are replaced.
  EXPECT_EQ(escaped("a&b<c>d\"e'f\n\tg"), "a&amp;b&lt;c&gt;d&quot;e&#39;f\n\tg");
  EXPECT_EQ(escaped("plain é"), "plain é");
  EXPECT_EQ(number(10.0), "10");
  EXPECT_EQ(number(0.25), "0.25");
  EXPECT_EQ(number(-3.5), "-3.5");
  // Numbers are written in plain decimal without an exponent, whether large or small, and negative
  // zero loses its sign.
  EXPECT_EQ(number(1e21), "1000000000000000000000");
  EXPECT_EQ(number(0.1), "0.1");
  EXPECT_EQ(number(1e-7), "0.0000001");
  EXPECT_EQ(number(-0.0), "0");
}

}  // namespace
}  // namespace vok_design_export
