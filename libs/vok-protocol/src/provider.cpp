// Field tables of the provider connection messages (provider.hpp).
#include "vok_protocol/provider.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// Used for requests and answers alike, so a request body with an unknown key such as "platform"
// still reads here, unlike the closed native push requests.
constexpr json::Policy kProviderPolicy{.refuse_repeated_keys = true, .exact_array_length = true};

// Registered on its own and also used as the element of the connections list below, so a change to
// these keys shows in the snapshot too.
constexpr auto kConnectionSummary = json::record<ProviderConnectionSummary>(
    "struct ProviderConnectionSummary", kProviderPolicy,
    json::field("id", &ProviderConnectionSummary::id),
    json::field("title", &ProviderConnectionSummary::title),
    json::field("state", &ProviderConnectionSummary::state),
    json::field("display", &ProviderConnectionSummary::display));

// The two optional keys sit in the middle. When both are empty, expiresAt follows state directly;
// when only userCode is set, it appears between them.
constexpr auto kAuthorizationAttempt = json::record<ProviderAuthorizationAttempt>(
    "struct ProviderAuthorizationAttempt", kProviderPolicy,
    json::field("id", &ProviderAuthorizationAttempt::id),
    json::field("connectionId", &ProviderAuthorizationAttempt::connection_id),
    json::field("state", &ProviderAuthorizationAttempt::state),
    json::field("authorizationUrl", &ProviderAuthorizationAttempt::authorization_url).optional(),
    json::field("userCode", &ProviderAuthorizationAttempt::user_code).optional(),
    json::field("expiresAt", &ProviderAuthorizationAttempt::expires_at),
    json::field("display", &ProviderAuthorizationAttempt::display));

// The connections are written through the summary's own codec, nested inside this object.
constexpr auto kConnectionsSnapshot = json::record<ProviderConnectionsSnapshot>(
    "struct ProviderConnectionsSnapshot", kProviderPolicy,
    json::field("routeId", &ProviderConnectionsSnapshot::route_id),
    json::field("connections", &ProviderConnectionsSnapshot::connections));

// Both keys must be present and must be strings: a missing requestId or the number 7 in its place
// fails the read.
constexpr auto kBeginRequest = json::record<ProviderAuthorizationBeginRequest>(
    "struct ProviderAuthorizationBeginRequest", kProviderPolicy,
    json::field("routeId", &ProviderAuthorizationBeginRequest::route_id),
    json::field("requestId", &ProviderAuthorizationBeginRequest::request_id));

// Even with a single field this is an object with a key, and {} is refused.
constexpr auto kCodeRequest = json::record<ProviderAuthorizationCodeRequest>(
    "struct ProviderAuthorizationCodeRequest", kProviderPolicy,
    json::field("code", &ProviderAuthorizationCodeRequest::code));

}  // namespace

// The macro takes the type first and its table second, and each pair must name the same record.
VOK_JSON_CODEC_FROM(ProviderConnectionSummary, kConnectionSummary)
VOK_JSON_CODEC_FROM(ProviderAuthorizationAttempt, kAuthorizationAttempt)
VOK_JSON_CODEC_FROM(ProviderConnectionsSnapshot, kConnectionsSnapshot)
VOK_JSON_CODEC_FROM(ProviderAuthorizationBeginRequest, kBeginRequest)
VOK_JSON_CODEC_FROM(ProviderAuthorizationCodeRequest, kCodeRequest)

}  // namespace vok_protocol
