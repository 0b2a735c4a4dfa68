// The product account's runtime pairing verifier as the client server's assertion verifier
// (vok_server/serve/account_pairing.hpp): every refusal of the account's verifier (a forgery,
// a replay, keys out of reach, a claim that does not fit) is the server's one refusal.
#pragma once

#include <memory>
#include <string>

#include "vok_account/pairing.hpp"
#include "vok_mobile/error.hpp"
#include "vok_server/serve/account_pairing.hpp"

namespace vok_mobile {

// Null for a null verifier.
std::shared_ptr<vok_server::serve::AssertionVerifier> assertion_verifier(
    std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier);

// The client server's account pairing settings over the account's verifier; the settings' own
// refusals ("account pairing needs the registered runtime route id", ...).
MobileResult<vok_server::serve::AccountPairing> account_pairing(
    std::string route_id, std::string owner_subject,
    std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier);

}  // namespace vok_mobile
