// The game build: a `games.build` request (the complete text of a Godot project and the
// project paths of its assets) becomes a new, never-changed revision games/<slug>/<id> of the
// project.
//
// The request is checked against fixed limits before anything is taken (project.godot and at
// most 128 sources, 32 assets; sources .gd, .tscn, .tres, .gdshader, .shader, .svg, .json up
// to 256 KiB each and 2 MiB together; assets .glb, .png, .jpg, .webp, .wav, .ogg). Then, under
// the build permit and the store lock, with a ready engine and a project folder, a private job
// folder is staged and the pinned Godot runs two passes in the sandbox, each at most 180 s:
//   check   every GDScript of the request is loaded once by a checker script;
//   export  the project is imported and exported as a pack (build/game.pck).
// The game itself is never started: what its scenes do when they run is the player's to see.
// A pass that exits non-zero or prints "SCRIPT ERROR:" or "ERROR:" on standard error fails
// with "Game build failed (exit {code}). Earlier revisions are unchanged." and its outputs.
// The revision is assembled in a "pending-" candidate beside the revisions and appears by an
// exclusive rename; it holds the manifest <slug>.vok-game.json {"version": 1, "name",
// "revision"}, the engine's two notices, source/ and build/game.pck.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vok_games/games.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/action_output.hpp"

namespace vok_games {

// The manifest of a revision.
struct Manifest {
  std::uint32_t version = 1;
  std::string name;
  std::string revision;
};

// The manifest's compact JSON, and the manifest read back from it.
std::string encode(const Manifest& manifest);
Result<Manifest> decode_manifest(std::string_view text);

Result<vok_tools::ActionOutput> build(Games& games, const Value& input,
                                      const std::optional<std::filesystem::path>& project,
                                      const vok_os::sync::CancelToken& cancel);

}  // namespace vok_games
