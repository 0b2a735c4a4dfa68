// Signed webhooks: the signing context of one endpoint, the exact bytes signed in both
// directions, the five "x-vok-*" request headers, the check that accepts or refuses a
// request, the preview challenge with its signed reply, and the delivery's one event.
//
// A request to "/webhooks/v1/{endpoint}" is signed with HMAC-SHA256 under the secret of the
// endpoint's connection (the UTF-8 bytes of its 43-character text, not decoded) over six
// lines, each ending in a line feed, and then the body unchanged:
//     vok-webhook-v1 / endpoint / connection / mode / timestamp text / event
// A preview's reply is signed over five lines, each ending in a line feed, nothing after:
//     vok-webhook-preview-response-v1 / endpoint / connection / event / challenge
// Tags travel as URL-safe base64 without padding (43 characters); the request header carries
// "v1=" before it, the reply's `signature` does not.
//
// `authenticate` refuses with one text, "request is not verified", whichever check failed, so
// a sender learns nothing about which part was wrong. Its checks, in order: a body of at most
// 65,536 bytes; the source's endpoint and connection are identifiers; `x-vok-connection` is
// the source's connection; `x-vok-mode` is exactly "preview" or "deliver" as asked; the
// timestamp is canonical decimal (no sign, no leading zero) within 300,000 ms of now, both
// ends included; the event is an identifier; the signature reads; the tags match in constant
// time. An identifier is 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
//
// Everything here is a pure function of its arguments (no clock, no store, no network) and may
// run on any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_tools/events.hpp"

namespace vok_host::webhook {

using vok_tools::events::ExternalEvent;
using vok_tools::events::HookError;

// Request headers as the receiver hands them over: names lower-cased, only those beginning
// with "x-vok-", each name once (a request naming one twice never gets here).
using Headers = std::map<std::string, std::string>;

inline constexpr std::size_t kMostBody = 65536;
inline constexpr std::uint64_t kClockWindowMs = 300000;
inline constexpr std::string_view kUnverifiedText = "request is not verified";
inline constexpr std::string_view kBadChallengeText = "the preview challenge is invalid";
inline constexpr std::string_view kBadInputsText = "the webhook inputs are invalid";
inline constexpr std::string_view kEventLimitsText = "the webhook event exceeds its limits";

// The signing context of one endpoint for one request. The signing functions read only
// `endpoint`, `connection` and `secret`; `decode` reads all six.
struct SourceFields {
  std::string endpoint;
  std::string connection;
  std::string secret;  // the connection's secret text, used as the HMAC key's bytes
  std::string account;
  std::string automation;
  std::uint64_t now_ms = 0;
};

// The webhook source of the client server: a signing context, and the events producer the
// delivery handler decodes a verified request through.
struct Source final : SourceFields, vok_tools::events::WebhookSource {
  explicit Source(SourceFields fields) : SourceFields(std::move(fields)) {}

  // The one event of a verified delivery (source and kind "webhook", the event name as its
  // key, the automation as its subject, the inputs re-written as {"inputs":{...}} as its
  // payload, the sender's timestamp as its time), checked against the webhook's limits.
  // Refusals: `authenticate`'s, "the webhook inputs are invalid" (the body is not one JSON
  // object holding just "inputs"), "the webhook event exceeds its limits".
  vok_core::Expected<std::vector<ExternalEvent>, HookError> decode(
      const Headers& headers, std::string_view body) const override;
};

struct Verified {
  std::string event;
  std::uint64_t timestamp_ms = 0;
};

// A preview's body: {"challenge":"..."}, read strictly (no other or repeated key, nothing
// after the object but white space).
struct Challenge {
  std::string challenge;
};
VOK_JSON_CODEC(Challenge);

// The receiver's signed answer to a preview, read as strictly.
struct ChallengeReply {
  std::string endpoint;
  std::string connection;
  std::string challenge;
  std::string signature;  // the tag alone, without "v1="
};
VOK_JSON_CODEC(ChallengeReply);

bool identifier(std::string_view text);

// The one refusal of the checks: Unverified "request is not verified".
HookError unverified();

vok_core::Expected<Verified, HookError> authenticate(const Source& source, const Headers& headers,
                                                     std::string_view body, bool preview,
                                                     std::uint64_t now_ms);

// The five headers of a request about to be sent; checks nothing.
Headers signed_headers(const Source& source, bool preview, std::uint64_t timestamp_ms,
                       std::string_view event, std::string_view body);

// The signed request bytes.
std::string bytes(const Source& source, bool preview, std::string_view timestamp,
                  std::string_view event, std::string_view body);

// The signed preview-response text.
std::string response_bytes(const Source& source, std::string_view event,
                           std::string_view challenge);

// The receiver's answer to a verified preview; Malformed "the preview challenge is invalid"
// when the event or the challenge is not an identifier.
vok_core::Expected<ChallengeReply, HookError> preview_reply(const Source& source,
                                                            std::string_view event,
                                                            std::string_view challenge);

// The sender's check of a preview answer: bound to the endpoint, the connection, the event
// and the challenge, signed with the secret.
vok_core::Expected<void, HookError> verify_preview_reply(const Source& source,
                                                         std::string_view event,
                                                         std::string_view challenge,
                                                         const ChallengeReply& reply);

// A 43-character signature as its 32 bytes (strict: no padding, the URL-safe alphabet only,
// no stray trailing bits).
vok_core::Expected<std::array<std::uint8_t, 32>, HookError> decode(std::string_view signature);

// HMAC-SHA256 of `data` under `key`, as URL-safe base64 without padding (43 characters).
std::string tag(std::string_view key, std::string_view data);

}  // namespace vok_host::webhook
