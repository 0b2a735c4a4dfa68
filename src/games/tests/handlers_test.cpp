// The game tool's window handlers on a fresh store: the state, the removal's refusal table, a
// lease that names no preview; and the skill's front matter.
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_games/games.hpp"
#include "vok_games/tools.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using Value = nlohmann::ordered_json;

TEST(GameHandlers, StateRemovalAndLeases) {
  vok_test::TempDir tmp;
  auto games = vok_games::Games::create(tmp.path(), nullptr);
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
}

}  // namespace
