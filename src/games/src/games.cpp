// The game tool's shared state (games.hpp).
#include "vok_games/games.hpp"

#include "vok_cad/storage/store_lock.hpp"
#include "vok_games/meshy.hpp"
#include "vok_games/preview.hpp"

namespace vok_games {

// The Meshy ledger and the previews are attached here and not in the constructor, so a Games
// object has to be made through this function to be complete.
std::shared_ptr<Games> Games::create(const std::filesystem::path& store_root,
                                     std::shared_ptr<vok_connect::secrets::Secrets> secrets,
                                     Pins pins, MeshyPlaces places) {
  std::shared_ptr<Games> games(new Games(store_root / "games-v1", std::move(pins)));
  games->meshy_ = std::make_unique<Meshy>(games->root_ / "meshy", std::move(secrets),
                                          std::make_shared<meshy::Http>(std::move(places)));
  games->previews_ = std::make_unique<Previews>();
  return games;
}

Games::Games(std::filesystem::path root, Pins pins)
    : root_(std::move(root)), pins_(std::move(pins)) {}

// Defined here, where Meshy and Previews are complete types, as unique_ptr needs to delete them.
Games::~Games() = default;

// The caller holds the store through the returned file, so it must keep that value for as long as
// it works there.
Result<vok_os::fs::File> Games::lock() const {
  // Made at the start, when the skill is written.
  auto root = VOK_TRY(Directory::root(root_, false));
  return vok_cad::storage::lock_store(root, engine::kInUse);
}

}  // namespace vok_games
