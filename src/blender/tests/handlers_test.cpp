// The Blender window handlers: the state before any installation and the removal's refusal
// table (only the JSON value true removes; never while a job of this process runs).
#include <gtest/gtest.h>

#include "vok_blender/tools.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"

namespace {

using Value = nlohmann::ordered_json;

// The table is built over a Blender whose store is an empty temporary folder, and its handlers are
// called directly, without an engine or a window. The order matters: the refusals and the first
// removal need the Blender free, and the last step occupies it.
TEST(BlenderHandlers, StateAndRemoval) {
  vok_test::TempDir tmp;
  auto blender = vok_blender::Blender::create(tmp.path());
  const auto table = vok_blender::handlers(blender);
  auto feed = vok_host::Feed::create();
  const vok_host::WindowHandlerCtx ctx{
      .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr};
  // Folds a handler's two outcomes into one string, the reply as compact JSON or the error's
  // message, so each check compares text. A name absent from the table, or an entry of another
  // handler kind, throws and fails the test.
  auto call = [&](const std::string& name, Value params) {
    auto r = std::get<vok_host::WindowHandler>(table.at(name))(ctx, std::move(params),
                                                               vok_os::sync::CancelToken::never());
    return r ? r->dump() : r.error().message();
  };
  EXPECT_EQ(call("reduzuv.blender_state", Value::object()), R"({"supported":true,"ready":false})");
  // A missing key, false, the string "true" and the number 1 are refused alike: nothing is
  // converted to a boolean.
  for (const Value& refused : {Value::object(), Value{{"approved", false}},
                               Value{{"approved", "true"}}, Value{{"approved", 1}}})
    EXPECT_EQ(call("reduzuv.blender_remove", refused), "Choose Remove Blender in Plugins")
        << refused.dump();
  // Removal succeeds with nothing installed, so a repeated request does no harm.
  EXPECT_EQ(call("reduzuv.blender_remove", {{"approved", true}}), R"({"removed":true})");
  // The hold lives until the end of the test, so the approved request that has just succeeded now
  // meets a running job.
  auto job = blender->wait(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(job);
  EXPECT_EQ(call("reduzuv.blender_remove", {{"approved", true}}),
            "Blender is busy. Retry when it finishes");
}

// Resolves nothing: a path is empty and a read fails with the id it was asked for. It exists
// because a RunCtx is built from a resolver.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// The adapter with no Blender installed: healthy all the same; the set-up and removal take no
// property; a name outside the three is an unknown action; a render's refusal reaches the
// model as a tool error of exactly its message.
TEST(BlenderTools, ActionsAndTheirRefusals) {
  vok_test::TempDir tmp;
  vok_blender::BlenderTools tools(vok_blender::Blender::create(tmp.path()));
  const auto never = vok_os::sync::CancelToken::never();
  EXPECT_TRUE(tools.health(never).ok);
  const auto actions = tools.actions();
  ASSERT_EQ(actions.size(), 3u);
  // The default of true makes a schema that leaves additionalProperties out fail as well.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(actions[i].input_schema->value("additionalProperties", true), false)
        << actions[i].name;
    EXPECT_TRUE(actions[i].input_schema->at("properties").empty()) << actions[i].name;
  }
  EXPECT_EQ(actions[0].name, "blender.prepare");
  EXPECT_EQ(actions[1].name, "blender.remove");
  const NoBlobs blobs;
  const vok_tools::RunCtx ctx(blobs);
  auto unknown = tools.run("blender.export", Value::object(), ctx, never);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            vok_tools::AdapterError(vok_tools::AdapterError::UnknownAction{"blender.export"}));
  // The scene is well formed, so the refusal below comes from the absent folder. Blender is not
  // installed either, yet the folder is what the message names.
  const Value scene = Value::parse(R"({"name": "castle", "scene": {
      "version": 1, "units": "meters",
      "objects": [{"material": 0,
        "transform": {"position": [0, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
        "shape": {"type": "box", "dimensions": [1, 1, 1]}}],
      "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}],
      "camera": {"position": [6, -6, 4], "target": [0, 0, 0], "focal_length_mm": 35},
      "lights": [{"type": "point", "position": [3, -3, 5], "target": [3, -3, 5],
                  "energy": 800, "size": 0.2}],
      "render": {"width": 64, "height": 64, "samples": 1}}})");
  auto render = tools.run("blender.render", scene, ctx, never);  // no project folder
  ASSERT_FALSE(render);
  EXPECT_EQ(render.error(), vok_tools::AdapterError(
                                vok_tools::AdapterError::Tool{"Select a project folder first"}));
}

}  // namespace
