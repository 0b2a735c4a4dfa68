// The HTTP settings from the environment, and the client and request limits made from them.
#include "vok_model/resilience/http_config.hpp"

#include <limits>

#include "vok_os/env.hpp"

namespace vok_model::resilience {

namespace {

std::chrono::seconds seconds_var(const char* name, std::chrono::seconds fallback) {
  auto n = vok_os::env::unsigned_var<std::uint64_t>(name);
  if (!n) return fallback;
  // Durations beyond what the clock holds are treated as "practically never".
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kMax)));
}

}  // namespace

HttpConfig HttpConfig::from_env() {
  HttpConfig c;
  c.max_output_tokens = vok_os::env::unsigned_var<std::uint32_t>("VOK_MAX_OUTPUT_TOKENS");
  c.connect_timeout = seconds_var("VOK_HTTP_CONNECT_TIMEOUT_S", c.connect_timeout);
  c.idle_timeout = seconds_var("VOK_HTTP_IDLE_TIMEOUT_S", c.idle_timeout);
  c.request_timeout = seconds_var("VOK_HTTP_TIMEOUT_S", c.request_timeout);
  return c;
}

vok_net::http::Client HttpConfig::client() const {
  vok_net::http::ClientOptions o;
  o.connect_timeout = connect_timeout;
  o.idle_timeout = idle_timeout;
  return vok_net::http::Client(std::move(o));
}

std::optional<std::chrono::milliseconds> HttpConfig::request_limit(bool streaming) const {
  if (streaming) return std::nullopt;
  return std::chrono::milliseconds(request_timeout);
}

}  // namespace vok_model::resilience
