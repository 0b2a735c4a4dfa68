// The Keychain store over the Secret Service's items (secret_service.hpp).
#include "vok_connect/secrets/keychain.hpp"

#include "secrets/secret_service.hpp"

#include <system_error>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"

namespace vok_connect::secrets {

// Keeps secrets in the desktop's Secret Service when it answers and in another store when it
// doesn't. The Keychain methods hold no state here and pass each call on to the service's items,
// errors included. The two functions below choose the store, and one of them first carries over
// secrets left in a file.
ConnectResult<std::optional<std::string>> Keychain::get(std::string_view key) {
  return service::find_item(key);
}

ConnectResult<void> Keychain::set(std::string_view key, std::string_view value) {
  return service::put_item(key, value);
}

ConnectResult<void> Keychain::remove(std::string_view key) {
  return service::clear_item(key);
}

std::shared_ptr<Secrets> keychain_or(std::shared_ptr<Secrets> otherwise) {
  if (!service::answers()) return otherwise;
  return Keychain::open();
}

// The service is asked first, so without it the file store is used and nothing moves.
ConnectResult<std::shared_ptr<Secrets>> desktop_store(const std::filesystem::path& folder,
                                                      std::optional<std::string> key_text) {
  if (!service::answers()) {
    auto file = VOK_TRY(FileSecrets::in_store(folder, std::move(key_text), KeyHome::desktop));
    return std::shared_ptr<Secrets>(std::move(file));
  }
  auto keychain = Keychain::open();
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // file to move.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder / "secrets.enc", ec)))
    return std::shared_ptr<Secrets>(std::move(keychain));
  auto file = VOK_TRY(FileSecrets::in_store(folder, std::move(key_text), KeyHome::desktop));
  auto moved = file->move_into(*keychain);
  if (!moved) {
    vok_os::log::warn("vok_connect::secrets",
                      "the saved secrets could not move into the Secret Service; this start keeps "
                      "their file",
                      {{"folder", vok_core::text::lossy_utf8(folder.native())},
                       {"error", moved.error().message()}});
    // Secrets that did not move would be missing from the Keychain, so the file store is handed
    // out instead.
    return std::shared_ptr<Secrets>(std::move(file));
  }
  if (*moved > 0)
    vok_os::log::info("vok_connect::secrets", "the saved secrets moved into the Secret Service",
                      {{"count", std::to_string(*moved)}});
  return std::shared_ptr<Secrets>(std::move(keychain));
}

}  // namespace vok_connect::secrets
