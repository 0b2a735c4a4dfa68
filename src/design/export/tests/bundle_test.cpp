/*
 * Exercises the path from a design document to an HTML bundle, its archive and a PNG render plan,
 * mostly by the exact error text each refusal gives. Documents come from the fixture builder, and
 * asset bytes come from an in-memory store whose reader the exporter calls. Most refusal cases
 * start from a document that exports and change one thing, so the message shows which check
 * stopped it. Asset checks are also called directly, without a document around them.
 */
#include "vok_design_export/bundle/bundle.hpp"

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "png_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_design_images/admission.hpp"

namespace vok_design_export {
namespace {

namespace model = vok_design::model;

// A PNG's signature and the start of its header chunk, saying `w` × `h`, with nothing after
// it: what a check of the header alone would take for an image.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  // The length is given because the literal holds zero bytes, which would otherwise end the string
  // early: 8 bytes of signature, 4 of chunk length and 4 of chunk type make 16.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    // PNG integers are big-endian, so 10 is written as 0, 0, 0, 10.
    for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>(v >> shift));
  }
  // These 5 bytes and the two 4-byte sizes make up the 13 the chunk length declares. The chunk's
  // checksum is left out, so the chunk is cut short.
  return s + std::string("\x08\x06\0\0\0", 5);
}

// `png` with the data of its first IDAT chunk overwritten: the chunks still walk, the pixels
// no longer decode.
std::string damaged_data(std::string png) {
  const std::size_t idat = png.find("IDAT");
  EXPECT_NE(idat, std::string::npos);
  // Skipping 4 bytes passes the chunk's type name and lands on the zlib header. Two 0x5a bytes
  // read as 23130, which leaves 4 when divided by 31; zlib wants no remainder, hence "incorrect
  // header check". The bound keeps the 12 bytes of the closing chunk intact.
  for (std::size_t i = idat + 4; i < idat + 8 && i < png.size() - 12; ++i) png[i] = '\x5a';
  return png;
}

// Stands in for asset storage. Removing or altering an entry in `bytes` without touching the
// document makes the two disagree, which is how the tests reach the digest check.
struct Store {
  std::map<std::string, std::string> bytes;  // by asset path
  // The reader captures `this`, so the store must outlive it and must not be moved or copied in
  // its place; it sees later changes to `bytes`.
  AssetReader reader() const {
    return [this](const model::Asset& a) -> Result<std::string> {
      auto it = bytes.find(a.path);
      if (it == bytes.end()) return vok_design::fail("Asset is unavailable");
      return it->second;
    };
  }
  // Records size and digest to match `data`, so these checks pass and a later one decides. Width
  // and height are left alone, and the asset's path must already be set, since it is the key for
  // the bytes.
  void put(model::Document& d, const std::string& id, const std::string& data) {
    auto& a = d.assets[id];
    a.byte_count = data.size();
    a.digest = vok_core::hash::sha256_hex(data);
    bytes[a.path] = data;
  }
};

// The smallest useful export. Inter and its licence are packed even though the screen has no text,
// while the list of required fonts stays empty.
TEST(Bundle, OneScreenWithARectangle) {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  b.child("s1", "r1");
  Store store;
  auto bundle = html_bundle_selected(b.doc, ExportTheme::light, std::nullopt, store.reader());
  ASSERT_TRUE(bundle) << bundle.error().message();
  std::vector<std::string> names;
  for (const auto& [name, data] : bundle->files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"assets/OFL-inter.txt", "assets/inter.woff2",
                                             "manifest.json", "screen-s1.html"}));
  // Compared as text, so key order and spacing in the manifest count too.
  EXPECT_EQ(bundle->files["manifest.json"],
            R"({"document_id":"doc-1","revision":0,"assets":{},"warnings":[]})");
  EXPECT_TRUE(bundle->required_fonts.empty());
  auto again = archive(*bundle);
  ASSERT_TRUE(again) << again.error().message();
  // Archiving the same bundle again must give the same result, with nothing such as the current
  // time leaking in.
  EXPECT_EQ(*archive(*bundle), *again);
}

TEST(Bundle, SharesEqualAssetsAndChecksThem) {
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  b.image("i1").image("i2");
  b.child("s1", "a", model::NodeKind{model::NodeKind::Image{"i1"}});
  b.child("s1", "c", model::NodeKind{model::NodeKind::Image{"i2"}});
  Store store;
  const std::string png = design_test::png_of(10, 10);
  store.put(b.doc, "i1", png);
  store.put(b.doc, "i2", png);
  auto bundle = html_bundle_selected(b.doc, ExportTheme::light, std::string("s1"), store.reader());
  ASSERT_TRUE(bundle) << bundle.error().message();
  // The file name comes from the content's digest, so two assets with equal bytes land on one
  // path.
  const std::string path = "assets/" + vok_core::hash::sha256_hex(png) + ".png";
  EXPECT_TRUE(bundle->files.count(path));
  // The four files of a plain screen and one shared image; an unshared copy would make six.
  EXPECT_EQ(bundle->files.size(), 5u);
  auto manifest = nlohmann::json::parse(bundle->files["manifest.json"]);
  EXPECT_EQ(manifest["assets"]["i1"]["path"], path);
  EXPECT_EQ(manifest["assets"]["i2"]["path"], path);
  EXPECT_TRUE(manifest["assets"]["i1"]["source"].is_null());
  // Called directly, the asset check itself refuses a missing width. Through the exporter, the
  // document check answers first, with another message.
  model::Asset unsized = b.doc.assets["i1"];
  unsized.width.reset();
  EXPECT_EQ(verify_asset(unsized, png).error().message(),
            "Image type or dimensions do not match their metadata");

  // `change` edits copies of a working document and store. An empty `error` means that a refusal
  // is required but its wording is not checked.
  struct Case {
    const char* name;
    std::function<void(model::Document&, Store&)> change;
    std::string error;
  };
  // Cases that go through `put` renew size and digest, so they get past those checks and fail on
  // the image itself. The changed-bytes case flips one bit in the store alone: the size still fits
  // and only the digest differs.
  const std::vector<Case> cases = {
      {"wider file", [](auto& d, auto& s) { s.put(d, "i1", design_test::png_of(11, 10)); },
       "Image type or dimensions do not match their metadata"},
      // The document check refuses it before the asset check would.
      {"no width", [](auto& d, auto&) { d.assets["i1"].width.reset(); },
       "Missing image dimensions"},
      {"changed bytes", [](auto&, auto& s) { s.bytes["assets/i1.png"].back() ^= 1; },
       "Asset bytes do not match their recorded digest"},
      // A header alone, or one whose data is damaged, is not an image.
      {"header only", [](auto& d, auto& s) { s.put(d, "i1", png_header(10, 10)); },
       "Truncated PNG chunk"},
      {"damaged data",
       [](auto& d, auto& s) { s.put(d, "i1", damaged_data(design_test::png_of(10, 10))); },
       "Cannot decode image: IDAT: incorrect header check"},
      {"gif", [](auto& d, auto&) { d.assets["i1"].media_type = "image/gif"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one case's damage does not reach the next.
    auto d = b.doc;
    Store s = store;
    c.change(d, s);
    auto got = html_bundle_selected(d, ExportTheme::light, std::nullopt, s.reader());
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// An image asset is inspected whole under an inspection's admission: its structure and its
// pixels, within the inspector's limits, whatever its header says.
TEST(Bundle, InspectsImageAssets) {
  // Here an empty `error` means the asset must pass. `w` and `h` are the sizes recorded in the
  // metadata.
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t w, h;
    std::string error;
  };
  const std::string png = design_test::png_of(10, 10);
  // Cutting 20 bytes removes the 12-byte closing chunk and 8 bytes of what precedes it. The
  // 4097-wide image is whole and agrees with its metadata, so only the size limit can refuse it.
  const std::vector<Case> cases = {
      {"whole", png, 10, 10, ""},
      {"header only", png_header(10, 10), 10, 10, "Truncated PNG chunk"},
      {"cut short", png.substr(0, png.size() - 20), 10, 10, "Truncated PNG chunk"},
      {"damaged data", damaged_data(png), 10, 10,
       "Cannot decode image: IDAT: incorrect header check"},
      {"wider than the limit", design_test::png_of(4097, 1), 4097, 1,
       "Image dimensions exceed limits"},
      {"not an image", "GIF89a" + std::string(20, '\0'), 10, 10, "Unsupported image format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Asset a;
    a.path = "assets/i.png";
    a.media_type = "image/png";
    a.byte_count = c.bytes.size();
    a.digest = vok_core::hash::sha256_hex(c.bytes);
    a.width = c.w;
    a.height = c.h;
    auto got = verify_asset(a, c.bytes);
    // Success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
  }

  // Both admissions held elsewhere: the check waits for one and gives up.
  model::Asset a;
  a.media_type = "image/png";
  a.byte_count = png.size();
  a.digest = vok_core::hash::sha256_hex(png);
  a.width = a.height = 10;
  {
    // Both admissions are held until the block ends. They must be released there, or the checks
    // after it would find the inspector busy as well.
    auto first = vok_design_images::acquire_image_inspection();
    auto second = vok_design_images::acquire_image_inspection();
    ASSERT_TRUE(first && second);
    auto busy = verify_asset(a, png);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Image inspection is busy");
  }
  // Given back after each check: more checks than admissions all pass.
  for (std::size_t i = 0; i <= vok_design_images::kConcurrentInspections; ++i)
    EXPECT_TRUE(verify_asset(a, png));
}

// Covers project and built-in fonts together: which family and weight each text needs, and what is
// refused when the font lacks a weight, a glyph or permission to embed.
TEST(Bundle, FontsAndGlyphs) {
  const CatalogFont& manrope = *find_family("Manrope");
  design_test::Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  b.font("f1");
  b.style("ts", model::Style{model::Style::Text{"f1", 16, 700, 1.2}});
  auto& t = b.child("s1", "t", design_test::text_kind("Héllo"));
  t.appearance.text_style = "ts";
  b.child("s1", "u", design_test::text_kind("plain"));
  Store store;
  // The project font holds the exact bytes of a catalog font, which is what lets a WOFF2 file
  // through; other WOFF2 data is refused further down.
  store.put(b.doc, "f1", std::string(manrope.woff2));
  auto bundle = html_bundle_selected(b.doc, ExportTheme::light, std::nullopt, store.reader());
  ASSERT_TRUE(bundle) << bundle.error().message();
  // The unstyled text falls back to Inter at 400; the styled one uses the project font under a
  // name built from its asset id.
  EXPECT_EQ(bundle->required_fonts, (std::vector<RequiredFont>{{"Inter", 400}, {"font-f1", 700}}));
  EXPECT_TRUE(bundle->files.count("assets/" + std::string(manrope.sha256) + ".woff2"));

  auto heavy = b.doc;
  std::get<model::Style::Text>(heavy.styles["ts"].value).weight = 900;  // Manrope: 200 to 800
  auto refused = html_bundle_selected(heavy, ExportTheme::light, std::nullopt, store.reader());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Manrope does not provide weight 900");

  auto emoji = b.doc;
  // The emoji goes into the text that uses Inter. One character without a glyph refuses the whole
  // export.
  std::get<model::NodeKind::Text>(emoji.nodes["u"].kind.value).text = "a\U0001F600";
  auto missing = html_bundle_selected(emoji, ExportTheme::light, std::nullopt, store.reader());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Portable font is missing U+1F600");

  // Without a project font the check is made against Inter. The letter itself is ordinary, so the
  // weight is what fails.
  EXPECT_EQ(verify_glyphs(std::nullopt, {{950, {U'a'}}}).error().message(),
            "Inter does not provide weight 950");

  // A WOFF2 file that is not a built-in font, and a TrueType record holding an OpenType file.
  model::Asset woff = b.doc.assets["f1"];
  std::string other = "wOF2 not a catalog font";
  // Size and digest are renewed for each set of bytes below, so the check reaches the font's
  // format.
  woff.byte_count = other.size();
  woff.digest = vok_core::hash::sha256_hex(other);
  EXPECT_EQ(verify_asset(woff, other).error().message(),
            "Project WOFF2 font needs validated conversion before export");
  model::Asset ttf = woff;
  ttf.media_type = "font/ttf";
  // OTTO is the opening tag of an OpenType file with CFF outlines, which contradicts the recorded
  // font/ttf.
  std::string otto = "OTTO and more";
  ttf.byte_count = otto.size();
  ttf.digest = vok_core::hash::sha256_hex(otto);
  EXPECT_EQ(verify_asset(ttf, otto).error().message(), "Font type does not match its metadata");
  // A valid TrueType version tag followed by junk passes the type check and fails in parsing. The
  // length of 11 keeps the zero bytes.
  std::string bad_ttf("\0\1\0\0garbage", 11);
  ttf.byte_count = bad_ttf.size();
  ttf.digest = vok_core::hash::sha256_hex(bad_ttf);
  // Only the prefix is compared, leaving the parser's own wording free to change.
  EXPECT_EQ(verify_asset(ttf, bad_ttf).error().message().rfind("Invalid font: ", 0), 0u);

  auto closed = b.doc;
  closed.assets["f1"].embedding_allowed = false;
  auto no = html_bundle_selected(closed, ExportTheme::light, std::nullopt, store.reader());
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(), "Font f1 does not permit embedding");
}

// An export tied to an earlier inspection goes ahead only while the document still matches it;
// moving one node by its x is enough to refuse.
TEST(Bundle, ReviewAndScreens) {
  auto b = design_test::one_screen();
  Store store;
  auto reviewed = inspect_html_export(b.doc, ExportTheme::dark);
  ASSERT_TRUE(reviewed);
  EXPECT_TRUE(html_bundle_matching_inspection(b.doc, *reviewed, store.reader()));
  auto moved = b.doc;
  moved.nodes["t1"].geometry.x = 3;
  EXPECT_EQ(html_bundle_matching_inspection(moved, *reviewed, store.reader()).error().message(),
            "Design changed after export review");

  // A page without screens leaves nothing to export.
  design_test::Builder empty;
  empty.page("p1");
  EXPECT_EQ(html_bundle_selected(empty.doc, ExportTheme::light, std::nullopt, store.reader())
                .error()
                .message(),
            "Create a screen before export");
}

// The map is cleared between paths, so each error belongs to the single entry present. Parent
// steps, backslashes and absolute paths are refused.
TEST(Archive, Limits) {
  HtmlBundle bundle;
  bundle.files["a/../b"] = "x";
  EXPECT_EQ(archive(bundle).error().message(), "Invalid export path");
  bundle.files.clear();
  bundle.files["a\\b"] = "x";
  EXPECT_EQ(archive(bundle).error().message(), "Invalid export path");
  bundle.files.clear();
  bundle.files["/abs"] = "x";
  EXPECT_EQ(archive(bundle).error().message(), "Invalid export path");
  bundle.files.clear();
  // All these files are empty, so their number alone goes over the limit.
  for (int i = 0; i < 10101; ++i) bundle.files["f" + std::to_string(i)] = "";
  EXPECT_EQ(archive(bundle).error().message(), "Export exceeds its size limit");
}

// An odd width of 101 is accepted at a small size. A width of 2049 fails the general limit with 2
// as the fifth argument; with 1 it gets past that and meets the stricter limit for odd sizes.
TEST(RenderPlan, OneScreen) {
  auto b = design_test::one_screen();
  Store store;
  auto plan = png_render_plan(b.doc, "s1", 101, 100, 1, ExportTheme::light, store.reader());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->required_fonts, (std::vector<RequiredFont>{{"Inter", 400}}));
  EXPECT_TRUE(plan->files.count("screen-s1.html"));
  EXPECT_EQ(plan->document_digest.size(), 64u);
  EXPECT_EQ(png_render_plan(b.doc, "s1", 2049, 10, 2, ExportTheme::light, store.reader())
                .error()
                .message(),
            "PNG dimensions exceed limits");
  EXPECT_EQ(png_render_plan(b.doc, "s1", 2049, 2048, 1, ExportTheme::light, store.reader())
                .error()
                .message(),
            "Odd-sized PNG exceeds the portable render limit");
}

}  // namespace
}  // namespace vok_design_export
