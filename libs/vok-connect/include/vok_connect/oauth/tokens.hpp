// The requests made to an OAuth 2 provider's token and revocation endpoints, and the reading
// of the identity token that comes back. The code exchange at the end of a browser sign-in,
// the refresh of an account's access token and the revocation at disconnect go through
// these. Requests go through the caller's HTTP client (its time limits apply); nothing is
// stored or retried here.
//
// Failures: a request not sent or not answered is Http (the client's text, which names the
// address and never a form field); a status from 400 to 499 is Refused and any other status
// outside 200 to 299 Provider, both "{label} refused the sign-in ({status}): {reason}" with
// the reply's "error_description", else its "error", else "no reason given"; a success
// without a text "access_token" is Provider "no access token in the reply".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_connect/catalog/catalog.hpp"
#include "vok_connect/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net::http {
class Client;
}

namespace vok_connect::oauth {

using Clock = std::chrono::system_clock;

// What a successful token request gives. A reply member is only taken when it has the JSON
// type of its field (text, or a non-negative whole number for "expires_in").
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<Clock::time_point> expires_at;  // when read plus "expires_in" seconds
  std::vector<std::string> scopes;              // "scope" split at white space
  std::optional<std::string> id_token;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// An application/x-www-form-urlencoded body, sent in its order.
using Form = std::vector<std::pair<std::string, std::string>>;

// Posts `form` to the provider's token endpoint.
ConnectResult<Tokens> token_request(const vok_net::http::Client& client,
                                    const catalog::Provider& provider, const Form& form,
                                    const vok_os::sync::CancelToken& cancel);

// A refresh-token grant: "grant_type", "refresh_token", "client_id" and, when the provider
// has one, "client_secret". Without a client id: NotSetUp "no client for {label}", before any
// request.
ConnectResult<Tokens> refresh(const vok_net::http::Client& client,
                              const catalog::Provider& provider, std::string_view refresh_token,
                              const vok_os::sync::CancelToken& cancel);

// Revokes `token` at the provider's revocation endpoint ("token", then "client_id" when there
// is one; never the secret). No endpoint: success at once. A status from 200 to 299, or 400,
// is success; any other is Provider "{label} answered {status} to the revoke".
ConnectResult<void> revoke(const vok_net::http::Client& client, const catalog::Provider& provider,
                           std::string_view token, const vok_os::sync::CancelToken& cancel);

// The text claim `name` of an identity token's payload (the second "."-separated piece, URL-safe
// base64 with or without "=" padding); none when the token, its payload or the claim does not
// read, or the claim is not text. The signature is not checked: callers pass only tokens taken
// from the provider's own token endpoint's answer.
std::optional<std::string> claim(std::string_view id_token, std::string_view name);

}  // namespace vok_connect::oauth
