// The HTTP settings every adapter builds its client from, read once from the environment
// when the adapter is made: VOK_MAX_OUTPUT_TOKENS, VOK_HTTP_CONNECT_TIMEOUT_S,
// VOK_HTTP_IDLE_TIMEOUT_S and VOK_HTTP_TIMEOUT_S (unsigned decimal, optional "+"; anything
// else gives the default).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vok_net/http/client.hpp"

namespace vok_model::resilience {

// The most bytes of one answer of a model service that an adapter reads: a whole body, a
// streamed body in all, a failed answer's body. The service is outside input and the output
// token cap is its own to honour; past this the reading stops, a body error ("the body is
// larger than {limit} bytes"), so no answer takes memory or time beyond it.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

struct HttpConfig {
  std::optional<std::uint32_t> max_output_tokens{};
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds idle_timeout{120};
  std::chrono::seconds request_timeout{600};

  // The settings from the environment, defaults where unset or unusable.
  static HttpConfig from_env();

  // A client with this configuration's connect and idle time-outs.
  vok_net::http::Client client() const;
  // The whole-request limit for a request (none for streaming requests).
  std::optional<std::chrono::milliseconds> request_limit(bool streaming) const;
};

}  // namespace vok_model::resilience
