// The native push messages of a phone app that receives notifications through the native
// notification relay (capability "push.native"): its registration, its removal, its foreground
// report and what a received notification is about. Conventions: basics.hpp. The three
// requests are closed: a key they do not know fails the whole body, and every field is
// required. The send capability of a registration is a secret: no answer repeats it.
#pragma once

#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"

namespace vok_protocol {

struct NativePushRegistrationRequest {
  std::string registration_id;   // "registrationId"
  std::string runtime_route_id;  // "runtimeRouteId"
  std::string expires_at;        // "expiresAt"
  std::string send_capability;   // "sendCapability"
  friend bool operator==(const NativePushRegistrationRequest&,
                         const NativePushRegistrationRequest&) = default;
};

struct NativePushRemoveRequest {
  std::string registration_id;  // "registrationId"
  friend bool operator==(const NativePushRemoveRequest&, const NativePushRemoveRequest&) = default;
};

struct NativePushPresenceRequest {
  std::string registration_id;  // "registrationId"
  bool in_foreground = false;   // "inForeground"
  friend bool operator==(const NativePushPresenceRequest&,
                         const NativePushPresenceRequest&) = default;
};

struct NativePushRegistrationResponse {
  std::string registration_id;   // "registrationId"
  std::string runtime_route_id;  // "runtimeRouteId"
  std::string expires_at;        // "expiresAt"
  friend bool operator==(const NativePushRegistrationResponse&,
                         const NativePushRegistrationResponse&) = default;
};

// "current" while the notice is open, "chat" when only its chat is left, "resolved" after.
struct NativePushResolution {
  std::string attention_id;  // "attentionId"
  std::string state;
  std::optional<std::string> chat_id;  // "chatId", left out when absent
  std::optional<std::string> item_id;  // "itemId", left out when absent
  friend bool operator==(const NativePushResolution&, const NativePushResolution&) = default;
};

VOK_JSON_CODEC(NativePushRegistrationRequest);
VOK_JSON_CODEC(NativePushRemoveRequest);
VOK_JSON_CODEC(NativePushPresenceRequest);
VOK_JSON_CODEC(NativePushRegistrationResponse);
VOK_JSON_CODEC(NativePushResolution);

}  // namespace vok_protocol
