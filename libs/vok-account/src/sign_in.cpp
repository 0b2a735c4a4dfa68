// The browser sign-in (account.hpp): the authorization request and its completion.
#include "vok_connect/oauth/sign_in.hpp"
#include "account/state.hpp"

namespace vok_account {

// Nothing is saved here: the refresh token and the profile are written only by
// SigningIn::finish(). The Account handed over works on the same state as this one, so finishing
// signs this account in too.
AccountResult<SigningIn> Account::sign_in(const vok_os::sync::CancelToken& cancel) {
  const auto provider = VOK_TRY(this->provider(cancel));
  auto started = vok_connect::oauth::begin(provider, {});
  if (!started) {
    const auto& e = started.error();
    // No client id, or an authorization address that does not parse: the service's word;
    // no loopback listener: unreachable.
    if (e.is<vok_connect::ConnectError::Io>()) return std::unexpected(AccountError::unreachable());
    return std::unexpected(AccountError::service(e.message()));
  }
  started->set_done_url(state_->service.account_url + "/signed-in");
  return SigningIn(std::make_unique<vok_connect::oauth::SignIn>(std::move(*started)), *this);
}

SigningIn::SigningIn(std::unique_ptr<vok_connect::oauth::SignIn> sign_in, Account account)
    : sign_in_(std::move(sign_in)), account_(std::move(account)) {}
SigningIn::SigningIn(SigningIn&&) noexcept = default;
SigningIn& SigningIn::operator=(SigningIn&&) noexcept = default;
SigningIn::~SigningIn() = default;

const std::string& SigningIn::url() const {
  return sign_in_->url();
}

AccountResult<Profile> SigningIn::finish(std::chrono::nanoseconds limit,
                                         const vok_os::sync::CancelToken& cancel) && {
  // Taken into a local so that the reset below can close the listener before the slower account
  // calls start. Afterwards sign_in_ is null, so url() must not be called again.
  auto sign_in = std::move(sign_in_);
  Account& account = account_;
  auto tokens = std::move(*sign_in).finish(limit, account.state_->client, cancel);
  sign_in.reset();  // the listener closes
  if (!tokens) return std::unexpected(AccountError(tokens.error()));
  if (!tokens->refresh_token)
    return std::unexpected(AccountError::service("the account service gave no refresh token"));
  account.keep_token(tokens->access_token, tokens->expires_at);
  Profile profile = VOK_TRY(account.fetch_profile(tokens->access_token, cancel));
  // Read before save() overwrites the record, because the old refresh token is needed for the
  // revocation below.
  const auto before = VOK_TRY(account.saved());
  VOK_TRY(account.save(Saved{.refresh_token = *tokens->refresh_token, .profile = profile}));
  {
    // The block frees the lock before changed() and the network calls that follow.
    std::lock_guard lock(account.state_->lock);
    account.state_->profile = profile;
  }
  account.changed();
  // Revoked only once the new record is saved, so a failed save leaves the older sign-in usable.
  // An equal token is the one just saved, and revoking it would end the new sign-in.
  if (before && before->refresh_token != *tokens->refresh_token)
    account.revoke(before->refresh_token, cancel);
  account.name_computer(cancel);
  return profile;
}

}  // namespace vok_account
