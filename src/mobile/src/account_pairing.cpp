// The account's verifier behind the client server's port (account_pairing.hpp).
#include "vok_mobile/account_pairing.hpp"

namespace vok_mobile {

namespace {

// Lets the client server check pairing assertions through the account library. The adapter
// forwards each check unchanged and moves the verified subject, id and expiry into the server's
// own result type. account_pairing wraps the verifier with assertion_verifier, hands it to
// AccountPairing::make with the route and owner, and turns a failure into a MobileError that keeps
// only the message.
class AccountVerifier final : public vok_server::serve::AssertionVerifier {
 public:
  explicit AccountVerifier(std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> v)
      : verifier_(std::move(v)) {}

  std::optional<vok_server::serve::VerifiedAssertion> verify(
      std::string_view assertion, std::string_view route_id, std::string_view owner_subject,
      const vok_os::sync::CancelToken& cancel) override {
    auto verified = verifier_->verify(assertion, route_id, owner_subject, cancel);
    if (!verified) return std::nullopt;
    return vok_server::serve::VerifiedAssertion{.subject = std::move(verified->sub),
                                                .id = std::move(verified->jti),
                                                .expires_s = verified->exp};
  }

 private:
  std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier_;
};

}  // namespace

std::shared_ptr<vok_server::serve::AssertionVerifier> assertion_verifier(
    std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier) {
  // A null verifier stays null instead of being wrapped, because the adapter calls through its
  // pointer without a check.
  if (!verifier) return nullptr;
  return std::make_shared<AccountVerifier>(std::move(verifier));
}

MobileResult<vok_server::serve::AccountPairing> account_pairing(
    std::string route_id, std::string owner_subject,
    std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier) {
  auto pairing = vok_server::serve::AccountPairing::make(
      std::move(route_id), std::move(owner_subject), assertion_verifier(std::move(verifier)));
  if (!pairing) return std::unexpected(MobileError(pairing.error().message()));
  return std::move(*pairing);
}

}  // namespace vok_mobile
