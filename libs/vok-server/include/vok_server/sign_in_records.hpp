// The records of a provider sign-in that the sign-in port (sign_in.hpp) answers and the
// client routes (serve/route_helpers.hpp) turn into the protocol's views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vok_server::serve {

// The subscription sign-in state of a command-line model provider.
enum class ProviderState : std::uint8_t { connected, needs_sign_in, signing_in, unavailable };

// What the provider sign-in tracker tells of one attempt.
enum class AttemptState : std::uint8_t {
  waiting_for_code,
  waiting_for_browser,
  verifying,
  ready,
  failed,
  cancelled,
  expired,
};
struct ProviderAttemptView {
  std::string id;
  std::string connection_id;
  std::string display;
  std::optional<std::string> authorization_url;
  std::optional<std::string> user_code;
  AttemptState state = AttemptState::waiting_for_code;
  std::int64_t expires_s = 0;  // seconds since the Unix epoch
};

}  // namespace vok_server::serve
