// The runtime pairing verifier: whether a phone app's runtime pairing assertion, a JWT signed
// with ES256 by the account service, is genuine, meant for this route and its owner, fresh
// and not used before.
//
// Checks, in order: 1 to 8192 bytes, three segments; the header {"alg","kid","typ"} (no other
// member) with alg "ES256", typ "vok-runtime-pair+jwt" and a kid of 1 to 200 bytes; the key of
// that kid from the issuer's key set; the signature (R‖S, 64 bytes) over the segments as
// received; only then the claims: iss, aud "urn:vok:runtime:<route>", sub the owner, azp
// "vok-ios", scope "runtime.pair", route_id, a jti of 1 to 200 bytes, iat ≤ now + 5,
// iat ≤ exp, now < exp ≤ now + 65, exp − iat ≤ 65; and finally the jti not accepted before.
//
// The key set (at most 1 MiB, at most 64 keys, 10 s a fetch, redirects not followed) is kept
// 60 s; one fetch runs at a time, a fetch that ended less than 5 s ago is not repeated for
// stale keys, nor one made for an unknown kid for another unknown kid. Keys older than 60 s
// are never used. Accepted ids are kept until their expiry. Nothing is stored on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_account::pairing {

enum class PairingVerificationError : unsigned char {
  configuration,
  assertion,
  claims,
  signature,
  keys,
  key,
  replay,
};

// The display text ("the runtime pairing assertion is malformed", ...).
std::string_view message(PairingVerificationError error);
// The value's name ("Configuration", ...).
std::string_view debug(PairingVerificationError error);

struct VerifiedPairing {
  std::string sub;
  std::string jti;
  std::uint64_t exp = 0;

  friend bool operator==(const VerifiedPairing&, const VerifiedPairing&) = default;
};

template <class T>
using PairingResult = vok_core::Expected<T, PairingVerificationError>;

class PairingAssertionVerifier {
 public:
  virtual ~PairingAssertionVerifier() = default;
  virtual PairingResult<VerifiedPairing> verify(std::string_view assertion,
                                                std::string_view route_id,
                                                std::string_view owner_subject,
                                                const vok_os::sync::CancelToken& cancel) = 0;
};

// The key id to its 65-byte uncompressed P-256 point.
using KeyMap = std::map<std::string, std::string>;
// A key-set body read as the rules say; `Keys` when it is not acceptable.
PairingResult<KeyMap> parse_keys(std::string_view body);
// An address the verifier accepts: https, or http on a loopback host; a host; no credentials,
// query or fragment.
PairingResult<vok_net::Url> checked_url(std::string_view text);

// The clocks a verification reads; a test moves them.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Seconds since the Unix epoch; none before 1970.
  std::function<std::optional<std::uint64_t>()> wall = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count()));
  };
};

class RuntimePairingVerifier final : public PairingAssertionVerifier {
 public:
  static PairingResult<std::shared_ptr<RuntimePairingVerifier>> make(std::string issuer,
                                                                     std::string_view jwks_url,
                                                                     Clocks clocks = {});

  PairingResult<VerifiedPairing> verify(std::string_view assertion, std::string_view route_id,
                                        std::string_view owner_subject,
                                        const vok_os::sync::CancelToken& cancel) override;

  const std::string& issuer() const { return issuer_; }

  struct KeyCache {
    KeyMap keys;
    std::optional<std::chrono::steady_clock::time_point> fetched_at;
    std::optional<std::chrono::steady_clock::time_point> attempted_at;
    std::optional<std::chrono::steady_clock::time_point> unknown_kid_at;
  };

  RuntimePairingVerifier(std::string issuer, vok_net::Url jwks_url, Clocks clocks);

 private:
  PairingResult<std::string> key_for(const std::string& kid,
                                     const vok_os::sync::CancelToken& cancel);
  PairingResult<KeyMap> fetch(const vok_os::sync::CancelToken& cancel);

  const std::string issuer_;
  const vok_net::Url jwks_url_;
  const Clocks clocks_;
  const vok_net::http::Client client_;
  vok_os::sync::Mutex<KeyCache> key_cache_;
  vok_os::sync::Mutex<std::map<std::string, std::uint64_t>> used_;
};

}  // namespace vok_account::pairing
