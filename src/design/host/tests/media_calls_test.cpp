// Images and fonts through the host calls over a real point project: an image staged in a saved
// edit inspected, published into the project's asset store, put into the design by a command
// and read back for the canvas; a built-in font installed; the HTML export inspected; and the
// calls' refusals in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/calls.hpp"
#include "design_fixture.hpp"
#include "host_fixture.hpp"
#include "png_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design_drafts/payload/payload.hpp"
#include "vok_design_drafts/records/records.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/sync/cancel.hpp"

namespace design_host {

namespace {

using design_test::png_of;

// A saved edit of "d1" at revision 0 with `bytes` staged as its pending image.
Json staged(const Store& store, const std::string& bytes) {
  // The draft is filled in as the typed record and only then encoded, so the JSON given to the
  // save call follows the record's own codec and not a copy written by hand.
  vok_design_drafts::Draft draft;
  // The runtime id and the project are read from the given store, so the location fits whichever
  // store the calling test has made.
  draft.location = {vok_interact::held::runtime_id(*store.engine()), store.project(), "s1"};
  draft.document = model::empty_document("d1", "Home");
  draft.checkpoint = true;
  // The digest is taken over the raw bytes and the data is their base64 text. Both come from the
  // same `bytes`, which lets a test compute the digest it expects from the image alone.
  draft.pending_image = vok_design_drafts::PendingImage{vok_design_drafts::digest(bytes),
                                                        vok_net::base64(bytes), std::nullopt};
  return *vok_core::json::to_value(draft);
}

// One command with a single SetAsset operation on "d1". `revision` is the one the command is based
// on, so a caller passes what the command before it left: the first test sends 0 for the photo,
// then 1 for the font, and reads at 2.
Json set_asset(const std::string& command_id, std::uint64_t revision, const std::string& id,
               const model::Asset& asset) {
  return *vok_core::json::to_value(model::Command{
      command_id, "d1", revision, {model::Operation{model::operations::SetAsset{id, asset}}}});
}

// The steps build on one another and cannot be reordered. The design goes from revision 0 to 1
// with "photo" and to 2 with "inter", and each read that should get past the revision check has to
// name the revision of that moment.
TEST(DesignMediaCalls, AStagedImageInspectedPublishedInsertedAndRead) {
  Store store;
  Host host(store);
  // The sides differ, so an answer with width and height swapped would fail the comparisons below.
  const std::string png = png_of(3, 2);
  // Saving comes first because the inspect and publish calls are given nothing but the draft id
  // "img"; the bytes reach them through the saved edit.
  ASSERT_FALSE(host.call("reduzuv.design_draft_save",
                         Json{{"draft_id", "img"}, {"draft", staged(store, png)}})
                   .contains("error"));
  const std::string digest = vok_design_drafts::digest(png);
  // The whole object is compared, so a field too many fails the test as surely as a wrong one.
  EXPECT_EQ(host.call("reduzuv.design_inspect_staged_image", Json{{"draft_id", "img"}}),
            (Json{{"draft_id", "img"},
                  {"document_id", "d1"},
                  {"revision", 0},
                  {"supported", true},
                  {"digest", digest},
                  {"media_type", "image/png"},
                  {"width", 3},
                  {"height", 2}}));
  // Publishing leaves the design's revision alone: the command that follows is still based on 0
  // and is accepted.
  Json published = host.call("reduzuv.design_publish_staged_image", Json{{"draft_id", "img"}});
  ASSERT_FALSE(published.contains("error")) << published.dump();
  // The stored name is a fixed prefix with the digest after it, so it follows from the content of
  // the image and not from the draft id.
  EXPECT_EQ(published["path"], ".vokdesign-asset-" + digest);
  EXPECT_EQ(published["media_type"], "image/png");

  model::Asset image;
  // The path is the one value taken from the publish answer; size, digest, width and height come
  // from the image made above, so the record does not lean on what the host reported.
  image.path = published["path"];
  image.media_type = "image/png";
  image.byte_count = png.size();
  image.digest = digest;
  image.width = 3;
  image.height = 2;
  ASSERT_FALSE(
      host.call("reduzuv.design_command", set_asset("a1", 0, "photo", image)).contains("error"));
  // The command took the design from revision 0 to 1, so 1 is the revision to read at.
  Json read = host.call("reduzuv.design_image_read",
                        Json{{"document_id", "d1"}, {"asset_id", "photo"}, {"revision", 1}});
  ASSERT_FALSE(read.contains("error")) << read.dump();
  EXPECT_EQ(read["digest"], digest);
  EXPECT_EQ(read["width"], 3);
  // The data equals the base64 of the first bytes, which shows that staging, publishing and
  // reading back changed none of them.
  EXPECT_EQ(read["data"], vok_net::base64(png));
  // The asset exists and only the revision is old, so the refusal is about the revision. The next
  // check turns this round: the right revision with an id the design does not hold.
  EXPECT_EQ(host.failure("reduzuv.design_image_read",
                         Json{{"document_id", "d1"}, {"asset_id", "photo"}, {"revision", 0}}),
            "Design changed; reload the image");
  EXPECT_EQ(host.failure("reduzuv.design_image_read",
                         Json{{"document_id", "d1"}, {"asset_id", "other"}, {"revision", 1}}),
            "Image is missing");

  // A built-in font is an asset too, but no image.
  Json font = host.call("reduzuv.design_font", Json{{"family", "Inter"}});
  ASSERT_FALSE(font.contains("error")) << font.dump();
  EXPECT_EQ(font["family"], "Inter");
  // The font's asset id is derived from the digest in the same answer, so the two have to agree.
  EXPECT_EQ(font["asset_id"], "font-" + font["asset"]["digest"].get<std::string>());
  EXPECT_EQ(font["asset"]["media_type"], "font/woff2");
  // The asset is decoded from the answer and sent on unaltered, which shows that what the font
  // call returns can go into a command as it is.
  const auto font_asset = *vok_core::json::from_value<model::Asset>(font["asset"]);
  ASSERT_FALSE(host.call("reduzuv.design_command", set_asset("a2", 1, "inter", font_asset))
                   .contains("error"));
  // The asset is there and revision 2 is current after the font command, so what is left to refuse
  // is the kind of asset.
  EXPECT_EQ(host.failure("reduzuv.design_image_read",
                         Json{{"document_id", "d1"}, {"asset_id", "inter"}, {"revision", 2}}),
            "Asset is not an image");

  // An image the inspector refuses is answered as unsupported, with the stored digest.
  const std::string not_png = "GIF89a not an image we take";
  // Saving takes bytes that are no PNG without complaint; it is the inspection below that turns
  // them down.
  ASSERT_FALSE(host.call("reduzuv.design_draft_save",
                         Json{{"draft_id", "gif"}, {"draft", staged(store, not_png)}})
                   .contains("error"));
  // An unsupported image is an ordinary answer with `supported` false, not an error, so a caller
  // has to look at that field as well as for "error".
  Json refused = host.call("reduzuv.design_inspect_staged_image", Json{{"draft_id", "gif"}});
  EXPECT_EQ(refused["supported"], false) << refused.dump();
  EXPECT_EQ(refused["digest"], vok_design_drafts::digest(not_png));
  // Just the type of the reason is checked, which leaves the inspector free to reword it.
  EXPECT_TRUE(refused["reason"].is_string());
}

// Revisions drive this test: adding the screen leaves "d1" at 2, the text makes it 3, the export
// reports 3, and a later page makes it 4, which turns the first inspection stale.
TEST(DesignMediaCalls, AScreenExportedAsAnSvgArchive) {
  Store store;
  Host host(store);
  // The helper returns the failure text, so an empty string means that the screen was added.
  ASSERT_EQ(host.add_screen(), "");
  // A line of text on the screen, which the SVG draws without wrapping.
  model::Node text = design_test::plain_node(design_test::text_kind("Hello"));
  // The node names its parent itself, and the insert operation below names the same one.
  text.parent_id = "s1";
  ASSERT_FALSE(
      host.call("reduzuv.design_command", *vok_core::json::to_value(model::Command{
                                              "c-text",
                                              "d1",
                                              2,
                                              {model::Operation{model::operations::InsertNode{
                                                  "t1", text, std::string("s1"), 0}}}}))
          .contains("error"));
  // The inspection is taken after the text is in, and the whole object travels back inside the
  // request. That ties the export to the revision inspected.
  Json inspection =
      host.call("reduzuv.design_inspect_html_export", Json{{"document_id", "d1"}})["inspection"];
  const Json request{{"inspection", inspection},
                     {"screen_id", "s1"},
                     {"format", "svg"},
                     {"width", 400},
                     {"height", 300},
                     {"scale", 1}};
  Json exported = host.call("reduzuv.design_render_export", request);
  // A successful answer carries an archive as base64, so the message printed on failure is cut to
  // 500 characters.
  ASSERT_FALSE(exported.contains("error")) << exported.dump().substr(0, 500);
  EXPECT_EQ(exported["filename"], "s1-svg.zip");
  EXPECT_EQ(exported["media_type"], "application/zip");
  EXPECT_EQ(exported["revision"], 3);
  EXPECT_EQ(exported["receipt"]["format"], "svg");
  // The receipt reports the SVG's own warnings, not only those of the inspection.
  EXPECT_EQ(exported["receipt"]["warnings"],
            Json::array({"SVG text does not wrap; review the exported text at its final size."}));
  EXPECT_EQ(exported["receipt"]["outputs"][0]["path"], "s1-svg.zip");
  const auto archive = vok_net::base64_decode(exported["data"].get<std::string>());
  ASSERT_TRUE(archive);
  // The count is of the decoded bytes, not of the base64 text: an archive of 300 bytes would
  // travel as 400 characters and still be reported as 300.
  EXPECT_EQ(exported["byte_count"], archive->size());
  EXPECT_EQ(exported["digest"], vok_core::hash::sha256_hex(*archive));
  // A zip file begins with the letters PK, and its entry names are stored uncompressed, so a plain
  // search through the bytes finds the manifest's name.
  EXPECT_EQ(archive->substr(0, 2), "PK");
  EXPECT_NE(archive->find("manifest.json"), std::string::npos);
  // A design changed since the inspection, a format of neither kind, a request that does not
  // read: each refused, nothing exported.
  ASSERT_FALSE(
      host.call("reduzuv.design_command", *vok_core::json::to_value(add_pages("c3", 3, {"b"})))
          .contains("error"));
  // This is the very request that succeeded above; the design moving from revision 3 to 4 is what
  // makes it fail.
  EXPECT_EQ(host.failure("reduzuv.design_render_export", request),
            "Design changed; inspect the export again");
  // The copy gets a new inspection so that it passes the revision check and reaches the refusal of
  // its format.
  Json fresh = request;
  fresh["inspection"] =
      host.call("reduzuv.design_inspect_html_export", Json{{"document_id", "d1"}})["inspection"];
  fresh["format"] = "gif";
  EXPECT_EQ(host.failure("reduzuv.design_render_export", fresh), "Choose PNG or SVG and a screen");
  Json extra = request;
  extra["quality"] = 1;
  EXPECT_NE(host.failure("reduzuv.design_render_export", extra), "");
}

// A PNG export whose caller has gone renders nothing: the render is stopped, not left to run
// out its time limits holding one of the process's two render permits.
TEST(DesignMediaCalls, APngExportWhoseCallerHasGoneIsStopped) {
  Store store;
  Host host(store);
  ASSERT_EQ(host.add_screen(), "");
  Json inspection =
      host.call("reduzuv.design_inspect_html_export", Json{{"document_id", "d1"}})["inspection"];
  // The inspection is current and the screen exists, so the cancelled token is the reason for the
  // refusal below.
  const Json request{{"inspection", inspection},
                     {"screen_id", "s1"},
                     {"format", "png"},
                     {"width", 400},
                     {"height", 300},
                     {"scale", 1}};
  // The token is cancelled before the call starts, so the outcome does not depend on how quickly a
  // render gets going.
  vok_os::sync::CancelToken gone;
  gone.cancel();
  const Json answer = host.call("reduzuv.design_render_export", request, gone);
  EXPECT_EQ(answer, Json({{"error", "PNG rendering was cancelled"}})) << answer.dump();
}

// Neither the asset "a", the draft "img" nor the screen "s1" is ever made here. Getting "busy" for
// them shows that the permit is asked for before anything is looked up.
TEST(DesignMediaCalls, TwoImageReadsAndTwoExportsAtATime) {
  Store store;
  Host host(store);
  namespace calls = vok_design_host::calls;
  const Json image{{"document_id", "d1"}, {"asset_id", "a"}, {"revision", 0}};
  const Json staged{{"draft_id", "img"}};
  Json inspection =
      host.call("reduzuv.design_inspect_html_export", Json{{"document_id", "d1"}})["inspection"];
  const Json request{{"inspection", inspection},
                     {"screen_id", "s1"},
                     {"format", "svg"},
                     {"width", 10},
                     {"height", 10},
                     {"scale", 1}};
  {
    // Two running image reads and two running exports hold every permit.
    auto reads = calls::image_reads().try_acquire(2);
    // The holders live until the block closes, and that is what returns the permits. Without the
    // block, the calls after it would be refused as busy too.
    auto exports = calls::export_reads().try_acquire(2);
    ASSERT_TRUE(reads && exports);
    // Inspecting and publishing a staged image draw on the same permits as reading an image from
    // the design.
    for (const char* name :
         {"reduzuv.design_inspect_staged_image", "reduzuv.design_publish_staged_image"})
      EXPECT_EQ(host.failure(name, staged), "Image reading is busy") << name;
    EXPECT_EQ(host.failure("reduzuv.design_image_read", image), "Image reading is busy");
    EXPECT_EQ(host.failure("reduzuv.design_render_export", request), "Export is busy");
  }
  // Once they end, the next ones are admitted (and meet what the project holds), and a call's
  // permit is given back whatever its outcome.
  EXPECT_EQ(host.failure("reduzuv.design_image_read", image), "Image is missing");
  EXPECT_EQ(host.failure("reduzuv.design_render_export", request), "Screen is not in this design");
  // Both calls above failed, yet both permits of each kind are free again, so an early refusal
  // does not use one up.
  EXPECT_EQ(calls::image_reads().available(), 2u);
  EXPECT_EQ(calls::export_reads().available(), 2u);
}

TEST(DesignMediaCalls, InspectTheHtmlExportAndRefuseParamsInTheirOrder) {
  Store store;
  Host host(store);
  // No theme is given here, and the answer shows that light is then taken.
  Json light = host.call("reduzuv.design_inspect_html_export", Json{{"document_id", "d1"}});
  ASSERT_FALSE(light.contains("error")) << light.dump();
  EXPECT_EQ(light["inspection"]["document_id"], "d1");
  EXPECT_EQ(light["inspection"]["theme"], "light");
  EXPECT_EQ(host.call("reduzuv.design_inspect_html_export",
                      Json{{"document_id", "d1"}, {"theme", "dark"}})["inspection"]["theme"],
            "dark");
  struct Case {
    const char* call;
    Json params;
    std::string failure;
  };
  // The rows for one call mostly add one correct field at a time, so the next refusal in line
  // shows. For the image read, nothing gives the design identity, a document id gives the image
  // identity, an asset id gives the revision, and only with all three present is "d 1" refused for
  // its space. Font names are matched by case: "Inter" is accepted in the first test, "inter" is
  // refused here.
  const std::vector<Case> cases = {
      {"reduzuv.design_font", Json{{"family", 1}}, "Choose a font"},
      {"reduzuv.design_font", Json{{"family", "inter"}}, "Choose a bundled font"},
      {"reduzuv.design_inspect_staged_image", Json::object(), "Saved image identity is required"},
      {"reduzuv.design_inspect_staged_image", Json{{"draft_id", ""}},
       "Invalid saved image identity"},
      {"reduzuv.design_publish_staged_image", Json{{"draft_id", "a/b"}},
       "Invalid saved image identity"},
      {"reduzuv.design_inspect_staged_image", Json{{"draft_id", "none"}},
       "Saved edit is unavailable"},
      {"reduzuv.design_image_read", Json::object(), "Design identity is required"},
      {"reduzuv.design_image_read", Json{{"document_id", "d1"}}, "Image identity is required"},
      {"reduzuv.design_image_read", Json{{"document_id", "d1"}, {"asset_id", "a"}},
       "Design revision is required"},
      {"reduzuv.design_image_read",
       Json{{"document_id", "d 1"}, {"asset_id", "a"}, {"revision", 0}}, "Invalid image identity"},
      {"reduzuv.design_inspect_html_export", Json{{"theme", "dark"}},
       "Design identity is required"},
      {"reduzuv.design_inspect_html_export", Json{{"document_id", "d1"}, {"theme", "blue"}},
       "unknown variant `blue`, expected `light` or `dark`"},
      {"reduzuv.design_inspect_html_export", Json{{"document_id", "gone"}},
       "Record write rejected: Design is missing"},
  };
  // The rows share one host, and the call with its parameters is printed so that a failing row can
  // be told from the others.
  for (const Case& c : cases)
    EXPECT_EQ(host.failure(c.call, c.params), c.failure) << c.call << " " << c.params.dump();
}

}  // namespace

}  // namespace design_host
