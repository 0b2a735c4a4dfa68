// The native notification relay's vocabulary: a web service of the product that forwards a
// notification to the companion phone app's platform push channel. The relay settings, the
// three stored records, the relay's receipt, the digest every identifier is made with and the
// clock helpers. Stored records use snake_case keys, the delivery body and the receipt (which
// travel to and from the relay) camelCase; unknown keys are skipped when reading, a key given
// twice is refused, and every field is required but a delivery's `chat_id`.
//
// Identifiers (each `digest` of its parts, the first a fixed label):
//   request id (the delivery's)  "delivery", registration id, registration owner, notice id
//   attention id                 "attention", request id
//   collapse id                  "collapse", registration id, the notice's chat or its id
//   completion id                "completed", chat id, turn index (or the time in ms)
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"

namespace vok_host::native_push {

// The relay settings; none means native push is off.
struct Config {
  std::string origin;       // "https://<host>", no port, no trailing "/"
  std::string route;        // this runtime's route id at the relay
  std::uint64_t until = 0;  // Unix seconds: native push works only before it
};

// Store record "native_push_registration", id = `id`.
struct Registration {
  std::string id;
  std::string owner;  // the registering phone's device id
  std::string route;
  std::string expires_at;  // RFC 3339, as the phone sent it
  std::uint64_t expires = 0;
  std::uint64_t added_ms = 0;
  friend bool operator==(const Registration&, const Registration&) = default;
};
VOK_JSON_CODEC(Registration);

// The body posted to the relay: {"requestId","attentionId","collapseId","expiry","kind"}.
struct DeliveryBody {
  std::string request_id;
  std::string attention_id;
  std::string collapse_id;
  std::uint64_t expiry = 0;
  std::string kind;  // "completed" or "needs_attention"
  friend bool operator==(const DeliveryBody&, const DeliveryBody&) = default;
};
VOK_JSON_CODEC(DeliveryBody);

// Store record "native_push_delivery", id = the body's request id.
struct Delivery {
  std::string registration;
  std::string owner;
  std::string notice_id;
  std::optional<std::string> chat_id;  // written as null when absent
  DeliveryBody body;
  std::string state;          // "retry", "unknown", "accepted", "refused", "sending"
  std::uint8_t attempts = 0;  // at most 3: a pass hands a delivery over three times at most
  std::uint64_t next_attempt = 0;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};
VOK_JSON_CODEC(Delivery);

// Store record "native_push_completion", id = `id`.
struct Completion {
  std::string id;
  std::string chat;
  std::uint64_t at_ms = 0;
  std::string kind;
  friend bool operator==(const Completion&, const Completion&) = default;
};
VOK_JSON_CODEC(Completion);

// The relay's answer to a delivery (read only).
struct Receipt {
  std::string receipt_id;  // "receiptId": a UUID for the receipt to count
  std::string state;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
VOK_JSON_CODEC(Receipt);

inline constexpr std::string_view kRegistrationKind = "native_push_registration";
inline constexpr std::string_view kDeliveryKind = "native_push_delivery";
inline constexpr std::string_view kCompletionKind = "native_push_completion";

// The relay settings of VOK_NATIVE_PUSH_RELAY_ORIGIN (https, port 443, path "/", no
// credentials, query or fragment; a host with a ".", not ".local" or ".localhost", not an IP
// address), VOK_NATIVE_PUSH_ROUTE_ID (1 to 200 of A-Z, a-z, 0-9, "-", "_") and
// VOK_NATIVE_PUSH_UNTIL (RFC 3339, after `now` and at most 31 days after it); none when any is
// missing or invalid: the relay is off.
std::optional<Config> config_from(const std::optional<std::string>& origin,
                                  const std::optional<std::string>& route,
                                  const std::optional<std::string>& until, std::uint64_t now);

// SHA-256 over each part's length (u64, big-endian) then its bytes; 64 lower-case hex digits.
std::string digest(std::initializer_list<std::string_view> parts);
std::string digest(const std::vector<std::string>& parts);
// The Unix second of an RFC 3339 date-time with an offset, its fraction dropped; "invalid
// notification expiry" for anything else or a time before 1970.
vok_core::Expected<std::uint64_t, std::string> timestamp(std::string_view text);
// The current Unix second and millisecond; 0 before 1970.
std::uint64_t now_seconds();
std::uint64_t now_ms();

}  // namespace vok_host::native_push
