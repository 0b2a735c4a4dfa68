// The Keychain store over the Secret Service's items (secret_service.hpp).
#include "vok_connect/secrets/keychain.hpp"

#include "secrets/secret_service.hpp"

namespace vok_connect::secrets {

ConnectResult<std::optional<std::string>> Keychain::get(std::string_view key) {
  return service::find_item(key);
}

ConnectResult<void> Keychain::set(std::string_view key, std::string_view value) {
  return service::put_item(key, value);
}

ConnectResult<void> Keychain::remove(std::string_view key) {
  return service::clear_item(key);
}

}  // namespace vok_connect::secrets
