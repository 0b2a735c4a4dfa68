// Field tables of the native push messages (native_push.hpp).
#include "vok_protocol/native_push.hpp"

#include "vok_core/json/record.hpp"

namespace vok_protocol {

namespace json = vok_core::json;

namespace {

// Requests are closed types; answers are read as any message.
constexpr json::Policy kClosedRequest{
    .refuse_unknown_keys = true, .refuse_repeated_keys = true, .exact_array_length = true};
// Differs from kClosedRequest only in leaving out refuse_unknown_keys: an added key fails a
// request but not an answer.
constexpr json::Policy kNativeAnswer{.refuse_repeated_keys = true, .exact_array_length = true};

// All four keys are required and no fifth is accepted, so a sender that adds "platform" has its
// whole registration refused.
constexpr auto kRegistrationRequest = json::record<NativePushRegistrationRequest>(
    "struct NativePushRegistrationRequest", kClosedRequest,
    json::field("registrationId", &NativePushRegistrationRequest::registration_id),
    json::field("runtimeRouteId", &NativePushRegistrationRequest::runtime_route_id),
    json::field("expiresAt", &NativePushRegistrationRequest::expires_at),
    json::field("sendCapability", &NativePushRegistrationRequest::send_capability));

constexpr auto kRemoveRequest = json::record<NativePushRemoveRequest>(
    "struct NativePushRemoveRequest", kClosedRequest,
    json::field("registrationId", &NativePushRemoveRequest::registration_id));

// inForeground must be a JSON boolean; the string "true" is refused.
constexpr auto kPresenceRequest = json::record<NativePushPresenceRequest>(
    "struct NativePushPresenceRequest", kClosedRequest,
    json::field("registrationId", &NativePushPresenceRequest::registration_id),
    json::field("inForeground", &NativePushPresenceRequest::in_foreground));

// Has the first three fields of the registration request but not sendCapability, so the answer
// does not send that value back.
constexpr auto kRegistrationResponse = json::record<NativePushRegistrationResponse>(
    "struct NativePushRegistrationResponse", kNativeAnswer,
    json::field("registrationId", &NativePushRegistrationResponse::registration_id),
    json::field("runtimeRouteId", &NativePushRegistrationResponse::runtime_route_id),
    json::field("expiresAt", &NativePushRegistrationResponse::expires_at));

// chatId and itemId are optional separately, so the table accepts one without the other. With both
// empty, the text holds only attentionId and state.
constexpr auto kResolution = json::record<NativePushResolution>(
    "struct NativePushResolution", kNativeAnswer,
    json::field("attentionId", &NativePushResolution::attention_id),
    json::field("state", &NativePushResolution::state),
    json::field("chatId", &NativePushResolution::chat_id).optional(),
    json::field("itemId", &NativePushResolution::item_id).optional());

}  // namespace

// Each type is tied to its table here, and through the table to the closed or the open policy.
// Choosing the wrong policy in a table would still compile.
VOK_JSON_CODEC_FROM(NativePushRegistrationRequest, kRegistrationRequest)
VOK_JSON_CODEC_FROM(NativePushRemoveRequest, kRemoveRequest)
VOK_JSON_CODEC_FROM(NativePushPresenceRequest, kPresenceRequest)
VOK_JSON_CODEC_FROM(NativePushRegistrationResponse, kRegistrationResponse)
VOK_JSON_CODEC_FROM(NativePushResolution, kResolution)

}  // namespace vok_protocol
