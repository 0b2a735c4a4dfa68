// Calls to another runtime with a bounded retry, and the page address rules (call.hpp).
#include "vok_desktop/remote/call.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_net/url.hpp"

namespace vok_desktop::remote {

// Sends a request to another runtime up to three times, judging by the error's kind and wording
// whether another try can help. It also decides which plain http addresses are refused and
// percent-encodes text for use in an address. The functions share no state. The retry test matches
// the client's message text, so a reworded message there would end the retries.
bool retryable(std::string_view message) {
  return message.starts_with("cannot reach the VOK runtime") ||
         message.find("answered HTTP 5") != std::string_view::npos;
}

DesktopResult<vok_client::Value> call(const vok_client::Client& client, std::string_view method,
                                      const vok_client::Value& params,
                                      const vok_client::CancelToken& cancel,
                                      CallTimingForTesting timing) {
  std::optional<DesktopError> held;
  auto pause = timing.first_pause;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // With a first pause of p the waits are p, then 2p. A true result ends the loop early, and
      // the caller gets the failure held from the last attempt.
      if (cancel.sleep_for(pause)) break;
      pause *= 2;
    }
    auto answered =
        client.call(method, params, vok_client::Wait{.cancel = cancel, .limit = timing.attempt});
    if (answered) return std::move(*answered);
    const auto& e = answered.error();
    if (e.kind() == vok_client::ClientError::Kind::cancelled)
      return std::unexpected(DesktopError(e.message()));
    if (e.kind() == vok_client::ClientError::Kind::timed_out) {
      held = DesktopError("the runtime did not answer in time");
      continue;
    }
    if (!retryable(e.message())) return std::unexpected(DesktopError(e.message()));
    held = DesktopError(e.message());
  }
  return std::unexpected(held.value_or(DesktopError("the call failed")));
}

// An empty result means only "not refused": an address that does not parse passes too.
std::optional<std::string> plain_http_refused(std::string_view address) {
  auto url = vok_net::Url::parse(address);
  if (!url || url->scheme() != "http") return std::nullopt;
  const std::string host = vok_core::text::ascii_lower(url->host());
  if (host.starts_with('[') || host.find('.') == std::string::npos || host.ends_with(".local") ||
      host.ends_with(".localhost"))
    return std::nullopt;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::nullopt;
  return fmt::format("{} is plain http: open VOK there over https", address);
}

std::string urlencode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Unsigned, so that a byte above 7F prints as two digits: "é" in UTF-8 becomes %C3%A9.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~')
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

}  // namespace vok_desktop::remote
