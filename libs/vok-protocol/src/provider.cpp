// Field tables of the provider connection messages (provider.hpp).
#include "vok_protocol/provider.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

constexpr json::Policy kProviderPolicy{.refuse_repeated_keys = true};

constexpr auto kConnectionSummary = json::record<ProviderConnectionSummary>(
    "struct ProviderConnectionSummary", kProviderPolicy,
    json::field("id", &ProviderConnectionSummary::id),
    json::field("title", &ProviderConnectionSummary::title),
    json::field("state", &ProviderConnectionSummary::state),
    json::field("display", &ProviderConnectionSummary::display));

constexpr auto kAuthorizationAttempt = json::record<ProviderAuthorizationAttempt>(
    "struct ProviderAuthorizationAttempt", kProviderPolicy,
    json::field("id", &ProviderAuthorizationAttempt::id),
    json::field("connectionId", &ProviderAuthorizationAttempt::connection_id),
    json::field("state", &ProviderAuthorizationAttempt::state),
    json::field("authorizationUrl", &ProviderAuthorizationAttempt::authorization_url).optional(),
    json::field("userCode", &ProviderAuthorizationAttempt::user_code).optional(),
    json::field("expiresAt", &ProviderAuthorizationAttempt::expires_at),
    json::field("display", &ProviderAuthorizationAttempt::display));

}  // namespace

VOK_JSON_CODEC_FROM(ProviderConnectionSummary, kConnectionSummary)
VOK_JSON_CODEC_FROM(ProviderAuthorizationAttempt, kAuthorizationAttempt)

}  // namespace vok_protocol
