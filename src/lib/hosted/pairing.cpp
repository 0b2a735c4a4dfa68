// The hosted account pairing settings (hosted/pairing.hpp).
#include "vok_desktop/hosted/pairing.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/url.hpp"
#include "vok_server/serve/account_pairing.hpp"

namespace vok_desktop::hosted {

namespace {

// Reads the hosted pairing settings from four environment variables and builds a Pairing only when
// they all hold up. `from_environment` collects the values through a replaceable reader, decides
// between absent, incomplete and complete, checks each value, and passes the issuer and key
// address to the verifier before `Pairing::make` checks the route and owner. The order of the
// names matters, since the values are picked by index 0 to 3. `pairing_address` separately checks
// and normalizes the public address.
constexpr std::array<const char*, 4> kNames{"VOK_ACCOUNT_OWNER_SUBJECT", "VOK_ACCOUNT_ROUTE_ID",
                                            "VOK_ACCOUNT_PAIRING_ISSUER",
                                            "VOK_ACCOUNT_PAIRING_JWKS_URL"};

// Checks the form only: 36 characters, dashes at 8, 13, 18 and 23, and digits or a to f elsewhere.
// Uppercase is refused, not converted.
bool lowercase_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Refuses a value with outer white space instead of trimming it, so what is accepted is exactly
// what was set. The limit counts bytes, not characters, and the error gives the name but not the
// value.
DesktopResult<std::string> exact_value(std::string_view name, std::string value,
                                       std::size_t limit) {
  bool ok =
      !value.empty() && vok_core::text::trim_white_space(value) == value && value.size() <= limit;
  for (std::size_t i = 0; ok && i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // U+0000–U+001F, U+007F, and U+0080–U+009F (written C2 80 to C2 9F).
    if (c < 0x20 || c == 0x7F) ok = false;
    // In UTF-8 the byte C2 occurs only as the first of a two-byte character, so looking one byte
    // ahead finds these control characters.
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) ok = false;
    }
  }
  if (!ok)
    return std::unexpected(DesktopError(
        fmt::format("{} must be a non-empty exact value of at most {} bytes", name, limit)));
  return value;
}

DesktopResult<Pairing> Pairing::make(
    std::string route_id, std::string owner_subject,
    std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier) {
  if (auto checked = vok_server::serve::AccountPairing::check(route_id, owner_subject); !checked)
    return std::unexpected(DesktopError(checked.error().message()));
  return Pairing{std::move(route_id), std::move(owner_subject), std::move(verifier)};
}

// An unset variable gives nullopt and an empty one an empty string, a difference
// `from_environment` relies on. The text is copied out of the environment's own storage.
Pairing::Raw Pairing::process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// With none of the four set, the result is an empty optional and no error. With some set, the
// error lists the missing names; an empty value counts as set and fails its own check later.
DesktopResult<std::optional<Pairing>> Pairing::from_environment(const Raw& raw) {
  std::array<std::optional<std::string>, 4> values;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    values[i] = raw(kNames[i]);
    // Runs before the count, so a badly encoded value is reported even when other variables are
    // missing.
    if (values[i] && !vok_core::text::valid_utf8(*values[i]))
      return std::unexpected(DesktopError(fmt::format("{} is not valid Unicode", kNames[i])));
  }
  std::string missing;
  std::size_t set = 0;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (values[i]) {
      ++set;
    } else {
      if (!missing.empty()) missing += ", ";
      missing += kNames[i];
    }
  }
  if (set == 0) return std::optional<Pairing>{};
  if (set < kNames.size())
    return std::unexpected(
        DesktopError("hosted account pairing is incomplete; missing " + missing));
  std::string subject = VOK_TRY(exact_value(kNames[0], std::move(*values[0]), 500));
  std::string route = std::move(*values[1]);
  if (!lowercase_uuid(route))
    return std::unexpected(DesktopError("VOK_ACCOUNT_ROUTE_ID must be a lowercase UUID"));
  std::string issuer = VOK_TRY(exact_value(kNames[2], std::move(*values[2]), 2048));
  std::string keys = VOK_TRY(exact_value(kNames[3], std::move(*values[3]), 2048));
  const auto url = vok_net::Url::parse(issuer);
  if (!url)
    return std::unexpected(
        DesktopError("VOK_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin", {url.error()}));
  // Comparing with the parsed origin demands the origin's exact spelling, so an issuer with a path
  // is refused too.
  if (url->scheme() != "https" || url->host().empty() || url->has_credentials() ||
      url->has_query() || url->has_fragment() || url->origin() != issuer)
    return std::unexpected(
        DesktopError("VOK_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin"));
  // Compared as text, so the key address must lie on the issuer's own origin at this one path.
  if (keys != issuer + "/v1/runtime-pairing/jwks")
    return std::unexpected(DesktopError(
        "VOK_ACCOUNT_PAIRING_JWKS_URL must be VOK_ACCOUNT_PAIRING_ISSUER/v1/runtime-pairing/jwks"));
  auto verifier = vok_account::pairing::RuntimePairingVerifier::make(issuer, keys);
  if (!verifier)
    return std::unexpected(DesktopError(
        "VOK_ACCOUNT_PAIRING_ISSUER and VOK_ACCOUNT_PAIRING_JWKS_URL are not a valid pairing "
        "authority",
        {std::string(vok_account::pairing::message(verifier.error()))}));
  auto pairing = VOK_TRY(Pairing::make(std::move(route), std::move(subject), std::move(*verifier)));
  return std::optional<Pairing>(std::move(pairing));
}

// Unlike `exact_value`, this forgives outer white space and trailing slashes and returns the
// address without them.
DesktopResult<std::string> pairing_address(std::string_view value) {
  const std::string_view trimmed = vok_core::text::trim_white_space(value);
  auto url = vok_net::Url::parse(trimmed);
  if (!url) return std::unexpected(DesktopError("VOK_PUBLIC_URL must be a complete HTTPS origin"));
  // The raw text is searched for "?" and "#" as well, which refuses a bare mark with nothing after
  // it, however the parser reports it.
  if (url->scheme() != "https" || url->has_credentials() || url->host().empty() ||
      url->path() != "/" || url->has_query() || url->has_fragment() ||
      trimmed.find('?') != std::string_view::npos || trimmed.find('#') != std::string_view::npos)
    return std::unexpected(DesktopError(
        "VOK_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment"));
  std::string_view out = trimmed;
  while (!out.empty() && out.back() == '/') out.remove_suffix(1);
  return std::string(out);
}

}  // namespace vok_desktop::hosted
