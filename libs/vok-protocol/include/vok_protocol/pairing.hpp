// The pairing messages: the two request bodies by which a remote client becomes a paired
// device (a pairing code, or an account pairing against the runtime's route) and the answer
// to a successful code pairing. Conventions: basics.hpp.
#pragma once

#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_protocol/decimal_string.hpp"

namespace vok_protocol {

// Body of the code pairing request; all three members required.
struct PairRequest {
  std::string code;                // the code the person copied from the runtime
  std::string device_name;         // "deviceName"
  std::string installation_nonce;  // "installationNonce": must be present, not used further
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

// Body of the account pairing request; all three members required.
struct AccountPairRequest {
  std::string route_id;         // "routeId"
  std::string device_name;      // "deviceName"
  std::string installation_id;  // "installationId"
  friend bool operator==(const AccountPairRequest&, const AccountPairRequest&) = default;
};

// Answer to a successful code pairing; every member always present.
struct PairResponse {
  std::string device_id;                // "deviceId": hex SHA-256 of the credential
  std::string credential;               // the device's access token
  std::string expires_at;               // "expiresAt": RFC 3339 in UTC
  std::string mutation_epoch;           // "mutationEpoch"
  DecimalString next_mutation_counter;  // "nextMutationCounter": always "1" here
  friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

VOK_JSON_CODEC(PairRequest);
VOK_JSON_CODEC(AccountPairRequest);
VOK_JSON_CODEC(PairResponse);

}  // namespace vok_protocol
