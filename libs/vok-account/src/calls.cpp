// The account service's calls after the sign-in: the profile, naming this computer, revoking
// a refresh token, the account check and sign-out (account.hpp).
#include <fmt/format.h>

#include "account/state.hpp"
#include "vok_connect/oauth/tokens.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_os/log.hpp"

namespace vok_account {

namespace http = vok_net::http;

namespace {

// The service is outside input: a body without end would grow our memory without bound.
constexpr std::size_t kProfileLimit = 256 * 1024;

// The header is flagged sensitive because its value is a credential; build it here rather than by
// hand so the flag is not forgotten.
http::Header bearer(const std::string& token) {
  return http::Header{.name = "Authorization", .value = "Bearer " + token, .sensitive = true};
}

}  // namespace

// Makes one GET with the given token and does not retry. No answer at all becomes unreachable, a
// 401 becomes not_signed_in, and another status, a body over kProfileLimit or JSON that does not
// parse becomes a service error with text.
AccountResult<Profile> Account::fetch_profile(const std::string& access_token,
                                              const vok_os::sync::CancelToken& cancel) {
  http::Request request{.method = http::Method::get, .url = state_->service.account_url + "/v1/me"};
  request.headers.push_back(bearer(access_token));
  auto response = state_->client.send(std::move(request), cancel);
  if (!response) return std::unexpected(AccountError::unreachable());
  const std::uint16_t status = response->status();
  if (status == 401) {
    std::lock_guard lock(state_->lock);
    // The service has refused the token, so it leaves the cache and cannot be reused from there.
    // The saved sign-in is not touched here; refresh decides on that from the not_signed_in kind.
    state_->cached_token.reset();
    return std::unexpected(AccountError::not_signed_in());
  }
  if (status != 200)
    return std::unexpected(
        AccountError::service(fmt::format("the account service answered {}", status)));
  auto body = response->read_all(kProfileLimit);
  if (!body)
    return std::unexpected(AccountError::service(
        fmt::format("the account service answered: {}", body.error().text())));
  auto profile = read_profile(*body);
  if (!profile)
    return std::unexpected(AccountError::service(
        fmt::format("the account service answered: {}", profile.error().message())));
  return std::move(*profile);
}

// Best effort: each failure ends in a quiet return or a debug line, so callers learn nothing from
// it. computer_named stays false after a failure, so a later call tries again.
void Account::name_computer(const vok_os::sync::CancelToken& cancel) {
  std::optional<std::string> name;
  {
    // The name is copied out under the lock and the lock is dropped at the end of the block, so
    // other users of the state do not wait for the network. Two calls at once can therefore both
    // send the name.
    std::lock_guard lock(state_->lock);
    if (state_->computer_named) return;
    name = state_->computer_name;
  }
  if (!name) return;
  auto token = access_token(cancel);
  if (!token) return;
  // Read after access_token, so if that call replaced the saved refresh token, the new one is
  // sent. The `this->` is needed because the local `saved` is already in scope in its own
  // initializer.
  auto saved = this->saved();
  // Two layers: the first test is a failed read, the second a read that found no sign-in.
  if (!saved || !*saved) return;
  http::Request request{.method = http::Method::put,
                        .url = state_->service.account_url + "/v1/me/computer"};
  request.headers.push_back(bearer(*token));
  request.headers.push_back({"Content-Type", "application/json", false});
  std::string body;
  vok_core::json::StringSink sink(body);
  (void)vok_core::json::write_to(
      sink, vok_core::json::Value{{"name", *name}, {"refresh_token", (*saved)->refresh_token}},
      vok_core::json::InvalidUtf8::replace);
  request.body = std::move(body);
  auto response = state_->client.send(std::move(request), cancel);
  if (!response) {
    vok_os::log::debug(kTarget, "account: naming this computer: the service did not answer");
    return;
  }
  const std::uint16_t status = response->status();
  // A 404 counts as done too, so a service without this route is not asked again for as long as
  // this state lives.
  if (status == 404 || (status >= 200 && status <= 299)) {
    std::lock_guard lock(state_->lock);
    state_->computer_named = true;
    return;
  }
  vok_os::log::debug(kTarget, fmt::format("account: naming this computer: the service answered {}",
                                          http::status_text(status)));
}

// Returns nothing: a failure is only logged as a warning, so sign_out succeeds even when the
// service cannot be reached.
void Account::revoke(const std::string& refresh_token, const vok_os::sync::CancelToken& cancel) {
  auto provider = this->provider(cancel);
  if (!provider) {
    vok_os::log::warn(
        kTarget, fmt::format("account: revoking at the service: {}", provider.error().message()));
    return;
  }
  if (auto revoked = vok_connect::oauth::revoke(state_->client, *provider, refresh_token, cancel);
      !revoked)
    vok_os::log::warn(kTarget, fmt::format("account: revoking at the service: {}",
                                           AccountError(revoked.error()).message()));
}

// An empty optional means nobody is signed in, which is not an error and sends no request.
// Otherwise the profile is fetched anew, stored, and the resulting status returned.
AccountResult<std::optional<Status>> Account::refresh(const vok_os::sync::CancelToken& cancel) {
  auto saved = VOK_TRY(this->saved());
  if (!saved) return std::optional<Status>{};
  const std::string token = VOK_TRY(access_token(cancel));
  auto profile = fetch_profile(token, cancel);
  if (!profile) {
    // Only a refused token ends the sign-in here. An unreachable service or a bad answer passes
    // through with the saved record kept, so being offline does not sign the user out. If forget
    // itself fails, its error is returned instead.
    if (profile.error().kind() == AccountError::Kind::not_signed_in) {
      VOK_TRY(forget());
      return std::unexpected(AccountError::not_signed_in());
    }
    return std::unexpected(std::move(profile).error());
  }
  VOK_TRY(update_profile(std::move(*profile)));
  name_computer(cancel);
  return std::optional<Status>(status());
}

AccountResult<void> Account::sign_out(const vok_os::sync::CancelToken& cancel) {
  // The record has to be read before forget, since its refresh token is still needed for the
  // revocation.
  auto saved = VOK_TRY(this->saved());
  // Forgetting comes first, so the local sign-out does not depend on the network. If it fails, the
  // function returns here and the token is not revoked.
  VOK_TRY(forget());
  if (saved) revoke(saved->refresh_token, cancel);
  return {};
}

}  // namespace vok_account
