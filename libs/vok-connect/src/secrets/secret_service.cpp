// The store key in the Secret Service (secret_service.hpp), through libsecret's simple
// password interface with one schema of our own.
#include "secrets/secret_service.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include <fmt/format.h>

namespace vok_connect::secrets::service {

namespace {

// How long the bus is asked whether the service is there.
constexpr int kAskMs = 1000;

const SecretSchema* service_schema() {
  static const SecretSchema kSchema = {
      "org.vokreduzuv.StoreKey",
      SECRET_SCHEMA_NONE,
      {{"store", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// The failure of one call: its own message (libsecret's texts never hold the secret).
ConnectError service_failure(std::string_view what, GError* error) {
  std::string text = fmt::format("the Secret Service could not {}: {}", what,
                                 error && error->message ? error->message : "no reason given");
  if (error) g_error_free(error);
  return ConnectError::secrets(std::move(text));
}

std::string store_name(const std::filesystem::path& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::weakly_canonical(folder, ec);
  return (ec ? std::filesystem::absolute(folder, ec) : absolute).string();
}

}  // namespace

bool answers() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kAskMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

ConnectResult<std::optional<std::string>> lookup(const std::filesystem::path& folder) {
  GError* error = nullptr;
  const std::string store = store_name(folder);
  gchar* found = secret_password_lookup_sync(service_schema(), nullptr, &error, "store",
                                             store.c_str(), nullptr);
  if (error) {
    if (found) secret_password_free(found);
    return std::unexpected(service_failure("find the key of the saved secrets", error));
  }
  if (!found) return std::optional<std::string>();
  std::string text(found);
  secret_password_free(found);  // wipes it
  return std::optional<std::string>(std::move(text));
}

ConnectResult<void> store(const std::filesystem::path& folder, std::string_view key_text) {
  GError* error = nullptr;
  const std::string store = store_name(folder);
  const std::string label = fmt::format("Vok Reduzuv: key of the saved secrets in {}", store);
  std::string text(key_text);
  const gboolean stored =
      secret_password_store_sync(service_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 text.c_str(), nullptr, &error, "store", store.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored || error)
    return std::unexpected(service_failure("keep the key of the saved secrets", error));
  return {};
}

}  // namespace vok_connect::secrets::service
