// The account handle: creation, discovery, access tokens, the saved record, the status and its
// callbacks (account.hpp).
#include "vok_account/account.hpp"

#include <fmt/format.h>

#include "account/state.hpp"
#include "vok_connect/oauth/tokens.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_os/log.hpp"

namespace vok_account {

namespace json = vok_core::json;
namespace http = vok_net::http;

namespace {

// Strips every slash at the end, so "abc//" becomes "abc" and "/" becomes empty. The configured
// origin and the issuer the service reports both pass through here, so the two compare equal
// whichever way each was written.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A value of white space alone counts as unset. Trimming serves this test only: a value that
// passes is returned as it was given.
std::string setting(const vok_os::env::Vars& env, std::string_view name,
                    std::string_view fallback) {
  auto value = env.get(name);
  if (!value || vok_core::text::trim_white_space(*value).empty()) return std::string(fallback);
  return *value;
}

// A member of another type reads the same as a missing one, and so does any member of a document
// that is not an object; callers need only one check.
std::optional<std::string> string_member(const json::Value& doc, std::string_view key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The service is outside input: a document without end would grow our memory without bound.
constexpr std::size_t kDocumentLimit = 1 << 20;

}  // namespace

Service Service::vok(std::string client_id, const vok_os::env::Vars& env) {
  return Service{
      .account_url = without_trailing_slashes(setting(env, "VOK_ACCOUNT_URL", kDefaultAccountUrl)),
      .audience = without_trailing_slashes(setting(env, "VOK_API_AUDIENCE", kDefaultAudience)),
      .client_id = std::move(client_id)};
}

Account Account::make(Service service, std::shared_ptr<vok_connect::secrets::Secrets> secrets) {
  auto state = std::make_shared<State>();
  state->service = std::move(service);
  state->secrets = std::move(secrets);
  state->client = http::Client(http::ClientOptions{.timeout = kRequestLimit});
  Account account(state);
  // Only a store error is logged. A missing item and one whose text does not read as a record both
  // give none, and the account starts signed out without a warning.
  auto saved = account.saved();
  if (!saved) {
    vok_os::log::warn(kTarget,
                      fmt::format("account: reading the keychain: {}", saved.error().message()));
  } else if (*saved) {
    std::lock_guard lock(state->lock);
    state->profile = std::move((*saved)->profile);
  }
  return account;
}

const Service& Account::service() const {
  return state_->service;
}

std::string Account::secret_name() const {
  return "account:" + state_->service.account_url;
}

// Answers from the copy in the state once a discovery has succeeded. Failures are not kept, so the
// next call asks the service again. The lock is released before the request, so two early callers
// may each fetch the document; the later one simply overwrites the provider.
AccountResult<vok_connect::catalog::Provider> Account::provider(
    const vok_os::sync::CancelToken& cancel) {
  {
    std::lock_guard lock(state_->lock);
    if (state_->provider) return *state_->provider;
  }
  const std::string url = state_->service.account_url + "/.well-known/openid-configuration";
  auto response =
      state_->client.send(http::Request{.method = http::Method::get, .url = url}, cancel);
  if (!response) return std::unexpected(AccountError::unreachable());
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299)
    return std::unexpected(AccountError::service(fmt::format(
        "the account service answered {} for its configuration", http::status_text(status))));
  auto body = response->read_all(kDocumentLimit);
  if (!body) return std::unexpected(AccountError::unreachable());
  // Only a body that is not JSON counts as no answer; a JSON document of another shape names
  // no issuer of this service.
  auto doc = json::parse(*body);
  if (!doc) return std::unexpected(AccountError::unreachable());
  // Checked before any endpoint is read, because the refresh token is later sent to the token
  // endpoint named in this document.
  const auto issuer = string_member(*doc, "issuer");
  if (!issuer || without_trailing_slashes(*issuer) != state_->service.account_url)
    return std::unexpected(AccountError::service(fmt::format("{} names another issuer", url)));
  const auto authorize = string_member(*doc, "authorization_endpoint");
  if (!authorize)
    return std::unexpected(
        AccountError::service("the account service has no authorization_endpoint"));
  const auto token = string_member(*doc, "token_endpoint");
  if (!token)
    return std::unexpected(AccountError::service("the account service has no token_endpoint"));
  // Unlike the two endpoints above, the revocation endpoint may be missing and is then none. Both
  // client secret fields stay empty because this is a public client.
  vok_connect::catalog::Provider provider{
      .id = "vok-account",
      .label = "VOK",
      .oauth = {.auth_url = *authorize,
                .token_url = *token,
                .revoke_url = string_member(*doc, "revocation_endpoint"),
                .client_id = state_->service.client_id,
                .client_id_env = std::nullopt,
                .client_secret = std::nullopt,
                .client_secret_env = std::nullopt,
                .identity_scopes = {"openid", "profile", "email", "offline_access", "runtime.pair"},
                .params = {{"prompt", "login"}, {"resource", state_->service.audience}}}};
  std::lock_guard lock(state_->lock);
  state_->provider = provider;
  return provider;
}

std::optional<std::string> Account::fresh_access() const {
  std::lock_guard lock(state_->lock);
  // The comparison is strict: with the 60 s margin, a token ending at 12:10:00 is still handed out
  // at 12:08:59 but no longer at 12:09:00.
  if (state_->cached_token && state_->cached_until > Clock::now() + kReuseMargin)
    return state_->cached_token;
  return std::nullopt;
}

void Account::keep_token(std::string token, std::optional<Clock::time_point> until) {
  std::lock_guard lock(state_->lock);
  state_->cached_token = std::move(token);
  // A token without a stated lifetime counts as lasting 300 s, which after the 60 s margin leaves
  // just under 240 s of reuse.
  state_->cached_until = until.value_or(Clock::now() + kDefaultLifetime);
}

AccountResult<std::string> Account::access_token(const vok_os::sync::CancelToken& cancel) {
  if (auto fresh = fresh_access()) return *fresh;
  auto guard = state_->refresh_lock.lock(cancel);
  if (!guard) return std::unexpected(AccountError::cancelled());
  // Looks again because another caller may have refreshed while this one waited for the lock;
  // without this, each waiter would make its own refresh request.
  if (auto fresh = fresh_access()) return *fresh;
  // Read under refresh_lock, so a refresh token replaced by the previous holder is the one used
  // here.
  auto saved = VOK_TRY(this->saved());
  if (!saved) return std::unexpected(AccountError::not_signed_in());
  const auto provider = VOK_TRY(this->provider(cancel));
  auto tokens = vok_connect::oauth::refresh(state_->client, provider, saved->refresh_token, cancel);
  if (!tokens) {
    const auto& e = tokens.error();
    // Only a refusal ends the sign-in. Other failures, such as an unreachable service, leave the
    // record and the profile in place for a later try.
    if (e.is<vok_connect::ConnectError::Refused>()) {
      vok_os::log::info(kTarget,
                        fmt::format("account: the service ended this sign-in ({})", e.message()));
      VOK_TRY(forget());
      return std::unexpected(AccountError::not_signed_in());
    }
    return std::unexpected(AccountError(e));
  }
  // A replacement refresh token is saved before the access token is cached. If saving fails, the
  // call returns that error and caches nothing. Without a replacement, the record stays as it is.
  if (tokens->refresh_token)
    VOK_TRY(save(Saved{.refresh_token = *tokens->refresh_token, .profile = saved->profile}));
  keep_token(tokens->access_token, tokens->expires_at);
  return tokens->access_token;
}

AccountResult<void> Account::update_profile(Profile profile) {
  auto saved = VOK_TRY(this->saved());
  if (!saved) return std::unexpected(AccountError::not_signed_in());
  bool different = true;
  {
    std::lock_guard lock(state_->lock);
    different = !state_->profile || *state_->profile != profile;
  }
  // The store comes first, so a failed save leaves the profile in memory unchanged. The record is
  // written even when the profile is the same; only the callbacks depend on the difference.
  VOK_TRY(save(Saved{.refresh_token = saved->refresh_token, .profile = profile}));
  {
    std::lock_guard lock(state_->lock);
    state_->profile = std::move(profile);
  }
  // Called after the lock is released, since changed() takes it again through status().
  if (different) changed();
  return {};
}

void Account::set_computer_name(std::optional<std::string> name) {
  std::lock_guard lock(state_->lock);
  if (name && vok_core::text::trim_white_space(*name).empty()) name.reset();
  state_->computer_name = std::move(name);
  // Reset on every call, even when the name is the same as before.
  state_->computer_named = false;
}

Status Account::status() const {
  std::lock_guard lock(state_->lock);
  return Status{.profile = state_->profile};
}

void Account::on_change(ChangeCallback callback) {
  std::lock_guard lock(state_->listeners_lock);
  state_->listeners.push_back(std::move(callback));
}

void Account::changed() {
  // One copy is taken up front, so all callbacks of this call receive the same status.
  const Status now = status();
  std::lock_guard lock(state_->listeners_lock);
  for (const auto& callback : state_->listeners) callback(now);
}

AccountResult<std::optional<Saved>> Account::saved() {
  auto item = state_->secrets->get(secret_name());
  if (!item) return std::unexpected(AccountError(item.error()));
  if (!*item) return std::optional<Saved>{};
  return read_saved(**item);
}

AccountResult<void> Account::save(const Saved& saved) {
  if (auto stored = state_->secrets->set(secret_name(), saved_text(saved)); !stored)
    return std::unexpected(AccountError(stored.error()));
  return {};
}

// Removes the record first: if the store refuses, the account stays signed in, in memory as well.
// The cached expiry may stay behind, because fresh_access() tests the token before it. Callbacks
// run only if a profile was held, so forgetting when already signed out notifies nobody.
AccountResult<void> Account::forget() {
  if (auto removed = state_->secrets->remove(secret_name()); !removed)
    return std::unexpected(AccountError(removed.error()));
  bool had = false;
  {
    std::lock_guard lock(state_->lock);
    state_->cached_token.reset();
    had = state_->profile.has_value();
    state_->profile.reset();
  }
  if (had) changed();
  return {};
}

}  // namespace vok_account
