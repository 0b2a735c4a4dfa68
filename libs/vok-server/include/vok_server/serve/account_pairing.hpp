// AccountPairing: how a client signed in to the product account pairs with this server
// ("/client/v1/account-pair"): the runtime route this server is registered under, the account
// subject that owns it, and the verifier of the account service's signed pairing assertions.
//
// The verifier is a port the server owns and the account side implements. The server relies
// on it for one thing: an assertion it answers with a `VerifiedAssertion` is genuine, meant
// for this route and owner, fresh and not accepted before; every other outcome (a forgery, a
// replay, a key set it cannot reach, a cancellation) is none, and the server refuses the
// pairing alike. There is no default verifier: settings cannot be made without one, and a
// server without settings answers every account pairing as unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_server/error.hpp"

namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_server::serve {

// What a verified assertion says: the account subject, the assertion's id and its expiry
// (Unix seconds).
struct VerifiedAssertion {
  std::string subject;
  std::string id;
  std::uint64_t expires_s = 0;
  friend bool operator==(const VerifiedAssertion&, const VerifiedAssertion&) = default;
};

class AssertionVerifier {
 public:
  virtual ~AssertionVerifier() = default;
  // Whether `assertion` pairs a client with `route_id` for `owner_subject`; none for every
  // refusal. May block on the key set; returns soon after `cancel` fires. Called from many
  // connection tasks at once.
  virtual std::optional<VerifiedAssertion> verify(std::string_view assertion,
                                                  std::string_view route_id,
                                                  std::string_view owner_subject,
                                                  const vok_os::sync::CancelToken& cancel) = 0;
};

class AccountPairing {
 public:
  // The route id is checked first: blank (nothing left after trimming white space) or longer
  // than 200 bytes is "account pairing needs the registered runtime route id"; then the
  // subject, blank or longer than 500 bytes: "account pairing needs the registered route
  // owner's subject"; no verifier: "account pairing needs a pairing assertion verifier". The
  // texts are kept untrimmed.
  static ServerResult<AccountPairing> make(std::string route_id, std::string owner_subject,
                                           std::shared_ptr<AssertionVerifier> verifier);
  // The checks of the route id and the subject alone, in that order, with the texts above:
  // for the settings that are read before a verifier is made.
  static ServerResult<void> check(std::string_view route_id, std::string_view owner_subject);

  const std::string& route_id() const { return route_id_; }
  const std::string& owner_subject() const { return owner_subject_; }
  AssertionVerifier& verifier() const { return *verifier_; }

 private:
  AccountPairing(std::string route_id, std::string owner_subject,
                 std::shared_ptr<AssertionVerifier> verifier)
      : route_id_(std::move(route_id)),
        owner_subject_(std::move(owner_subject)),
        verifier_(std::move(verifier)) {}
  std::string route_id_;
  std::string owner_subject_;
  std::shared_ptr<AssertionVerifier> verifier_;  // never null
};

}  // namespace vok_server::serve
