// Keychain: each value one generic-password item of the person's keychain, which on this
// platform is the desktop's Secret Service (the freedesktop.org Secret Service on the session
// bus, through libsecret): an item of the default collection with the attributes
// "service" = "vok" and "account" = the key, its secret the value's UTF-8 bytes.
//
// A missing item reads as none, and removing one succeeds; any other failure, a stored value
// that is not valid UTF-8 among them, is Secrets with the failure's own text. It has no lock of
// its own: each call is one call of the service, and blocks on the session bus.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_connect/error.hpp"
#include "vok_connect/secrets/secrets.hpp"

namespace vok_connect::secrets {

class Keychain final : public Secrets {
 public:
  static std::shared_ptr<Keychain> open() { return std::make_shared<Keychain>(); }

  ConnectResult<std::optional<std::string>> get(std::string_view key) override;
  ConnectResult<void> set(std::string_view key, std::string_view value) override;
  ConnectResult<void> remove(std::string_view key) override;
};

// The desktop application's store for the store folder `folder`, `key_text` what
// VOK_SECRETS_KEY holds (none: unset). Where the desktop's Secret Service answers on the session
// bus, the Keychain; the values of an earlier run's "secrets.enc" in `folder` move into its items
// first (FileSecrets::move_into: stored, read back, then the file removed), so a start that
// ends midway leaves them all readable, and the next start moves them again. Should the move
// fail, this start keeps the file's store, said in the log, and nothing is lost. Where no
// service answers (no session bus: headless, a server, CI), FileSecrets on `folder`, its key
// in the file. A file that cannot be opened is that store's failure.
ConnectResult<std::shared_ptr<Secrets>> desktop_store(const std::filesystem::path& folder,
                                                      std::optional<std::string> key_text);

// The Keychain where the desktop's Secret Service answers, else `otherwise` (the store that
// stands in for it here). Nothing moves: a sealed file another store of the folder keeps, a
// served runtime's with device tokens among them, stays that store's.
std::shared_ptr<Secrets> keychain_or(std::shared_ptr<Secrets> otherwise);

}  // namespace vok_connect::secrets
