// The store key of a FileSecrets folder kept in the desktop's Secret Service (the
// freedesktop.org Secret Service on the session bus, through libsecret), instead of in the
// "secrets.key" file beside the sealed file: a program that can read the person's files finds
// no key there. The key is one item of the default collection, labelled
// "Vok Reduzuv: key of the saved secrets in <folder>", with the attribute "store" holding the
// store folder's absolute path; its secret is the key in standard base64.
//
// Any program of the person's own session can still ask the service for the item while the
// collection is unlocked: the service protects the key at rest and from file readers, not
// from programs running as the person.
//
// Every call blocks on the session bus; none logs or puts a secret in an error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_connect/error.hpp"

namespace vok_connect::secrets::service {

// Whether a Secret Service answers on the session bus now: DBUS_SESSION_BUS_ADDRESS names a
// bus and the name "org.freedesktop.secrets" has an owner there (asked within a second; a
// service that would only be started on demand does not count).
bool answers();

// The key text stored for the store folder `folder`; none when the service holds none.
ConnectResult<std::optional<std::string>> lookup(const std::filesystem::path& folder);
// Stores `key_text` for `folder` in the default collection, replacing an item already there.
ConnectResult<void> store(const std::filesystem::path& folder, std::string_view key_text);

// The items of the Keychain store (vok_connect/secrets/keychain.hpp): one item of the default
// collection per key, with the attributes "service" = "vok" and "account" = the key. A failure
// is Secrets with the service's own text.
ConnectResult<std::optional<std::string>> find_item(std::string_view account);
// Stores `value` as the item of `account`, replacing the item already there.
ConnectResult<void> put_item(std::string_view account, std::string_view value);
// Removes the item of `account`; none there is a success.
ConnectResult<void> clear_item(std::string_view account);

}  // namespace vok_connect::secrets::service
