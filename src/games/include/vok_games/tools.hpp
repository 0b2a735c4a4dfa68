// The game tool's two adapters and its window handlers and skill.
//
// GameTools, adapter "games": "games.prepare" (the pinned engine; asked every time),
// "games.remove" (asked every time), "games.build" (a new revision; may run without asking in
// the automatic mode). MeshyTools, adapter "meshy": "meshy.submit" and "meshy.recover" (they
// spend credits or bind a task: asked every time), "meshy.tasks" and "meshy.status" (observe),
// "meshy.download" (may run without asking). Every failure reaches the model as the tool error
// with its message alone.
//
// Window handlers: "reduzuv.games_state" {"supported", "ready", "connected"},
// "reduzuv.meshy_connect" {"key"}, "reduzuv.games_remove" {"approved": true} (never waits for a
// build: "Godot is in use. Stop the build before removing setup"), and the project handlers
// "reduzuv.game_play" {"revision"} and "reduzuv.game_lease" {"lease", "stop"}.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_games/games.hpp"
#include "vok_host/handlers.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_games {

class GameTools final : public vok_tools::Adapter {
 public:
  explicit GameTools(std::shared_ptr<Games> games) : games_(std::move(games)) {}
  std::string name() override { return "games"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::optional<std::string> summary() override;

 private:
  std::shared_ptr<Games> games_;
};

class MeshyTools final : public vok_tools::Adapter {
 public:
  explicit MeshyTools(std::shared_ptr<Games> games) : games_(std::move(games)) {}
  std::string name() override { return "meshy"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::optional<std::string> summary() override;

 private:
  std::shared_ptr<Games> games_;
};

// The five handlers, for the composition to register.
vok_host::Handlers handlers(std::shared_ptr<Games> games);

// The skill document, written to skills/game-development/SKILL.md of the store (unless the
// file holds it already), whose "skills" folder becomes a built-in skill folder of the engine.
std::string_view skill();
Result<void> register_skill(vok_sdk::Vok& vok, const Games& games);

// Plays a revision: the clear answer of this computer, which has no Godot web export (no web
// template in the system packages), unless the revision holds one.
Result<Value> play(Games& games, const std::filesystem::path& workspace, const std::string& owner,
                   const std::string& revision);

}  // namespace vok_games
