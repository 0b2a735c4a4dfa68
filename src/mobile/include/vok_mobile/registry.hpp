// The route directory client: where this computer announces to the maker's route directory
// how phones can reach its runtime, under the product API's origin (the account's API
// audience). `CloudRegistry` sends, with "Authorization: Bearer <token>" (never logged):
//
//   register   PUT    <route URL>             the `RuntimeRouteInput` as JSON
//   heartbeat  POST   <route URL>/heartbeat   no body
//   remove     DELETE <route URL>             no body
//
// The route URL is the API origin joined with "/v1/runtime-routes/<route id>". Answers: 204 is
// success unread; another 2xx is read as {"id"} (other members ignored), which must be this
// route's id exactly ("wrong_route", 502) and readable ("invalid_response", 502); a status
// outside 2xx reads the body's {"error":{"code","message"}} with "request_failed" and "VOK's
// route directory refused this computer." for what is missing; no answer within 20 s or any
// transport failure is "unreachable" (503). Nothing is retried here: the presence decides.
// Answer bodies are read up to 64 KiB: the directory is outside input, and a body without
// bound would take memory and time without limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_account/account.hpp"
#include "vok_mobile/error.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_mobile {

struct RegistryError {
  std::uint16_t status = 0;
  std::string code{};
  std::string message_text{};

  // The display text is the message alone.
  const std::string& message() const { return message_text; }
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

template <class T>
using RegistryResult = vok_core::Expected<T, RegistryError>;

struct ProtocolVersion {
  std::uint16_t major = 1;
  std::uint16_t minor = 11;
};

// The registration body, written compactly with its members in this order; "addresses" and
// "tlsKeySha256" only for a pinned reach.
struct RuntimeRouteInput {
  std::string name{};
  std::string kind = "mac";
  std::string origin{};
  std::optional<std::vector<std::string>> addresses{};
  std::optional<std::string> tls_key_sha256{};
  ProtocolVersion protocol{};
  std::vector<std::string> capabilities{};
};

std::string route_json(const RuntimeRouteInput& input);

class Registry {
 public:
  virtual ~Registry() = default;
  virtual RegistryResult<void> register_route(const std::string& token,
                                              const RuntimeRouteInput& input,
                                              const vok_os::sync::CancelToken& cancel) = 0;
  virtual RegistryResult<void> heartbeat(const std::string& token,
                                         const vok_os::sync::CancelToken& cancel) = 0;
  virtual RegistryResult<void> remove(const std::string& token,
                                      const vok_os::sync::CancelToken& cancel) = 0;
};

inline constexpr std::chrono::seconds kDirectoryTimeLimit{20};

class CloudRegistry final : public Registry {
 public:
  // `client` should have a 20-second request limit and return redirects.
  CloudRegistry(std::string route_id, vok_net::Url url, vok_net::http::Client client);

  RegistryResult<void> register_route(const std::string& token, const RuntimeRouteInput& input,
                                      const vok_os::sync::CancelToken& cancel) override;
  RegistryResult<void> heartbeat(const std::string& token,
                                 const vok_os::sync::CancelToken& cancel) override;
  RegistryResult<void> remove(const std::string& token,
                              const vok_os::sync::CancelToken& cancel) override;

  const vok_net::Url& url() const { return url_; }

 private:
  RegistryResult<void> send(vok_net::http::Method method, const std::string& url,
                            const std::string& token, std::string body,
                            const vok_os::sync::CancelToken& cancel);

  std::string route_id_;
  vok_net::Url url_;
  vok_net::http::Client client_;
};

// The HTTP client of the route directory: 20 s a request, redirects returned.
vok_net::http::Client directory_client();

// Who is signed in and a bearer token for the maker's API.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The signed-in account's subject; none when signed out.
  virtual std::optional<std::string> subject() const = 0;
  virtual MobileResult<std::string> access_token(const vok_os::sync::CancelToken& cancel) = 0;
};

// The product account as the presence's credentials: its profile's id, its access tokens
// (an account error becomes its text).
class AccountCredentials final : public Credentials {
 public:
  explicit AccountCredentials(vok_account::Account account) : account_(std::move(account)) {}
  std::optional<std::string> subject() const override;
  MobileResult<std::string> access_token(const vok_os::sync::CancelToken& cancel) override;

 private:
  vok_account::Account account_;
};

// The account's API audience as the base URL: an exact HTTPS origin ("/" as its path), or HTTP
// on localhost or a loopback address for development; "VOK API audience is invalid" when it
// does not parse, else "VOK API audience must be an exact HTTPS origin, or HTTP on loopback
// for development".
MobileResult<vok_net::Url> api_origin(std::string_view audience);

}  // namespace vok_mobile
