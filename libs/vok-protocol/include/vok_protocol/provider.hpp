// The provider connection messages a paired client reads about the runtime's subscription
// sign-ins (the claude and codex command-line providers). Conventions: basics.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The provider connections a client may manage: claude, then codex.
struct ProviderConnectionsSnapshot {
  std::string route_id;  // "routeId"
  std::vector<ProviderConnectionSummary> connections;
  friend bool operator==(const ProviderConnectionsSnapshot&,
                         const ProviderConnectionsSnapshot&) = default;
};

// The body that starts signing a connection in (keys it does not know are skipped).
struct ProviderAuthorizationBeginRequest {
  std::string route_id;    // "routeId": the route the client believes the runtime has
  std::string request_id;  // "requestId"
  friend bool operator==(const ProviderAuthorizationBeginRequest&,
                         const ProviderAuthorizationBeginRequest&) = default;
};

// The body that hands a pasted authorization code to an attempt.
struct ProviderAuthorizationCodeRequest {
  std::string code;
  friend bool operator==(const ProviderAuthorizationCodeRequest&,
                         const ProviderAuthorizationCodeRequest&) = default;
};

VOK_JSON_CODEC(ProviderConnectionSummary);
VOK_JSON_CODEC(ProviderAuthorizationAttempt);
VOK_JSON_CODEC(ProviderConnectionsSnapshot);
VOK_JSON_CODEC(ProviderAuthorizationBeginRequest);
VOK_JSON_CODEC(ProviderAuthorizationCodeRequest);

}  // namespace vok_protocol
