// The native relay's records, digest and clock helpers (native_push.hpp).
#include "vok_host/native_push.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_net/url.hpp"

namespace vok_host::native_push {

namespace json = vok_core::json;

namespace {

// Describes how the relay's records are read and written as JSON, checks the relay settings, and
// supplies the digest and clock helpers. The record tables become codecs through the macros below,
// and the store code reaches them through json::to_value and json::from_value. Times are unsigned
// here: negative clock readings become 0 and negative expiries are refused, so later comparisons
// need no sign checks.
constexpr json::Policy kRelayRecords{.refuse_repeated_keys = true, .accept_array_form = false};

// A count kept in one byte, read as the wider unsigned numbers are: a negative number or one
// beyond the byte is an invalid value, anything but a number an invalid type.
struct ByteCount {
  static json::Status write(json::Writer& w, std::uint8_t v) { return w.u64(v); }
  static json::Status read(const json::In& in, std::uint8_t& out) {
    switch (in.kind()) {
      case json::Kind::u64:
        // The range is checked before the cast, which would otherwise wrap: 255 is kept, while 256
        // would become 0 attempts.
        if (in.node().num.u > 0xFF)
          return std::unexpected(json::invalid_value(json::describe(in), "u8"));
        out = static_cast<std::uint8_t>(in.node().num.u);
        return {};
      case json::Kind::i64:
        return std::unexpected(json::invalid_value(json::describe(in), "u8"));
      default:
        return std::unexpected(json::invalid_type(in, "u8"));
    }
  }
};

constexpr auto kRegistration = json::record<Registration>(
    "struct Registration", kRelayRecords, json::field("id", &Registration::id),
    json::field("owner", &Registration::owner), json::field("route", &Registration::route),
    json::field("expires_at", &Registration::expires_at),
    json::field("expires", &Registration::expires),
    json::field("added_ms", &Registration::added_ms));

// The JSON keys are camel case here while the members are not, so renaming a member leaves the
// written form alone, but changing a key makes stored bodies unreadable.
constexpr auto kDeliveryBody = json::record<DeliveryBody>(
    "struct DeliveryBody", kRelayRecords, json::field("requestId", &DeliveryBody::request_id),
    json::field("attentionId", &DeliveryBody::attention_id),
    json::field("collapseId", &DeliveryBody::collapse_id),
    json::field("expiry", &DeliveryBody::expiry), json::field("kind", &DeliveryBody::kind));

// A record without chat_id still reads and leaves the member at its default; the other fields have
// no such allowance. The attempts field goes through ByteCount, so a number that does not fit the
// byte fails the read.
constexpr auto kDelivery = json::record<Delivery>(
    "struct Delivery", kRelayRecords, json::field("registration", &Delivery::registration),
    json::field("owner", &Delivery::owner), json::field("notice_id", &Delivery::notice_id),
    json::field("chat_id", &Delivery::chat_id).or_default(), json::field("body", &Delivery::body),
    json::field("state", &Delivery::state),
    json::field("attempts", &Delivery::attempts).with_codec<ByteCount>(),
    json::field("next_attempt", &Delivery::next_attempt));

constexpr auto kCompletion = json::record<Completion>(
    "struct Completion", kRelayRecords, json::field("id", &Completion::id),
    json::field("chat", &Completion::chat), json::field("at_ms", &Completion::at_ms),
    json::field("kind", &Completion::kind));

constexpr auto kReceipt = json::record<Receipt>("struct Receipt", kRelayRecords,
                                                json::field("receiptId", &Receipt::receipt_id),
                                                json::field("state", &Receipt::state));

// Puts the length of a part, as eight bytes with the highest first, in front of its text before
// hashing. Without the lengths, the parts "ab", "c" and "a", "bc" would join to the same text and
// share a digest. The order of the parts counts too.
template <class Parts>
std::string digest_of(const Parts& parts) {
  std::string joined;
  for (const auto& part : parts) {
    const std::string_view text(part);
    const auto n = static_cast<std::uint64_t>(text.size());
    std::array<char, 8> length{};
    // The lowest byte lands last: for a length of 258, length[6] is 1 and length[7] is 2.
    for (int i = 0; i < 8; ++i) length[7 - i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    joined.append(length.data(), length.size());
    joined.append(text);
  }
  return vok_core::hash::sha256_hex(joined);
}

}  // namespace

VOK_JSON_CODEC_FROM(Registration, kRegistration)
VOK_JSON_CODEC_FROM(DeliveryBody, kDeliveryBody)
VOK_JSON_CODEC_FROM(Delivery, kDelivery)
VOK_JSON_CODEC_FROM(Completion, kCompletion)
VOK_JSON_CODEC_FROM(Receipt, kReceipt)

std::optional<Config> config_from(const std::optional<std::string>& origin,
                                  const std::optional<std::string>& route,
                                  const std::optional<std::string>& until, std::uint64_t now) {
  // The three settings work together or not at all; a missing one and a malformed one both give no
  // config.
  if (!origin || !route || !until) return std::nullopt;
  const auto url = vok_net::Url::parse(*origin);
  // The raw text is searched for the query and fragment marks as well, so a bare mark at the end
  // is refused whatever the parser reports for it.
  if (!url || url->scheme() != "https" || url->has_credentials() || url->port_or_default() != 443 ||
      url->path() != "/" || url->has_query() || url->has_fragment() ||
      origin->find('?') != std::string::npos || origin->find('#') != std::string::npos)
    return std::nullopt;
  const std::string& host = url->host();
  // Anything made of digits and dots alone counts as an address, as does a bracketed host. An
  // empty host passes this test too, but the dot check below refuses it in any case.
  const bool ip_literal = host.starts_with('[') ||
                          std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (host.find('.') == std::string::npos || host.ends_with(".local") ||
      host.ends_with(".localhost") || ip_literal)
    return std::nullopt;
  if (route->empty() || route->size() > 200 ||
      !std::all_of(route->begin(), route->end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
      }))
    return std::nullopt;
  const auto end = timestamp(*until);
  // The order matters because the numbers are unsigned: an end in the past is refused before the
  // subtraction could wrap. The limit is in seconds and equals 31 days of 86,400, so an end
  // exactly that far ahead is still accepted.
  if (!end || *end <= now || *end - now > 2'678'400) return std::nullopt;
  return Config{.origin = url->origin(), .route = *route, .until = *end};
}

// Both overloads go through digest_of, so the same parts give the same digest as views or as
// strings.
std::string digest(std::initializer_list<std::string_view> parts) {
  return digest_of(parts);
}

std::string digest(const std::vector<std::string>& parts) {
  return digest_of(parts);
}

vok_core::Expected<std::uint64_t, std::string> timestamp(std::string_view text) {
  const auto at = vok_core::time::parse_rfc3339(text);
  // A time one second before 1970 reads as -1 and would turn into a huge expiry in the cast, so it
  // gets the same error as unreadable text.
  if (!at || at->unix_seconds < 0)
    return std::unexpected(std::string("invalid notification expiry"));
  return static_cast<std::uint64_t>(at->unix_seconds);
}

std::uint64_t now_ms() {
  const std::int64_t ms = vok_core::time::now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_seconds() {
  // Part seconds are dropped: 1999 ms is second 1.
  return now_ms() / 1000;
}

}  // namespace vok_host::native_push
