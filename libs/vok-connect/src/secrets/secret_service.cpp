// The store key in the Secret Service (secret_service.hpp), through libsecret's simple
// password interface with one schema of our own. libsecret is opened on first use, not linked:
// with it come GLib, GIO and some ten more shared libraries, which every start of the program
// would load and relocate although only a store whose key the service keeps needs them.
#include "secrets/secret_service.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"
#include "vok_os/shared_library.hpp"

namespace vok_connect::secrets::service {

namespace {

// How long the bus is asked whether the service is there.
constexpr int kAskMs = 1000;

// The functions of libsecret and of the GLib libraries it loads, found in the library opened
// once for the process (and never closed: GLib keeps threads and types of its own).
struct SecretLibrary {
  decltype(&g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&g_dbus_connection_call_sync) connection_call_sync = nullptr;
  decltype(&g_variant_new) variant_new = nullptr;
  decltype(&g_variant_get) variant_get = nullptr;
  decltype(&g_variant_unref) variant_unref = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&secret_password_lookup_sync) lookup_sync = nullptr;
  decltype(&secret_password_store_sync) store_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&secret_password_clear_sync) clear_sync = nullptr;
};

// The library, or null where it cannot be opened (the service then never answers).
const SecretLibrary* secret_library() {
  static const SecretLibrary* const loaded = []() -> const SecretLibrary* {
    void* handle = vok_os::shared_library::open("libsecret-1.so.0");
    if (!handle) return nullptr;
    using vok_os::shared_library::find;
    static SecretLibrary l;
    const bool found = find(handle, "g_bus_get_sync", l.bus_get_sync) &&
                       find(handle, "g_dbus_connection_call_sync", l.connection_call_sync) &&
                       find(handle, "g_variant_new", l.variant_new) &&
                       find(handle, "g_variant_get", l.variant_get) &&
                       find(handle, "g_variant_unref", l.variant_unref) &&
                       find(handle, "g_object_unref", l.object_unref) &&
                       find(handle, "g_error_free", l.error_free) &&
                       find(handle, "secret_password_lookup_sync", l.lookup_sync) &&
                       find(handle, "secret_password_store_sync", l.store_sync) &&
                       find(handle, "secret_password_free", l.password_free) &&
                       find(handle, "secret_password_clear_sync", l.clear_sync);
    return found ? &l : nullptr;
  }();
  return loaded;
}

ConnectError secret_library_missing(std::string_view what) {
  return ConnectError::secrets(
      fmt::format("the Secret Service could not {}: libsecret-1.so.0 could not be loaded", what));
}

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

// The Keychain's items: a generic password of the service "vok" under the account of its key.
const SecretSchema* item_schema() {
  static const SecretSchema kSchema = {"org.vokreduzuv.Password",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

constexpr const char* kItemService = "vok";

// The failure of a Keychain call: the service's text alone.
ConnectError item_failure(const SecretLibrary& g, GError* error) {
  std::string text = error && error->message ? error->message : "the Secret Service gave no reason";
  if (error) g.error_free(error);
  return ConnectError::secrets(std::move(text));
}

ConnectError item_library_missing() {
  return ConnectError::secrets("libsecret-1.so.0 could not be loaded");
}

// The failure of one call: its own message (libsecret's texts never hold the secret).
ConnectError service_failure(const SecretLibrary& g, std::string_view what, GError* error) {
  std::string text = fmt::format("the Secret Service could not {}: {}", what,
                                 error && error->message ? error->message : "no reason given");
  if (error) g.error_free(error);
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
  const SecretLibrary* g = secret_library();
  if (!g) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g->error_free(error);
    return false;
  }
  // A variant type is its type string (G_VARIANT_TYPE only checks it, through a function).
  GVariant* reply = g->connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g->variant_new("(s)", "org.freedesktop.secrets"),
                                            reinterpret_cast<const GVariantType*>("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, kAskMs, nullptr, &error);
  g->object_unref(bus);
  if (!reply) {
    if (error) g->error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g->variant_get(reply, "(b)", &owned);
  g->variant_unref(reply);
  return owned == TRUE;
}

ConnectResult<std::optional<std::string>> lookup(const std::filesystem::path& folder) {
  const SecretLibrary* g = secret_library();
  if (!g) return std::unexpected(secret_library_missing("find the key of the saved secrets"));
  GError* error = nullptr;
  const std::string store = store_name(folder);
  gchar* found = g->lookup_sync(service_schema(), nullptr, &error, "store", store.c_str(), nullptr);
  if (error) {
    if (found) g->password_free(found);
    return std::unexpected(service_failure(*g, "find the key of the saved secrets", error));
  }
  if (!found) return std::optional<std::string>();
  std::string text(found);
  g->password_free(found);  // wipes it
  return std::optional<std::string>(std::move(text));
}

ConnectResult<void> store(const std::filesystem::path& folder, std::string_view key_text) {
  const SecretLibrary* g = secret_library();
  if (!g) return std::unexpected(secret_library_missing("keep the key of the saved secrets"));
  GError* error = nullptr;
  const std::string store = store_name(folder);
  const std::string label = fmt::format("Vok Reduzuv: key of the saved secrets in {}", store);
  std::string text(key_text);
  const gboolean stored =
      g->store_sync(service_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                    nullptr, &error, "store", store.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored || error)
    return std::unexpected(service_failure(*g, "keep the key of the saved secrets", error));
  return {};
}

ConnectResult<std::optional<std::string>> find_item(std::string_view account) {
  const SecretLibrary* g = secret_library();
  if (!g) return std::unexpected(item_library_missing());
  GError* error = nullptr;
  const std::string name(account);
  gchar* found = g->lookup_sync(item_schema(), nullptr, &error, "service", kItemService, "account",
                                name.c_str(), nullptr);
  if (error) {
    if (found) g->password_free(found);
    return std::unexpected(item_failure(*g, error));
  }
  if (!found) return std::optional<std::string>();
  std::string text(found);
  g->password_free(found);  // wipes it
  if (!vok_core::text::valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(ConnectError::secrets("the stored value is not valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

ConnectResult<void> put_item(std::string_view account, std::string_view value) {
  const SecretLibrary* g = secret_library();
  if (!g) return std::unexpected(item_library_missing());
  GError* error = nullptr;
  const std::string name(account);
  // The service takes the value as a C string: one with a NUL would be kept cut short.
  if (value.find('\0') != std::string_view::npos)
    return std::unexpected(ConnectError::secrets("the value holds a NUL character"));
  const std::string label = fmt::format("{}: {}", kItemService, name);
  std::string text(value);
  const gboolean stored =
      g->store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                    &error, "service", kItemService, "account", name.c_str(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (!stored || error) return std::unexpected(item_failure(*g, error));
  return {};
}

ConnectResult<void> clear_item(std::string_view account) {
  const SecretLibrary* g = secret_library();
  if (!g) return std::unexpected(item_library_missing());
  GError* error = nullptr;
  const std::string name(account);
  // False without an error is "no such item", which is what a removal asks for.
  (void)g->clear_sync(item_schema(), nullptr, &error, "service", kItemService, "account",
                      name.c_str(), nullptr);
  if (error) return std::unexpected(item_failure(*g, error));
  return {};
}

}  // namespace vok_connect::secrets::service
