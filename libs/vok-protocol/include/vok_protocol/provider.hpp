// The provider connection messages a paired client reads about the runtime's subscription
// sign-ins (the claude and codex command-line providers). Conventions: basics.hpp.
#pragma once

#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"

namespace vok_protocol {

// One provider connection as the client shows it.
struct ProviderConnectionSummary {
  std::string id;
  std::string title;
  std::string state;
  std::string display;
  friend bool operator==(const ProviderConnectionSummary&,
                         const ProviderConnectionSummary&) = default;
};

// One sign-in attempt of a provider connection.
struct ProviderAuthorizationAttempt {
  std::string id;
  std::string connection_id;  // "connectionId"
  std::string state;
  std::optional<std::string> authorization_url;  // "authorizationUrl", left out when absent
  std::optional<std::string> user_code;          // "userCode", left out when absent
  std::string expires_at;                        // "expiresAt": RFC 3339 in UTC
  std::string display;
  friend bool operator==(const ProviderAuthorizationAttempt&,
                         const ProviderAuthorizationAttempt&) = default;
};

VOK_JSON_CODEC(ProviderConnectionSummary);
VOK_JSON_CODEC(ProviderAuthorizationAttempt);

}  // namespace vok_protocol
