// The game tool's window handlers on a fresh store: the state, the removal's refusal table, a
// lease that names no preview; and the skill's front matter.
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_games/games.hpp"
#include "vok_games/tools.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"

namespace {

using Value = nlohmann::ordered_json;

// The store folder is made at the start; a missing one is the folder's own failure, and the
// lock makes nothing.
TEST(GameStore, AMissingStoreFolderFailsTheLockAndIsNotMade) {
  vok_test::TempDir tmp;
  const auto games = vok_games::Games::create(tmp.path() / "store", nullptr);
  EXPECT_FALSE(games->lock());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "store"));
  std::filesystem::create_directories(games->root());
  EXPECT_TRUE(games->lock());
}

TEST(GameHandlers, StateRemovalAndLeases) {
  vok_test::TempDir tmp;
  auto games = vok_games::Games::create(tmp.path(), nullptr);
  std::filesystem::create_directories(games->root());  // as the start does
  const auto table = vok_games::handlers(games);
  auto feed = vok_host::Feed::create();
  const vok_host::WindowHandlerCtx window{
      .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr};
  const vok_host::ProjectHandlerCtx project{
      .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr, .project = {}};
  auto call = [&](const std::string& name, Value params) {
    auto handler = table.at(name);
    auto r = std::holds_alternative<vok_host::WindowHandler>(handler)
                 ? std::get<vok_host::WindowHandler>(handler)(window, std::move(params),
                                                              vok_os::sync::CancelToken::never())
                 : std::get<vok_host::ProjectHandler>(handler)(project, std::move(params),
                                                               vok_os::sync::CancelToken::never());
    return r ? r->dump() : r.error().message();
  };
  EXPECT_EQ(call("reduzuv.games_state", Value::object()),
            R"({"supported":true,"ready":false,"connected":false})");
  for (const Value& refused :
       {Value::object(), Value{{"approved", "true"}}, Value{{"approved", 1}}})
    EXPECT_EQ(call("reduzuv.games_remove", refused), "Choose Remove Godot in Settings");
  EXPECT_EQ(call("reduzuv.games_remove", {{"approved", true}}), R"({"removed":true})");
  {
    auto permit = games->permit().try_lock();
    ASSERT_TRUE(permit);
    EXPECT_EQ(call("reduzuv.games_remove", {{"approved", true}}),
              "Godot is in use. Stop the build before removing setup");
  }
  EXPECT_EQ(call("reduzuv.game_lease", {{"lease", std::string(48, 'a')}}), R"({"playing":false})");
  EXPECT_TRUE(
      vok_games::skill().starts_with("---\nname: game-development\ndescription: Create, play and "
                                     "revise 2D and 3D Godot games in VOK, "
                                     "with optional Meshy-generated assets.\n---\n"));
  EXPECT_NE(vok_games::skill().find("Imported GLB files must embed their resources."),
            std::string_view::npos);
}

struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// The game adapter with no engine: usable all the same; a removal of nothing answers removed;
// a build asks for the set-up first, as a tool error of exactly that message; a name outside
// the three is an unknown action.
TEST(GameTools, WithoutAnEngine) {
  vok_test::TempDir tmp;
  const auto games = vok_games::Games::create(tmp.path(), nullptr);
  std::filesystem::create_directories(games->root());  // as the start does
  vok_games::GameTools tools(games);
  const auto never = vok_os::sync::CancelToken::never();
  EXPECT_EQ(tools.health(never), vok_tools::AdapterHealth{});
  const NoBlobs blobs;
  vok_tools::RunCtx ctx(blobs);
  ctx.workspace = tmp.path() / "project";
  auto removed = tools.run("games.remove", Value{{"ignored", 1}}, ctx, never);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->output->dump(), R"({"removed":true})");
  const Value game = {{"name", "demo"}, {"files", {{"project.godot", "config_version=4\n"}}}};
  auto built = tools.run("games.build", game, ctx, never);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), vok_tools::AdapterError(vok_tools::AdapterError::Tool{
                               "Godot is not prepared. Request games.prepare first"}));
  auto unknown = tools.run("games.publish", Value::object(), ctx, never);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            vok_tools::AdapterError(vok_tools::AdapterError::UnknownAction{"games.publish"}));
}

}  // namespace
