// The native relay's registrations (native_push_service.hpp).
#include "vok_host/native_push_service.hpp"

#include <algorithm>
#include <cctype>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_host::native_push {

namespace json = vok_core::json;

namespace {

// Keeps the phones registered for native push: a registration record sits in the store, its send
// capability in the secret storage under a key made from the id, and its foreground mark in
// memory. Registering and removing hold one lock over their whole run, while the marks have a lock
// of their own. An owner can renew, remove or mark just its own registrations. Delivery records
// are written to the same store by save.
constexpr std::string_view kNotEnabled = "notifications are not enabled here";
constexpr std::string_view kForeign = "notification registration belongs to another device";

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The characters are cast to unsigned char because isalnum is undefined for negative values, which
// bytes above 127 can be where char is signed.
bool capability_shape(std::string_view c) {
  return c.size() == 43 && std::all_of(c.begin(), c.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '-';
         });
}

HostError store_failure(const auto& error) {
  return HostError(error.message());
}

}  // namespace

// Registering and removing both build the key here, so the two always name the same secret.
std::string capability_key(std::string_view registration_id) {
  return "native-push/" + std::string(registration_id) + "/send";
}

// Accepts 32 hex digits, or 36 characters with dashes at positions 8, 13, 18 and 23, in either
// letter case. A "urn:uuid:" prefix is taken off first and then a pair of braces, so a
// 38-character braced text is checked as its inner 36.
bool uuid_text(std::string_view t) {
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() == 32) return all_hex(t);
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : std::isxdigit(static_cast<unsigned char>(t[i])) == 0) return false;
  }
  return true;
}

NativePush::NativePush(std::shared_ptr<vok_store::Store> store,
                       std::shared_ptr<vok_connect::secrets::Secrets> secrets,
                       std::optional<Config> config, std::function<std::uint64_t()> now_ms,
                       vok_net::http::Client relay)
    : store_(std::move(store)),
      secrets_(std::move(secrets)),
      config_(std::move(config)),
      now_ms_(std::move(now_ms)),
      relay_(std::move(relay)) {}

// Keeps three outcomes apart: a store or decoding failure is an error, an unknown id is an empty
// optional, and a found record is returned decoded.
Result<std::optional<Registration>> NativePush::registration(std::string_view id) const {
  auto got = store_->records().get(kRegistrationKind, id);
  if (!got) return std::unexpected(store_failure(got.error()));
  if (!*got) return std::optional<Registration>{};
  auto read = json::from_value<Registration>(**got);
  if (!read) return std::unexpected(HostError(read.error().message()));
  return std::optional<Registration>(std::move(*read));
}

Result<vok_protocol::NativePushRegistrationResponse> NativePush::register_phone(
    std::string_view owner, const std::optional<std::string>& route,
    const vok_protocol::NativePushRegistrationRequest& request) {
  // Held from the lookup to the write. Otherwise two new phones could both count one free place
  // below the limit and both be stored.
  std::lock_guard hold(registering_);
  // The clock is read once, so the expiry checks and added_ms rest on the same moment.
  const std::uint64_t now_ms = now_ms_();
  const std::uint64_t now = now_ms / 1000;
  if (!config_ || !secrets_ || now >= config_->until || !route || *route != config_->route)
    return fail(std::string(kNotEnabled));
  if (request.runtime_route_id != config_->route) return fail("notification route does not match");
  if (!uuid_text(request.registration_id)) return fail("invalid notification registration");
  if (!capability_shape(request.send_capability)) return fail("invalid notification capability");
  const auto expires = timestamp(request.expires_at);
  // The expiry must lie after now and no later than the config's end. With now at 1000 and until
  // at 5000, 1000 and 5001 are refused and 5000 is accepted.
  if (!expires || now >= *expires || *expires > config_->until)
    return fail("invalid notification expiry");
  const auto existing = VOK_TRY(registration(request.registration_id));
  // An id already in use can be renewed by the same owner on the same route; anyone else is turned
  // away before anything is written.
  if (existing && (existing->owner != owner || existing->route != *route))
    return fail(std::string(kForeign));
  // The limit counts new registrations only, so a known phone can still renew when the list is
  // full.
  if (!existing) {
    auto listed = store_->records().list(kRegistrationKind, "");
    if (!listed) return std::unexpected(store_failure(listed.error()));
    if (listed->size() >= kMostRegistrations) return fail("too many notification devices");
  }
  const Registration record{.id = request.registration_id,
                            .owner = std::string(owner),
                            .route = *route,
                            .expires_at = request.expires_at,
                            .expires = *expires,
                            .added_ms = existing ? existing->added_ms : now_ms};
  // The capability is stored before the record, so a failure here leaves no new record that lacks
  // its secret.
  if (!secrets_->set(capability_key(record.id), request.send_capability))
    return fail("could not save notification capability");
  auto value = json::to_value(record);
  if (!value) return fail(value.error().message());
  if (auto put = store_->records().put(kRegistrationKind, record.id, "", *value); !put)
    return std::unexpected(store_failure(put.error()));
  return vok_protocol::NativePushRegistrationResponse{record.id, record.route, record.expires_at};
}

Status NativePush::remove(std::string_view owner, std::string_view registration_id) {
  std::lock_guard hold(registering_);
  const auto existing = VOK_TRY(registration(registration_id));
  // Removing an unknown id succeeds, so a repeated call does no harm.
  if (!existing) return {};
  if (existing->owner != owner) return fail(std::string(kForeign));
  if (auto removed = store_->records().remove(kRegistrationKind, registration_id); !removed)
    return std::unexpected(store_failure(removed.error()));
  if (!secrets_) return fail("notification secret storage unavailable");
  if (!secrets_->remove(capability_key(registration_id)))
    return fail("could not remove notification capability");
  // Taken while registering_ is held; code that needs both locks has to keep this order or risk a
  // deadlock.
  std::lock_guard marks(foreground_lock_);
  if (const auto it = foreground_.find(registration_id); it != foreground_.end())
    foreground_.erase(it);
  return {};
}

Status NativePush::present(std::string_view owner,
                           const vok_protocol::NativePushPresenceRequest& request) {
  // The store is read before the marks are locked, so a slow read does not hold up in_foreground.
  const auto existing = VOK_TRY(registration(request.registration_id));
  const std::uint64_t now_ms = now_ms_();
  if (!existing || existing->owner != owner || now_ms / 1000 >= existing->expires)
    return fail("notification registration is unavailable");
  std::lock_guard marks(foreground_lock_);
  if (request.in_foreground) {
    // The mark carries its own end, so a phone that stops reporting drops out of the foreground
    // without a further call. A new report moves the end forward.
    foreground_.insert_or_assign(request.registration_id, now_ms + kForegroundMs);
  } else if (const auto it = foreground_.find(request.registration_id); it != foreground_.end()) {
    foreground_.erase(it);
  }
  return {};
}

bool NativePush::in_foreground(std::string_view id) const {
  std::lock_guard marks(foreground_lock_);
  const auto it = foreground_.find(id);
  // A mark that has run out counts as absent but stays in the map until it is replaced or erased.
  return it != foreground_.end() && it->second > now_ms_();
}

bool NativePush::enabled(const std::optional<std::string>& route) const {
  return secrets_ && config_ && now_seconds() < config_->until && route && *route == config_->route;
}

bool NativePush::has_devices() const {
  if (!config_) return false;
  auto listed = store_->records().list(kRegistrationKind, "");
  // A failed listing counts as no devices, since a bool has no room for the error.
  return listed && !listed->empty();
}

Status NativePush::save(std::string_view request_id, const Delivery& delivery) const {
  auto value = json::to_value(delivery);
  if (!value) return fail(value.error().message());
  if (auto put = store_->records().put(kDeliveryKind, request_id, "", *value); !put)
    return std::unexpected(store_failure(put.error()));
  return {};
}

}  // namespace vok_host::native_push
