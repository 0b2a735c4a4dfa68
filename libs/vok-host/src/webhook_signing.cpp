// Webhook signatures, previews and the delivery's event (see webhook_signing.hpp).
//
// The timestamp is compared as a number only after its text was found canonical, so "05",
// "+5" and " 5" never pass for 5, and the distance is taken without unsigned wrap-around. The
// tag comparison is CRYPTO_memcmp over the decoded 32 bytes: a forged signature costs the
// same time whatever prefix of it is right.
#include "vok_host/webhook_signing.hpp"

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_net/base64.hpp"
#include "vok_orchestrate/automation/input_value.hpp"

namespace vok_host::webhook {

namespace json = vok_core::json;

namespace {

// A challenge or its reply must be an object holding these keys once and no others; an extra key,
// a repeated key or the array form fails the read.
constexpr json::Policy kStrict{
    .refuse_unknown_keys = true, .refuse_repeated_keys = true, .accept_array_form = false};

constexpr auto kChallenge = json::record<Challenge>(
    "struct Challenge", kStrict, json::field("challenge", &Challenge::challenge));
constexpr auto kChallengeReply = json::record<ChallengeReply>(
    "struct ChallengeReply", kStrict, json::field("endpoint", &ChallengeReply::endpoint),
    json::field("connection", &ChallengeReply::connection),
    json::field("challenge", &ChallengeReply::challenge),
    json::field("signature", &ChallengeReply::signature));

// The request and reply texts open with different labels, so a tag made over one can't pass for a
// tag over the other, even with the same secret. Both ends must use the same text; changing a
// label invalidates the signatures of every peer that still has the old one.
constexpr std::string_view kRequestLabel = "vok-webhook-v1";
constexpr std::string_view kResponseLabel = "vok-webhook-preview-response-v1";
constexpr std::size_t kMostIdentifier = 128;
// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
constexpr std::size_t kSignatureLength = 43;

// The word is both sent as x-vok-mode and signed, so a request signed as a preview can't be turned
// into a delivery by changing the header. Both words have seven letters, which the reserve in
// bytes() counts on.
std::string_view mode_word(bool preview) {
  return preview ? "preview" : "deliver";
}

// Null means the header is absent; a present but empty one gives a pointer to an empty string. The
// pointer refers into the map, so it must not outlive it.
const std::string* header(const Headers& headers, std::string_view name) {
  const auto found = headers.find(std::string(name));
  return found == headers.end() ? nullptr : &found->second;
}

// HMAC-SHA256 as raw bytes, the form comparisons use; SHA-256 yields exactly the 32 bytes of the
// array.
std::array<std::uint8_t, 32> raw_tag(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return out;
}

bool same_tag(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The timestamp when its text is the canonical decimal form of a 64-bit number.
std::optional<std::uint64_t> canonical_number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no sign or leading space for an unsigned type, fails on empty text and
  // reports values beyond 64 bits. It stops quietly at the first non-digit, so "12x" is caught
  // only by the check that the whole text was read.
  const auto read = std::from_chars(text.data(), end, value);
  if (read.ec != std::errc{} || read.ptr != end) return std::nullopt;
  // A lone "0" is canonical, so only longer texts are refused for a leading zero.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return value;
}

}  // namespace

json::Status json_write(json::Writer& w, const Challenge& v) {
  return kChallenge.write(w, v);
}
json::Status json_read(const json::In& in, Challenge& out) {
  return kChallenge.read(in, out);
}
json::Status json_write(json::Writer& w, const ChallengeReply& v) {
  return kChallengeReply.write(w, v);
}
json::Status json_read(const json::In& in, ChallengeReply& out) {
  return kChallengeReply.read(in, out);
}

// Accepts 1 to 128 ASCII letters, digits and "-.:_". Leaving out the newline is what keeps the
// signed text unambiguous, since its fields are separated by newlines alone.
bool identifier(std::string_view text) {
  if (text.empty() || text.size() > kMostIdentifier) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One error for every failed check of a signed message, so the answer doesn't tell the sender
// which check failed.
HookError unverified() {
  return HookError(HookError::Unverified{std::string(kUnverifiedText)});
}

std::string tag(std::string_view key, std::string_view data) {
  const auto raw = raw_tag(key, data);
  return vok_net::base64url(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// The text a request's tag covers: six lines, then the body untouched. For endpoint "e1",
// connection "c1", a delivery at 5 with event "x", it is "vok-webhook-v1\ne1\nc1\ndeliver\n5\nx\n"
// followed by the body. The body comes last, so newlines inside it can't be taken for field ends.
std::string bytes(const Source& source, bool preview, std::string_view timestamp,
                  std::string_view event, std::string_view body) {
  std::string out;
  // The 13 is six newlines and the seven letters of the mode word.
  out.reserve(kRequestLabel.size() + source.endpoint.size() + source.connection.size() +
              timestamp.size() + event.size() + body.size() + 13);
  for (const std::string_view line :
       {kRequestLabel, std::string_view(source.endpoint), std::string_view(source.connection),
        mode_word(preview), timestamp, event}) {
    out += line;
    out += '\n';
  }
  out += body;
  return out;
}

// Unlike in bytes(), nothing follows the last newline: the challenge is the final line.
std::string response_bytes(const Source& source, std::string_view event,
                           std::string_view challenge) {
  std::string out;
  for (const std::string_view line : {kResponseLabel, std::string_view(source.endpoint),
                                      std::string_view(source.connection), event, challenge}) {
    out += line;
    out += '\n';
  }
  return out;
}

// The length test turns away padded text, which would have 44 characters, before any decoding; the
// size test keeps the copy within the array.
vok_core::Expected<std::array<std::uint8_t, 32>, HookError> decode(std::string_view signature) {
  if (signature.size() != kSignatureLength) return std::unexpected(unverified());
  const auto raw = vok_net::base64url_decode(signature);
  if (!raw || raw->size() != 32) return std::unexpected(unverified());
  std::array<std::uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// Checks run from cheap to costly, with the HMAC last. The connection and mode must equal what the
// caller expects, rather than being taken from the request. Verified is built only after the tag
// matches, so callers see the event and timestamp only once they are proven.
vok_core::Expected<Verified, HookError> authenticate(const Source& source, const Headers& headers,
                                                     std::string_view body, bool preview,
                                                     std::uint64_t now_ms) {
  if (body.size() > kMostBody) return std::unexpected(unverified());
  if (!identifier(source.endpoint) || !identifier(source.connection))
    return std::unexpected(unverified());
  const std::string* connection = header(headers, "x-vok-connection");
  if (!connection || *connection != source.connection) return std::unexpected(unverified());
  const std::string* mode = header(headers, "x-vok-mode");
  if (!mode || *mode != mode_word(preview)) return std::unexpected(unverified());
  const std::string* timestamp = header(headers, "x-vok-timestamp");
  if (!timestamp) return std::unexpected(unverified());
  const auto at = canonical_number(*timestamp);
  if (!at) return std::unexpected(unverified());
  const std::uint64_t distance = *at > now_ms ? *at - now_ms : now_ms - *at;
  // The window reaches equally into past and future, and a distance of exactly kClockWindowMs
  // still passes.
  if (distance > kClockWindowMs) return std::unexpected(unverified());
  const std::string* event = header(headers, "x-vok-event");
  if (!event || !identifier(*event)) return std::unexpected(unverified());
  const std::string* signature = header(headers, "x-vok-signature");
  if (!signature || !signature->starts_with("v1=")) return std::unexpected(unverified());
  const auto presented = VOK_TRY(decode(std::string_view(*signature).substr(3)));
  // The timestamp is signed as the text received. That text is canonical, so it equals what
  // signed_headers wrote with std::to_string.
  const auto expected = raw_tag(source.secret, bytes(source, preview, *timestamp, *event, body));
  if (!same_tag(presented, expected)) return std::unexpected(unverified());
  return Verified{.event = *event, .timestamp_ms = *at};
}

// The sending side of authenticate: the same timestamp text goes into the header and the signed
// bytes. The event isn't checked here, but the receiver refuses one that identifier() doesn't
// accept.
Headers signed_headers(const Source& source, bool preview, std::uint64_t timestamp_ms,
                       std::string_view event, std::string_view body) {
  const std::string timestamp = std::to_string(timestamp_ms);
  Headers out;
  out["x-vok-connection"] = source.connection;
  out["x-vok-mode"] = std::string(mode_word(preview));
  out["x-vok-timestamp"] = timestamp;
  out["x-vok-event"] = std::string(event);
  out["x-vok-signature"] =
      "v1=" + tag(source.secret, bytes(source, preview, timestamp, event, body));
  return out;
}

vok_core::Expected<ChallengeReply, HookError> preview_reply(const Source& source,
                                                            std::string_view event,
                                                            std::string_view challenge) {
  // Both values become lines of the signed reply, so they must be free of newlines before anything
  // is signed. The failure is Malformed, not unverified.
  if (!identifier(event) || !identifier(challenge))
    return std::unexpected(HookError(HookError::Malformed{std::string(kBadChallengeText)}));
  return ChallengeReply{.endpoint = source.endpoint,
                        .connection = source.connection,
                        .challenge = std::string(challenge),
                        .signature = tag(source.secret, response_bytes(source, event, challenge))};
}

vok_core::Expected<void, HookError> verify_preview_reply(const Source& source,
                                                         std::string_view event,
                                                         std::string_view challenge,
                                                         const ChallengeReply& reply) {
  // The echoed fields must match the caller's own values. The event isn't echoed; only the tag
  // below ties the reply to it, because the expected tag is computed from the event the caller
  // sent.
  if (reply.endpoint != source.endpoint || reply.connection != source.connection ||
      reply.challenge != challenge)
    return std::unexpected(unverified());
  const auto presented = VOK_TRY(decode(reply.signature));
  if (!same_tag(presented, raw_tag(source.secret, response_bytes(source, event, challenge))))
    return std::unexpected(unverified());
  return {};
}

vok_core::Expected<std::vector<ExternalEvent>, HookError> Source::decode(
    const Headers& headers, std::string_view body) const {
  // The body is parsed only after its signature holds, and preview is false here, so a signed
  // preview never becomes an event. Failures after this point are Malformed with a specific text,
  // since the sender has proven it holds the secret.
  const Verified verified = VOK_TRY(authenticate(*this, headers, body, false, now_ms));
  const auto malformed = [](std::string_view text) {
    return std::unexpected(HookError(HookError::Malformed{std::string(text)}));
  };
  // The body is the inputs record, as an object or its one-element array form.
  auto inputs = vok_orchestrate::automation::webhook_inputs(body);
  if (!inputs) return malformed(kBadInputsText);
  // The inputs are written out again rather than copied from the body, so the payload has one
  // shape: inputs {"n":1} become {"inputs":{"n":1}}.
  std::string payload = R"({"inputs":)";
  if (!json::append_text(payload, *inputs)) return malformed(kBadInputsText);
  payload += '}';
  // Account and subject come from the source's own settings, never from the request. The key is
  // the signed event identifier, and the time is the sender's signed timestamp rather than now_ms.
  ExternalEvent event{.source = "webhook",
                      .account = account,
                      .key = verified.event,
                      .kind = "webhook",
                      .actor = std::nullopt,
                      .subject = automation,
                      .label = "Webhook event",
                      .fields = {},
                      .payload = std::move(payload),
                      .at_ms = verified.timestamp_ms,
                      .flag = false};
  // The payload limit applies to the wrapped text, which is 11 bytes longer than the inputs alone,
  // so passing the body limit in authenticate doesn't guarantee passing here.
  if (!event.check({.max_payload = kMostBody, .max_fields = 64, .max_text = 4096}))
    return malformed(kEventLimitsText);
  std::vector<ExternalEvent> out;
  out.push_back(std::move(event));
  return out;
}

}  // namespace vok_host::webhook
