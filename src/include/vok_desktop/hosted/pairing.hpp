// The hosted account pairing of a headless server: four environment variables, all set or all
// unset, that let the owner of the server's registered route pair their phone app through the
// product account.
//
//   VOK_ACCOUNT_OWNER_SUBJECT     the route owner's account subject: an exact value, 500 bytes
//   VOK_ACCOUNT_ROUTE_ID          the registered route id: a lowercase UUID
//   VOK_ACCOUNT_PAIRING_ISSUER    the assertions' issuer: an exact HTTPS origin, 2048 bytes
//   VOK_ACCOUNT_PAIRING_JWKS_URL  exactly the issuer followed by "/v1/runtime-pairing/jwks"
//
// A variable counts as set when it exists, even empty. Messages name variables, never values;
// on any error nothing is kept. The start-up accepts settings only with `--serve ADDR
// --tokens`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_account/pairing.hpp"
#include "vok_desktop/error.hpp"

namespace vok_desktop::hosted {

// The client server's account pairing settings: the route, its owner, the verifier.
struct Pairing {
  std::string route_id;
  std::string owner_subject;
  std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier;

  // The settings' own checks: "account pairing needs the registered runtime route id" (blank
  // or over 200 bytes), then "account pairing needs the registered route owner's subject"
  // (blank or over 500 bytes).
  static DesktopResult<Pairing> make(
      std::string route_id, std::string owner_subject,
      std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier);

  // A variable's raw bytes; none when it does not exist.
  using Raw = std::function<std::optional<std::string>(const char*)>;
  static Raw process_environment();
  // None: no account pairing.
  static DesktopResult<std::optional<Pairing>> from_environment(
      const Raw& raw = process_environment());
};

// The value unchanged when it is non-empty, untrimmed, at most `limit` bytes and free of control
// characters; else "{name} must be a non-empty exact value of at most {limit} bytes".
DesktopResult<std::string> exact_value(std::string_view name, std::string value, std::size_t limit);

// The public address of VOK_PUBLIC_URL: a bare https origin (a port allowed), trimmed, without
// its trailing "/"; else the refusal.
DesktopResult<std::string> pairing_address(std::string_view value);

}  // namespace vok_desktop::hosted
