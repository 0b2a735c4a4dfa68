// Field tables of the pairing messages (pairing.hpp).
#include "vok_protocol/pairing.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// Extra keys are skipped, but a key given twice is refused even when it is an unknown one.
constexpr json::Policy kPairingPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// The array form follows this order: ["A","P","n"] reads as code, deviceName and
// installationNonce, and two or four elements are refused.
constexpr auto kPairRequest = json::record<PairRequest>(
    "struct PairRequest", kPairingPolicy, json::field("code", &PairRequest::code),
    json::field("deviceName", &PairRequest::device_name),
    json::field("installationNonce", &PairRequest::installation_nonce));

// Not interchangeable with PairRequest: in array form the first element here is routeId, not code.
constexpr auto kAccountPairRequest = json::record<AccountPairRequest>(
    "struct AccountPairRequest", kPairingPolicy,
    json::field("routeId", &AccountPairRequest::route_id),
    json::field("deviceName", &AccountPairRequest::device_name),
    json::field("installationId", &AccountPairRequest::installation_id));

// nextMutationCounter is a DecimalString, so the value 1 is written as "1" with quotes.
constexpr auto kPairResponse = json::record<PairResponse>(
    "struct PairResponse", kPairingPolicy, json::field("deviceId", &PairResponse::device_id),
    json::field("credential", &PairResponse::credential),
    json::field("expiresAt", &PairResponse::expires_at),
    json::field("mutationEpoch", &PairResponse::mutation_epoch),
    json::field("nextMutationCounter", &PairResponse::next_mutation_counter));

}  // namespace

// Gives json::to_text and json::from_text their way to the tables, which are not visible outside
// this file.
VOK_JSON_CODEC_FROM(PairRequest, kPairRequest)
VOK_JSON_CODEC_FROM(AccountPairRequest, kAccountPairRequest)
VOK_JSON_CODEC_FROM(PairResponse, kPairResponse)

}  // namespace vok_protocol
