// Games: the game tool's shared state, made once and shared by the game and Meshy adapters
// and the window handlers: the store folder "<store>/games-v1", the build permit (one
// prepare, remove or build per process; builds and setup wait for it, the removal handler
// only tries it), the pinned engine, the running previews and the Meshy service.
//
// The engine is one exact Godot build: this computer's Godot 3 headless program (Debian's
// godot3-server 3.2.3), pinned by its size and SHA-256 and re-hashed at every readiness test;
// with a download address set, exactly those bytes are fetched instead (engine.hpp). Store
// layout: cad.lock (the store lock: "Godot is in use by another VOK window. Retry when it
// finishes"), godot-3.2.3/ (the engine: VERIFIED, program, LICENSE.txt, COPYRIGHT.txt),
// godot-setup-XXXXXX (an installation's stage), jobs/game-XXXXXX (a build), meshy/ (the
// request ledgers), skills/game-development/SKILL.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_cad/error.hpp"
#include "vok_cad/storage/directory.hpp"
#include "vok_games/common.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_games {

class Meshy;
class Previews;

// The pinned engine.
struct Pins {
  std::string version = "3.2.3";
  std::filesystem::path program = "/usr/bin/godot3-server";
  std::uint64_t size = 65304480;
  std::string sha256 = "a29691b9754d87ceab02a20a441d6856cc882e14d49f5c81ca16609b451c9f61";
  // The engine's notice of the licences of its components, copied at every installation.
  std::filesystem::path copyright = "/usr/share/doc/godot3-server/copyright";
  // Where the pinned bytes are downloaded from; none: the system's program is the pinned one.
  std::optional<std::string> download;
};

class Games {
 public:
  static std::shared_ptr<Games> create(const std::filesystem::path& store_root,
                                       std::shared_ptr<vok_connect::secrets::Secrets> secrets,
                                       Pins pins = {}, MeshyPlaces places = {});
  ~Games();

  const std::filesystem::path& root() const { return root_; }
  const Pins& pins() const { return pins_; }
  vok_os::sync::Mutex<>& permit() { return permit_; }
  Meshy& meshy() { return *meshy_; }
  Previews& previews() { return *previews_; }

  // The store lock (the store folder is made when missing).
  Result<vok_os::fs::File> lock() const;

 private:
  Games(std::filesystem::path root, Pins pins);
  std::filesystem::path root_;
  Pins pins_;
  vok_os::sync::Mutex<> permit_;
  std::unique_ptr<Meshy> meshy_;
  std::unique_ptr<Previews> previews_;
};

namespace engine {

inline constexpr std::string_view kInUse =
    "Godot is in use by another VOK window. Retry when it finishes";

// The engine folder's name ("godot-3.2.3").
std::string folder(const Pins& pins);
// Whether the engine is installed and intact: VERIFIED, the recorded program's size and
// digest again. A store that does not exist is not ready, not an error.
Result<bool> ready(const Games& games);
// The proved program of a ready engine.
Result<std::filesystem::path> program(const Games& games);
// The installation (callers hold the permit and the lock).
Result<Value> prepare(const Games& games, const vok_os::sync::CancelToken& cancel);
// Removes the engine folder: {"removed": true}.
Result<Value> remove(const Games& games);
// The engine's MIT licence notice, written into every installation and revision.
std::string_view license();
// Exactly `length` bytes of `url` from `offset` (a ranged GET: 206, or 200 when the offset is
// 0) whose SHA-256 is `expected`.
Result<std::string> packed(const std::string& url, std::uint64_t offset, std::uint64_t length,
                           const std::string& expected, const vok_os::sync::CancelToken& cancel);

}  // namespace engine

}  // namespace vok_games
