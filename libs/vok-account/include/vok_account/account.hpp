// The product account: the maker's account service is an OpenID Connect provider and OAuth 2
// authorization server; this program is a public client of it ("vok-desktop", no secret).
//
// `Account` is a cheap shared handle. It discovers the service's endpoints once
// ("/.well-known/openid-configuration", whose issuer must be the account origin), keeps the
// signed-in person's profile in memory, and hands out access tokens from the refresh-token
// grant, reused while more than 60 s remain (300 s when the reply names no lifetime); one
// refresh runs at a time. The refresh token lives only in the saved record, the secret item
// "account:<account origin>", and is read from there for each refresh; no token is logged.
//
// Locks: the state lock is held only for copies, never across a request or a callback; change
// callbacks run in registration order under the callback list's lock on the thread that
// caused the change, so a callback must not register another or cause another change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_account/error.hpp"
#include "vok_account/records.hpp"
#include "vok_connect/catalog/catalog.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_os/env.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_connect::oauth {
class SignIn;
}

namespace vok_account {

// The maker's origins; ".invalid" until the service has its own (a request never leaves).
inline constexpr std::string_view kDefaultAccountUrl = "https://account.vok.invalid";
inline constexpr std::string_view kDefaultAudience = "https://api.vok.invalid";

struct Service {
  std::string account_url{};  // the account origin, no trailing "/"; the expected issuer
  std::string audience{};     // the API audience, no trailing "/"
  std::string client_id{};

  // VOK_ACCOUNT_URL and VOK_API_AUDIENCE when set and not blank (else the defaults), each
  // without its trailing "/".
  static Service vok(std::string client_id,
                     const vok_os::env::Vars& env = vok_os::env::Vars::process());
};

using ChangeCallback = std::function<void(const Status&)>;
using Clock = std::chrono::system_clock;

class SigningIn;

class Account {
 public:
  // Loads the saved record (a secret store error is logged and the account starts signed
  // out). No request is made.
  static Account make(Service service, std::shared_ptr<vok_connect::secrets::Secrets> secrets);

  const Service& service() const;

  AccountResult<vok_connect::catalog::Provider> provider(const vok_os::sync::CancelToken& cancel);
  AccountResult<std::string> access_token(const vok_os::sync::CancelToken& cancel);
  std::optional<std::string> fresh_access() const;
  AccountResult<void> update_profile(Profile profile);
  void set_computer_name(std::optional<std::string> name);

  Status status() const;
  void on_change(ChangeCallback callback);
  void changed();
  AccountResult<std::optional<Saved>> saved();
  AccountResult<void> save(const Saved& saved);
  AccountResult<void> forget();

  // The browser sign-in: the authorization request with PKCE (S256) through a loopback
  // redirect, finished by `SigningIn::finish`.
  AccountResult<SigningIn> sign_in(const vok_os::sync::CancelToken& cancel);

  // GET /v1/me with the access token (401 clears the cached token: NotSignedIn).
  AccountResult<Profile> fetch_profile(const std::string& access_token,
                                       const vok_os::sync::CancelToken& cancel);
  // PUT /v1/me/computer once per run while accepted; never fails.
  void name_computer(const vok_os::sync::CancelToken& cancel);
  // Revokes a refresh token at the provider; failures are logged only.
  void revoke(const std::string& refresh_token, const vok_os::sync::CancelToken& cancel);
  // The account checked with the service: the status afterwards, none when nothing is saved.
  AccountResult<std::optional<Status>> refresh(const vok_os::sync::CancelToken& cancel);
  AccountResult<void> sign_out(const vok_os::sync::CancelToken& cancel);

  // The secret item's name: "account:<account origin>".
  std::string secret_name() const;

  struct State;

 private:
  friend class SigningIn;
  explicit Account(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void keep_token(std::string token, std::optional<Clock::time_point> until);
  std::shared_ptr<State> state_;
};

class SigningIn {
 public:
  SigningIn(SigningIn&&) noexcept;
  SigningIn& operator=(SigningIn&&) noexcept;
  ~SigningIn();

  const std::string& url() const;
  // Waits up to `limit` for the browser, exchanges the code, fetches the profile, saves the
  // record, signs in (callbacks run), revokes the refresh token it replaces and names the
  // computer.
  AccountResult<Profile> finish(std::chrono::nanoseconds limit,
                                const vok_os::sync::CancelToken& cancel) &&;

 private:
  friend class Account;
  SigningIn(std::unique_ptr<vok_connect::oauth::SignIn> sign_in, Account account);
  std::unique_ptr<vok_connect::oauth::SignIn> sign_in_;
  Account account_;
};

}  // namespace vok_account
