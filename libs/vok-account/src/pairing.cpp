// The runtime pairing verifier (pairing.hpp): JWS compact ES256 over OpenSSL, the key set
// over the HTTP client, the records through the JSON record codec.
#include "vok_account/pairing.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <limits>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/env.hpp"

namespace vok_account::pairing {

namespace json = vok_core::json;
using Instant = std::chrono::steady_clock::time_point;

// The wire records and their codecs (named, not file-local: the codec's functions are found
// by their types).
namespace wire {

// The header is decoded with kStrict, so a member other than these three makes the assertion
// malformed. typ may be absent for the decoder, but verify then refuses it, as an empty optional
// never equals kType.
struct Header {
  std::string alg;
  std::string kid;
  std::optional<std::string> typ;
};

struct Claims {
  std::string iss, aud, sub, azp, scope, route_id, jti;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
};

struct Jwk {
  std::string kty, crv, kid, x, y;
  std::optional<std::string> alg;
  std::optional<std::string> use;
};

struct Jwks {
  std::vector<Jwk> keys;
};

// Both policies refuse repeated keys, so a value cannot be given twice with different readers
// picking different ones. They differ only in unknown keys: claims and key sets may carry extra
// members, the header may not.
constexpr json::Policy kStrict{
    .refuse_unknown_keys = true, .refuse_repeated_keys = true, .accept_array_form = false};
constexpr json::Policy kOpen{
    .refuse_unknown_keys = false, .refuse_repeated_keys = true, .accept_array_form = false};

constexpr auto kHeader = json::record<Header>(
    "struct Header", kStrict, json::field("alg", &Header::alg), json::field("kid", &Header::kid),
    json::field("typ", &Header::typ).or_default());
constexpr auto kClaims = json::record<Claims>(
    "struct Claims", kOpen, json::field("iss", &Claims::iss), json::field("aud", &Claims::aud),
    json::field("sub", &Claims::sub), json::field("azp", &Claims::azp),
    json::field("scope", &Claims::scope), json::field("route_id", &Claims::route_id),
    json::field("jti", &Claims::jti), json::field("iat", &Claims::iat),
    json::field("exp", &Claims::exp));
constexpr auto kJwk = json::record<Jwk>(
    "struct Jwk", kOpen, json::field("kty", &Jwk::kty), json::field("crv", &Jwk::crv),
    json::field("kid", &Jwk::kid), json::field("x", &Jwk::x), json::field("y", &Jwk::y),
    json::field("alg", &Jwk::alg).or_default(), json::field("use", &Jwk::use).or_default());
constexpr auto kJwks = json::record<Jwks>("struct Jwks", kOpen, json::field("keys", &Jwks::keys));

VOK_JSON_CODEC_FROM(Header, kHeader)
VOK_JSON_CODEC_FROM(Claims, kClaims)
VOK_JSON_CODEC_FROM(Jwk, kJwk)
VOK_JSON_CODEC_FROM(Jwks, kJwks)

}  // namespace wire

using wire::Claims;
using wire::Header;
using wire::Jwks;

namespace {

constexpr std::size_t kLongestAssertion = 8192;
constexpr std::size_t kLongestKeySet = 1'048'576;
constexpr std::size_t kMostKeys = 64;
constexpr std::chrono::seconds kFetchLimit{10};
constexpr std::string_view kType = "vok-runtime-pair+jwt";

// Addition that stops at the largest value instead of wrapping. With b = 5 and a at the maximum,
// the result is the maximum; a wrapped sum would be 4 and turn the time limits in verify around.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool between(std::size_t n, std::size_t low, std::size_t high) {
  return n >= low && n <= high;
}

std::uint64_t elapsed_seconds(Instant then, Instant now) {
  // A `then` later than `now` counts as no time passed. Without this the negative difference would
  // become a huge unsigned number and look long expired.
  if (then > now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// False when there is no instant yet, so "never happened" reads as "not recent". Whole seconds are
// compared: with a limit of 5, 4.9 s counts as 4 and is within, 5.0 s is not.
bool within(const std::optional<Instant>& at, Instant now, std::uint64_t seconds) {
  return at && elapsed_seconds(*at, now) < seconds;
}

// ECDSA P-256 with SHA-256 over `input`, the signature as R‖S.
bool signature_holds(const std::string& point, std::string_view input, std::string_view rs) {
  // The sizes must be checked first: the code below reads 32 bytes at offset 0 and 32 at offset 32
  // of `rs` without looking at its length.
  if (rs.size() != 64 || point.size() != 65) return false;
  bool ok = false;
  // All handles are declared and set before the first test, so the single cleanup block can run on
  // each path. The OpenSSL free functions used there accept null.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char* der = nullptr;
  if (build && from && sig && md &&
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
      EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(rs.data());
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // On success ECDSA_SIG_set0 takes over r and s, and ECDSA_SIG_free releases them later. Only
    // in the else branch do they still belong to this function; freeing them in both cases would
    // be a double free.
    if (r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
      // EVP_DigestVerify expects an ECDSA signature in DER, while JWS carries the two bare 32-byte
      // numbers, so it is re-encoded. As `der` starts null, OpenSSL allocates the buffer, which
      // OPENSSL_free returns.
      const int size = i2d_ECDSA_SIG(sig, &der);
      ok =
          size > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
          EVP_DigestVerify(md, der, static_cast<std::size_t>(size),
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    } else {
      BN_free(r);
      BN_free(s);
    }
  }
  OPENSSL_free(der);
  EVP_MD_CTX_free(md);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

bool loopback_host(const vok_net::Url& url) {
  const std::string& host = url.host();
  if (host == "localhost" || host == "[::1]") return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127;
}

std::string origin_with_port(const vok_net::Url& url) {
  return url.scheme() + "://" + url.host() + ":" + std::to_string(url.port_or_default());
}

}  // namespace

std::string_view message(PairingVerificationError error) {
  switch (error) {
    case PairingVerificationError::configuration:
      return "the runtime pairing verifier is not configured";
    case PairingVerificationError::assertion:
      return "the runtime pairing assertion is malformed";
    case PairingVerificationError::claims:
      return "the runtime pairing assertion has invalid claims";
    case PairingVerificationError::signature:
      return "the runtime pairing assertion signature is invalid";
    case PairingVerificationError::keys:
      return "the runtime pairing keys are unavailable";
    case PairingVerificationError::key:
      return "the runtime pairing key is unknown";
    case PairingVerificationError::replay:
      return "the runtime pairing assertion was already used";
  }
  return {};
}

std::string_view debug(PairingVerificationError error) {
  switch (error) {
    case PairingVerificationError::configuration:
      return "Configuration";
    case PairingVerificationError::assertion:
      return "Assertion";
    case PairingVerificationError::claims:
      return "Claims";
    case PairingVerificationError::signature:
      return "Signature";
    case PairingVerificationError::keys:
      return "Keys";
    case PairingVerificationError::key:
      return "Key";
    case PairingVerificationError::replay:
      return "Replay";
  }
  return {};
}

// Accepts https to any host, and plain http only to this machine. Failures are all reported as
// configuration, because the URLs come from the setup and not from an assertion.
PairingResult<vok_net::Url> checked_url(std::string_view text) {
  auto url = vok_net::Url::parse(text);
  if (!url || url->host().empty() || url->has_credentials() || url->has_query() ||
      url->has_fragment() || text.find('?') != std::string_view::npos ||
      text.find('#') != std::string_view::npos)
    return std::unexpected(PairingVerificationError::configuration);
  if (url->scheme() != "https" && !(url->scheme() == "http" && loopback_host(*url)))
    return std::unexpected(PairingVerificationError::configuration);
  return std::move(*url);
}

// Turns a key set into a map from kid to public point. An empty set parses to an empty map, and
// the caller then finds the kid missing.
PairingResult<KeyMap> parse_keys(std::string_view body) {
  auto set = json::from_text<Jwks>(body);
  if (!set || set->keys.size() > kMostKeys) return std::unexpected(PairingVerificationError::keys);
  KeyMap keys;
  for (const auto& k : set->keys) {
    // Keys of another type, curve, algorithm or use are skipped, so a set may mix them with the
    // ones needed here. An absent alg or use is accepted.
    if (k.kty != "EC" || k.crv != "P-256" || !between(k.kid.size(), 1, 200) ||
        (k.alg && *k.alg != "ES256") || (k.use && *k.use != "sig"))
      continue;
    const auto x = vok_net::base64url_decode(k.x);
    const auto y = vok_net::base64url_decode(k.y);
    // A key that claims to fit but has bad coordinates, or repeats a kid, fails the whole set:
    // picking one of two keys under the same kid would be a guess.
    if (!x || !y || x->size() != 32 || y->size() != 32 || keys.contains(k.kid))
      return std::unexpected(PairingVerificationError::keys);
    // The uncompressed point form: the byte 04, then x and y, 1 + 32 + 32 = 65 bytes.
    // signature_holds checks for exactly that length.
    std::string point(1, '\x04');
    point.reserve(65);
    point.append(*x);
    point.append(*y);
    keys.emplace(k.kid, std::move(point));
  }
  return keys;
}

RuntimePairingVerifier::RuntimePairingVerifier(std::string issuer, vok_net::Url jwks_url,
                                               Clocks clocks)
    : issuer_(std::move(issuer)),
      jwks_url_(std::move(jwks_url)),
      clocks_(std::move(clocks)),
      client_(vok_net::http::ClientOptions{.connect_timeout = kFetchLimit,
                                           .timeout = kFetchLimit,
                                           .redirects = vok_net::http::Redirects::returned}) {}

PairingResult<std::shared_ptr<RuntimePairingVerifier>> RuntimePairingVerifier::make(
    std::string issuer, std::string_view jwks_url, Clocks clocks) {
  // verify compares the issuer with the iss claim byte for byte, so stray white space would make
  // each assertion fail; it is better reported at setup.
  if (vok_core::text::trim_white_space(issuer) != issuer)
    return std::unexpected(PairingVerificationError::configuration);
  const auto from = VOK_TRY(checked_url(issuer));
  auto keys = VOK_TRY(checked_url(jwks_url));
  // The keys must come from the issuer's own scheme, host and port. Paths may differ.
  if (origin_with_port(from) != origin_with_port(keys))
    return std::unexpected(PairingVerificationError::configuration);
  return std::make_shared<RuntimePairingVerifier>(std::move(issuer), std::move(keys),
                                                  std::move(clocks));
}

PairingResult<KeyMap> RuntimePairingVerifier::fetch(const vok_os::sync::CancelToken& cancel) {
  auto response = client_.send(
      vok_net::http::Request{.method = vok_net::http::Method::get, .url = jwks_url_.href()},
      cancel);
  if (!response || response->status() >= 400)
    return std::unexpected(PairingVerificationError::keys);
  // A declared length over the limit is refused before the body is read. The header may be absent
  // or unreadable, so read_all applies the same limit again to what really arrives.
  if (const auto length = response->header("content-length")) {
    const auto n = vok_os::env::parse_unsigned(*length, std::numeric_limits<std::uint64_t>::max());
    if (n && *n > kLongestKeySet) return std::unexpected(PairingVerificationError::keys);
  }
  auto body = response->read_all(kLongestKeySet);
  if (!body) return std::unexpected(PairingVerificationError::keys);
  return parse_keys(*body);
}

// Finds the public point for a kid, fetching the key set when needed. `key` means the kid is not
// known, `keys` that no current set could be had.
PairingResult<std::string> RuntimePairingVerifier::key_for(
    const std::string& kid, const vok_os::sync::CancelToken& cancel) {
  // The lock is held until return, across the fetch too. Callers that arrive meanwhile wait and
  // then use the new cache instead of each sending a request; a cancelled wait ends as keys.
  auto cache = key_cache_.lock(cancel);
  if (!cache) return std::unexpected(PairingVerificationError::keys);
  KeyCache& c = **cache;
  const Instant t = clocks_.monotonic();
  // A set is used for 60 s. Within that time a known kid needs no request, and an unknown one
  // causes a fetch, as the issuer may have added a key, but not within 5 s of the last such miss.
  if (within(c.fetched_at, t, 60)) {
    if (const auto it = c.keys.find(kid); it != c.keys.end()) return it->second;
    if (within(c.unknown_kid_at, t, 5)) return std::unexpected(PairingVerificationError::key);
  } else if (within(c.attempted_at, t, 5)) {
    return std::unexpected(c.keys.contains(kid) ? PairingVerificationError::keys
                                                : PairingVerificationError::key);
  }
  // Both facts are taken before the fetch, as c.keys is replaced further down.
  const bool had_keys = !c.keys.empty();
  const bool unknown = !c.keys.contains(kid);
  if (unknown && within(c.unknown_kid_at, t, 5))
    return std::unexpected(PairingVerificationError::key);
  auto fetched = fetch(cancel);
  // The clock is read again because the fetch can take up to kFetchLimit; the 5 s pauses count
  // from its end, not its start.
  const Instant ended = clocks_.monotonic();
  c.attempted_at = ended;
  if (unknown) c.unknown_kid_at = ended;
  // A failed fetch leaves the old keys and fetched_at as they were; only the attempt is recorded.
  if (!fetched) return std::unexpected(PairingVerificationError::keys);
  c.keys = std::move(*fetched);
  // The age counts from before the request. If the fetch began at 100 s and took 3 s, the set is
  // renewed from 160 s, not 163 s.
  c.fetched_at = t;
  const auto it = c.keys.find(kid);
  if (it == c.keys.end()) return std::unexpected(PairingVerificationError::key);
  // The first fill of an empty cache that finds its kid was no miss, so the pause is lifted and
  // another unknown kid can cause a fetch at once. After a miss against a filled cache the pause
  // stays, even if the kid was then found.
  if (unknown && !had_keys) c.unknown_kid_at.reset();
  return it->second;
}

// Checks run in a fixed order: shape, header, key, signature, claims, then single use. The payload
// is not parsed until its signature holds, and the jti is recorded only after all else has passed,
// so a refused assertion uses up no id.
PairingResult<VerifiedPairing> RuntimePairingVerifier::verify(
    std::string_view assertion, std::string_view route_id, std::string_view owner_subject,
    const vok_os::sync::CancelToken& cancel) {
  using E = PairingVerificationError;
  if (!between(assertion.size(), 1, kLongestAssertion)) return std::unexpected(E::assertion);
  const auto first = assertion.find('.');
  const auto second = first == std::string_view::npos ? first : assertion.find('.', first + 1);
  // Exactly two dots are required. For "a.b.c" first is 1 and second is 3, which gives the parts
  // "a", "b" and "c".
  if (second == std::string_view::npos || assertion.find('.', second + 1) != std::string_view::npos)
    return std::unexpected(E::assertion);
  const std::string_view header_part = assertion.substr(0, first);
  const std::string_view payload_part = assertion.substr(first + 1, second - first - 1);
  const std::string_view signature_part = assertion.substr(second + 1);

  const auto header_text = vok_net::base64url_decode(header_part);
  if (!header_text) return std::unexpected(E::assertion);
  const auto header = json::from_text<Header>(*header_text);
  if (!header) return std::unexpected(E::assertion);
  // The kid is not yet vouched for here; it only selects a key from the issuer's set. The
  // algorithm is fixed, so the header cannot choose another.
  if (header->alg != "ES256" || header->typ != kType || !between(header->kid.size(), 1, 200))
    return std::unexpected(E::claims);
  const std::string key = VOK_TRY(key_for(header->kid, cancel));
  const auto signature = vok_net::base64url_decode(signature_part);
  if (!signature) return std::unexpected(E::assertion);
  // The signature covers the encoded text up to the second dot, "a.b" in "a.b.c", not the decoded
  // JSON. Encoding the parts again could give different bytes.
  if (!signature_holds(key, assertion.substr(0, second), *signature))
    return std::unexpected(E::signature);

  const auto payload = vok_net::base64url_decode(payload_part);
  if (!payload) return std::unexpected(E::assertion);
  const auto claims = json::from_text<Claims>(*payload);
  if (!claims) return std::unexpected(E::assertion);
  // Read after the key lookup, so time spent on a fetch counts and an assertion that ran out
  // meanwhile is refused.
  const auto now = clocks_.wall();
  if (!now) return std::unexpected(E::claims);
  const Claims& c = *claims;
  // With now = 1000, iat may be at most 1005, exp must lie from 1001 to 1065, and exp - iat may be
  // at most 65. The test iat <= exp has to come before the subtraction, which would wrap on
  // unsigned values otherwise.
  const bool valid = c.iss == issuer_ && c.aud == "urn:vok:runtime:" + std::string(route_id) &&
                     c.sub == owner_subject && c.azp == "vok-ios" && c.scope == "runtime.pair" &&
                     c.route_id == route_id && between(c.jti.size(), 1, 200) &&
                     c.iat <= plus(*now, 5) && c.iat <= c.exp && c.exp > *now &&
                     c.exp - c.iat <= 65 && c.exp <= plus(*now, 65);
  if (!valid) return std::unexpected(E::claims);

  const auto later = clocks_.wall();
  if (!later) return std::unexpected(E::claims);
  {
    // The lookup and the insert share one lock, so of two calls with the same jti at the same time
    // only one succeeds. This wait cannot be cancelled, and a lock that fails refuses the
    // assertion.
    auto used = used_.lock(vok_os::sync::CancelToken::never());
    if (!used) return std::unexpected(E::replay);
    auto& ids = **used;
    // Ids are dropped once their exp has passed. As exp is at most 65 s ahead when an id is
    // accepted, the set holds recent ids only and does not grow with each pairing ever made.
    std::erase_if(ids, [&](const auto& entry) { return entry.second <= *later; });
    if (ids.contains(c.jti)) return std::unexpected(E::replay);
    ids.emplace(c.jti, c.exp);
  }
  return VerifiedPairing{.sub = c.sub, .jti = c.jti, .exp = c.exp};
}

}  // namespace vok_account::pairing
