// A picture of a version the design no longer holds, read back through the real program from
// the saved edit that keeps it: `vok-desktop --serve` on a store whose first project holds a point
// design; an image staged, published and set by a command; a saved edit keeps that version with
// an unsent command; the design moves on without the image, so the canvas's read of the old
// revision is refused, and even with the project's file gone the saved edit answers the picture's
// bytes, as does the checkpoint the page keeps in its place once it named it as its source.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "png_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "serve_process.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design_drafts/payload/payload.hpp"
#include "vok_design_drafts/records/records.hpp"
#include "vok_net/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = vok_design::model;
using design_point_publication::Opened;
using nlohmann::json;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;

json as_json(const auto& value) {
  return json::parse(vok_core::json::dump(*vok_core::json::to_value(value)));
}

TEST(ServedDesignPicture, AVersionNoLongerCurrentShowsItsPictureFromTheSavedEditKeepingIt) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const std::string p = design_point_publication::make_point_project(store);
  fs::path workspace;
  {
    Opened o(store, p);
    auto project = **o.store->projects().get(p);
    project.name = "Personal";
    ASSERT_TRUE(o.store->projects().put(project));
    workspace = *o.source.workspace().path();
  }
  Program program(dir, {"--serve", "127.0.0.1:0", "--store", store.string()});
  const auto at = served(program.out_line());
  ASSERT_TRUE(at);
  const json location = rpc(at->base, at->token, "summary")["result"]["location"];
  const auto call = [&](const std::string& name, const json& params) {
    return rpc(
        at->base, at->token, "resource",
        {{"ref", {{"location", location}, {"kind", "extension"}, {"id", name}}},
         {"operation", {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}});
  };
  const vok_design_drafts::DraftLocation kept_at{location["runtime"].get<std::string>(),
                                                 location["project"].get<std::string>(), "s1"};

  // The image staged in a saved edit, inspected and published into the project.
  const std::string bytes = design_test::png_of(4, 3);
  const std::string digest = vok_design_drafts::digest(bytes);
  vok_design_drafts::Draft staged;
  staged.location = kept_at;
  staged.document = model::empty_document("d1", "Home");
  staged.checkpoint = true;
  staged.pending_image =
      vok_design_drafts::PendingImage{digest, vok_net::base64(bytes), std::nullopt};
  ASSERT_EQ(call("reduzuv.design_draft_save", {{"draft_id", "img"}, {"draft", as_json(staged)}})
                .value("ok", false),
            true);
  const json seen = call("reduzuv.design_inspect_staged_image", {{"draft_id", "img"}});
  ASSERT_EQ(seen["result"]["supported"], true) << seen.dump();
  const json published = call("reduzuv.design_publish_staged_image", {{"draft_id", "img"}});
  ASSERT_EQ(published.value("ok", false), true) << published.dump();
  const std::string path = published["result"]["path"];

  // The command that sets it: revision 1.
  model::Asset image;
  image.path = path;
  image.media_type = "image/png";
  image.byte_count = bytes.size();
  image.digest = digest;
  image.width = 4;
  image.height = 3;
  const model::Command set{
      "c1", "d1", 0, {model::Operation{model::operations::SetAsset{"photo", image}}}};
  const json saved = call("reduzuv.design_command", as_json(set));
  ASSERT_EQ(saved["result"]["receipt"]["revision"], 1) << saved.dump().substr(0, 400);

  // A saved edit keeps revision 1 with a command that never goes.
  const json opened = call("reduzuv.design_open", {{"document_id", "d1"}});
  vok_design_drafts::Draft edit;
  edit.location = kept_at;
  const auto document =
      vok_core::json::from_text<model::Document>(opened["result"]["document"].dump());
  ASSERT_TRUE(document.has_value()) << opened.dump().substr(0, 400);
  edit.document = *document;
  edit.command = design_point_publication::add_pages("c2", 1, {"a"});
  ASSERT_EQ(call("reduzuv.design_draft_save", {{"draft_id", "e1"}, {"draft", as_json(edit)}})
                .value("ok", false),
            true);

  // The design moves on without the image.
  const model::Command drop{
      "c3", "d1", 1, {model::Operation{model::operations::RemoveAsset{"photo"}}}};
  ASSERT_EQ(call("reduzuv.design_command", as_json(drop))["result"]["receipt"]["revision"], 2);
  EXPECT_EQ(call("reduzuv.design_image_read",
                 {{"document_id", "d1"}, {"asset_id", "photo"}, {"revision", 1}})
                .value("error", ""),
            "Design changed; reload the image");

  // The saved edit answers the picture as it kept it, even once the project's file is gone.
  ASSERT_TRUE(fs::remove(workspace / path));
  const json read =
      call("reduzuv.design_draft_asset", {{"draft_id", "e1"}, {"path", path}, {"digest", digest}});
  ASSERT_EQ(read.value("ok", false), true) << read.dump().substr(0, 400);
  EXPECT_EQ(read["result"]["data"], vok_net::base64(bytes));
  EXPECT_EQ(call("reduzuv.design_draft_asset",
                 {{"draft_id", "e1"}, {"path", path}, {"digest", std::string(64, 'a')}})
                .value("error", ""),
            "Saved asset is unavailable");

  // The checkpoint the page keeps in the saved edit's place once a command is saved (the
  // version, nothing to send, the saved edit named as its source) takes the picture from the
  // saved edit, and still answers it once that one is gone.
  const json checkpoint{
      {"location",
       {{"runtime", location["runtime"]}, {"project", location["project"]}, {"session", "s1"}}},
      {"document", opened["result"]["document"]},
      {"command", nullptr},
      {"remote", nullptr},
      {"alternates", json::array()},
      {"checkpoint", true},
      {"asset_checkpoints", {"e1"}}};
  const json kept = call("reduzuv.design_draft_save", {{"draft_id", "k1"}, {"draft", checkpoint}});
  ASSERT_EQ(kept.value("ok", false), true) << kept.dump().substr(0, 400);
  EXPECT_EQ(call("reduzuv.design_draft_remove", {{"draft_id", "e1"}})["result"]["removed"], true);
  const json again =
      call("reduzuv.design_draft_asset", {{"draft_id", "k1"}, {"path", path}, {"digest", digest}});
  EXPECT_EQ(again["result"]["data"], vok_net::base64(bytes)) << again.dump().substr(0, 400);
  program.signal(SIGTERM);
  program.wait();
}

}  // namespace
