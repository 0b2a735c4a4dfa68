// The runtime pairing verifier against a loopback key set server of the tests' own (the
// account service's "/v1/runtime-pairing/jwks"), with assertions signed here by OpenSSL: the
// checks in their order, the key set's reading and caching, and replays.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vok_account/pairing.hpp"
#include "vok_account_test/pairing_signer.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/base64.hpp"

namespace {

using namespace vok_account::pairing;
using E = PairingVerificationError;
namespace json = vok_core::json;
using vok_account_test::b64url;
using vok_account_test::KeySet;
using vok_account_test::SigningKey;
using vok_os::sync::CancelToken;

// A fixed second for the wall clock, so that the limits on `iat` and `exp` can be tested to the
// exact second.
constexpr std::uint64_t kNow = 1'900'000'000;
constexpr const char* kRoute = "route-1";
constexpr const char* kOwner = "acct_7f3a";

// Time that moves only when a test moves it. The lambdas of clocks() point into this object, so it
// has to outlive the verifier; Fixture ensures that by declaring `moments` before `verifier`.
struct Moments {
  std::mutex lock;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  std::uint64_t wall = kNow;
  Clocks clocks() {
    return Clocks{.monotonic =
                      [this] {
                        std::lock_guard l(lock);
                        return mono;
                      },
                  .wall =
                      [this] {
                        std::lock_guard l(lock);
                        return std::optional<std::uint64_t>(wall);
                      }};
  }
  // Both clocks move under one lock by the same amount, so an assertion's age and a kept key set's
  // age advance together.
  void pass(std::chrono::seconds s) {
    std::lock_guard l(lock);
    mono += s;
    wall += static_cast<std::uint64_t>(s.count());
  }
};

// Claims that pass every check while the wall clock stands at kNow; a test spoils one at a time.
// An accepted `jti` cannot be used again, so a test that expects several successes must pass a new
// one each time.
json::Value good_claims(const std::string& issuer, std::string jti = "j-1") {
  return json::Value{{"iss", issuer},
                     {"aud", std::string("urn:vok:runtime:") + kRoute},
                     {"sub", kOwner},
                     {"azp", "vok-ios"},
                     {"scope", "runtime.pair"},
                     {"route_id", kRoute},
                     {"jti", jti},
                     {"iat", kNow},
                     {"exp", kNow + 60}};
}

json::Value good_header(const SigningKey& k) {
  return json::Value{{"alg", "ES256"}, {"kid", k.kid}, {"typ", "vok-runtime-pair+jwt"}};
}

// The payload comes already encoded, so a test can sign text that is not base64url or not JSON.
// With `der` the signature is written as DER, a form the verifier refuses.
std::string assertion(const SigningKey& k, const json::Value& header, const std::string& payload,
                      bool der = false) {
  return vok_account_test::signed_jwt(k, header, payload, der);
}

std::string assertion(const SigningKey& k, const json::Value& claims) {
  return assertion(k, good_header(k), b64url(claims.dump()));
}

// A verifier whose key set holds the one key "k1", with kRoute and kOwner as the expected route
// and owner.
struct Fixture {
  KeySet set;
  Moments moments;
  SigningKey key{"k1"};
  std::shared_ptr<RuntimePairingVerifier> verifier;
  Fixture() {
    set.keys({&key});
    // Issuer and key set address share one origin, which make() demands, and plain http passes
    // because the host is loopback.
    verifier = RuntimePairingVerifier::make(set.origin(), set.origin() + "/v1/runtime-pairing/jwks",
                                            moments.clocks())
                   .value();
  }
  PairingResult<VerifiedPairing> check(std::string_view a) {
    return verifier->verify(a, kRoute, kOwner, CancelToken::never());
  }
};

TEST(PairingVerifier, AGenuineAssertionPairsOnceAndAForgedOneNever) {
  Fixture f;
  const std::string good = assertion(f.key, good_claims(f.set.origin()));
  const auto verified = f.check(good);
  ASSERT_TRUE(verified) << debug(verified.error());
  EXPECT_EQ(*verified, (VerifiedPairing{kOwner, "j-1", kNow + 60}));
  // The same text a second time: its `jti` was used up by the success above.
  EXPECT_EQ(f.check(good).error(), E::replay);
  // Signed by a key the set does not hold under that kid.
  SigningKey forger("k1");
  // The forger's key carries the kid "k1" too, so the lookup finds a key and the failure comes
  // from the signature. An unknown kid would give E::key.
  EXPECT_EQ(f.check(assertion(forger, good_claims(f.set.origin(), "j-2"))).error(), E::signature);
  // The right key, DER instead of R‖S.
  EXPECT_EQ(f.check(assertion(f.key, good_header(f.key),
                              b64url(good_claims(f.set.origin(), "j-3").dump()), true))
                .error(),
            E::signature);
  // After its expiry the replay reads as expired.
  f.moments.pass(std::chrono::seconds(61));
  // 61 seconds on, the clock stands at kNow + 61 and `exp` at kNow + 60. The times are checked
  // before the replay, so the error is E::claims.
  EXPECT_EQ(f.check(good).error(), E::claims);
  EXPECT_EQ(message(E::replay), "the runtime pairing assertion was already used");
}

TEST(PairingVerifier, ShapeHeaderAndPayloadInTheirOrder) {
  Fixture f;
  const std::string issuer = f.set.origin();
  // Signs the changed header with the right key over good claims, so the header alone can be the
  // cause of a failure.
  auto header_with = [&](json::Value h) {
    return assertion(f.key, h, b64url(good_claims(issuer).dump()));
  };
  // An additional header member makes the assertion malformed (E::assertion), while a wrong `alg`
  // or a missing `typ` is a readable header with unfit values (E::claims).
  json::Value extra = good_header(f.key);
  extra["cty"] = "x";
  json::Value rs256 = good_header(f.key);
  rs256["alg"] = "RS256";
  json::Value untyped = good_header(f.key);
  untyped.erase("typ");
  const std::string sound = assertion(f.key, good_claims(issuer, "j-9"));
  // The last row keeps the sound header and payload and replaces the signature with 64 bytes, the
  // right length for ES256. It therefore gets as far as the signature check and fails there.
  const struct {
    std::string text;
    E error;
  } cases[] = {
      {"", E::assertion},
      {std::string(8193, 'a'), E::assertion},
      {"a.b", E::assertion},
      {"a.b.c.d", E::assertion},
      {b64url(good_header(f.key).dump()) + "=.e30.AA", E::assertion},
      {header_with(extra), E::assertion},
      {header_with(rs256), E::claims},
      {header_with(untyped), E::claims},
      {assertion(f.key, good_header(f.key), "!!"), E::assertion},
      {assertion(f.key, good_header(f.key), b64url("not json")), E::assertion},
      {sound.substr(0, sound.rfind('.')) + "." + b64url(std::string(64, '\x01')), E::signature},
  };
  for (const auto& c : cases) EXPECT_EQ(f.check(c.text).error(), c.error) << c.text.substr(0, 60);
  // A wrongly signed assertion with a broken payload is a signature failure: the payload is
  // not read before the signature holds.
  SigningKey other("k1");
  EXPECT_EQ(f.check(assertion(other, good_header(other), "!!")).error(), E::signature);
  // The last row of the table carried this same `jti` under a bad signature. That it still pairs
  // shows that a failed attempt does not use the `jti` up.
  EXPECT_TRUE(f.check(sound));
}

TEST(PairingVerifier, ClaimsAndTheirTimes) {
  Fixture f;
  const std::string issuer = f.set.origin();
  int n = 0;
  // Replaces one claim and signs again with a new `jti`, so neither the signature nor a replay can
  // be the cause.
  auto with = [&](const char* key, json::Value v) {
    json::Value c = good_claims(issuer, "j" + std::to_string(++n));
    c[key] = std::move(v);
    return f.check(assertion(f.key, c));
  };
  // The issuer has to match exactly: here one trailing slash is enough to refuse it.
  EXPECT_EQ(with("iss", issuer + "/").error(), E::claims);
  EXPECT_EQ(with("aud", "urn:vok:runtime:route-2").error(), E::claims);
  // The right audience, but in an array. A claim of the wrong type cannot be read and gives
  // E::assertion, where a wrong value gives E::claims.
  EXPECT_EQ(with("aud", json::Value::array({std::string("urn:vok:runtime:") + kRoute})).error(),
            E::assertion);
  EXPECT_EQ(with("sub", "someone").error(), E::claims);
  EXPECT_EQ(with("azp", "vok-android").error(), E::claims);
  EXPECT_EQ(with("scope", "runtime.pair extra").error(), E::claims);
  EXPECT_EQ(with("route_id", "ROUTE-1").error(), E::claims);
  EXPECT_EQ(with("jti", "").error(), E::claims);
  // The times must be whole numbers from zero up, so -1 and 1.5 fail in the reading, before any
  // comparison with the clock.
  EXPECT_EQ(with("exp", -1).error(), E::assertion);
  EXPECT_EQ(with("iat", 1.5).error(), E::assertion);
  auto times = [&](std::uint64_t iat, std::uint64_t exp) {
    json::Value c = good_claims(issuer, "t" + std::to_string(++n));
    c["iat"] = iat;
    c["exp"] = exp;
    return f.check(assertion(f.key, c));
  };
  EXPECT_EQ(times(kNow - 10, kNow).error(), E::claims);  // expired at this second
  // 65 seconds from `iat` to `exp` is the longest life accepted; the next line starts one second
  // earlier and fails.
  EXPECT_TRUE(times(kNow, kNow + 65));
  EXPECT_EQ(times(kNow - 1, kNow + 65).error(), E::claims);  // 66 seconds of life
  // An `iat` up to 5 seconds ahead is let through, for a signer whose clock runs a little fast; 6
  // seconds ahead is refused.
  EXPECT_TRUE(times(kNow + 5, kNow + 60));
  EXPECT_EQ(times(kNow + 6, kNow + 60).error(), E::claims);
  EXPECT_EQ(times(kNow + 10, kNow + 66).error(), E::claims);  // beyond now + 65
}

TEST(PairingVerifier, KeySetsReadStrictly) {
  SigningKey k("k1");
  const json::Value good = k.jwk();
  auto set_of = [](json::Value keys) { return json::Value{{"keys", std::move(keys)}}.dump(); };
  json::Value rsa{{"kty", "RSA"}, {"kid", "r"}, {"n", "AQAB"}, {"e", "AQAB"}};
  // Some keys are passed over and others spoil the whole set. This one, meant for encryption, is
  // passed over and leaves an empty but valid set, while the RSA key, the short coordinate and the
  // repeated kid each give E::keys.
  json::Value enc = good;
  enc["use"] = "enc";
  // A P-256 coordinate is 32 bytes, so 31 is a broken key and not one of another kind.
  json::Value short_x = good;
  short_x["x"] = b64url(std::string(31, 'x'));
  // It has the same kid as the good key but another curve. It is passed over before kids are
  // compared, so the pair is no duplicate and one key remains.
  json::Value skipped_twin = good;
  skipped_twin["crv"] = "P-384";
  EXPECT_EQ(parse_keys(set_of(json::Value::array({rsa}))).error(), E::keys);
  EXPECT_TRUE(parse_keys(set_of(json::Value::array({enc})))->empty());
  EXPECT_EQ(parse_keys(set_of(json::Value::array({good, good}))).error(), E::keys);
  EXPECT_EQ(parse_keys(set_of(json::Value::array({short_x}))).error(), E::keys);
  EXPECT_EQ(parse_keys(set_of(json::Value::array({skipped_twin, good})))->size(), 1U);
  // One such key alone is accepted above, so the number must be the cause: keys that would be
  // passed over count towards the limit too.
  json::Value many = json::Value::array();
  for (int i = 0; i < 65; ++i) many.push_back(enc);
  EXPECT_EQ(parse_keys(set_of(many)).error(), E::keys);
  EXPECT_EQ(parse_keys(R"({"keys":[]} x)").error(), E::keys);
  EXPECT_EQ(parse_keys("{}").error(), E::keys);
  const auto one = parse_keys(set_of(json::Value::array({good})));
  ASSERT_TRUE(one);
  // An uncompressed P-256 point: one lead byte and two coordinates of 32 bytes, 1 + 32 + 32 = 65.
  EXPECT_EQ(one->at("k1").size(), 65U);
}

TEST(PairingVerifier, TheKeySetIsKeptAMinuteAndNotAskedTooOften) {
  Fixture f;
  const std::string issuer = f.set.origin();
  int n = 0;
  // Made at the moment of the check, as the phone app gets them.
  auto signed_by = [&](const SigningKey& k) {
    json::Value c = good_claims(issuer, "c" + std::to_string(++n));
    const std::uint64_t now = f.moments.clocks().wall().value();
    c["iat"] = now;
    c["exp"] = now + 60;
    return f.check(assertion(k, c));
  };
  ASSERT_TRUE(signed_by(f.key));
  ASSERT_TRUE(signed_by(f.key));
  EXPECT_EQ(f.set.fetches, 1);
  // The first fetch found its kid: an unknown kid fetches at once, then waits 5 s.
  SigningKey stranger("k9");
  EXPECT_EQ(signed_by(stranger).error(), E::key);
  EXPECT_EQ(f.set.fetches, 2);
  EXPECT_EQ(signed_by(stranger).error(), E::key);
  EXPECT_EQ(f.set.fetches, 2);
  f.moments.pass(std::chrono::seconds(5));
  // The new set alone changes nothing; the 5 seconds that passed allow the fetch that finds "k9".
  f.set.keys({&f.key, &stranger});
  EXPECT_TRUE(signed_by(stranger));
  EXPECT_EQ(f.set.fetches, 3);
  // Stale keys and a server that is down: one try, then 5 s without asking.
  f.moments.pass(std::chrono::seconds(60));
  f.set.answer(503, "");
  EXPECT_EQ(signed_by(f.key).error(), E::keys);
  EXPECT_EQ(f.set.fetches, 4);
  EXPECT_EQ(signed_by(f.key).error(), E::keys);
  // The two failures differ while no request is allowed: the known kid with stale keys gives
  // E::keys, the unknown kid gives E::key. Neither adds a fetch.
  EXPECT_EQ(signed_by(SigningKey("k5")).error(), E::key);
  EXPECT_EQ(f.set.fetches, 4);
  // A redirect is not followed, and its page is no key set.
  f.moments.pass(std::chrono::seconds(5));
  f.set.answer(301, "<html>moved</html>");
  EXPECT_EQ(signed_by(f.key).error(), E::keys);
  EXPECT_EQ(f.set.fetches, 5);
  f.moments.pass(std::chrono::seconds(5));
  f.set.keys({&f.key});
  // One good answer after the pause is enough to verify again; earlier failures leave nothing
  // behind.
  EXPECT_TRUE(signed_by(f.key));
}

TEST(PairingVerifier, AddressesAndOrigins) {
  // Plain http is accepted for loopback only, and the keys must come from the issuer's origin.
  // Port 443 equals the https default, while 8080 and 8081 differ. A trailing space, a query or a
  // user name in an address is refused.
  const struct {
    std::string issuer;
    std::string keys;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/runtime-pairing/jwks", true},
      {"https://api.vok.test", "https://api.vok.test:443/v1/runtime-pairing/jwks", true},
      {"http://api.vok.test", "http://api.vok.test/v1/runtime-pairing/jwks", false},
      {"https://api.vok.test", "https://keys.vok.test/v1/runtime-pairing/jwks", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/jwks", false},
      {"https://api.vok.test ", "https://api.vok.test/jwks", false},
      {"https://api.vok.test", "https://api.vok.test/jwks?x=1", false},
      {"https://u:p@api.vok.test", "https://api.vok.test/jwks", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RuntimePairingVerifier::make(c.issuer, c.keys).has_value(), c.ok)
        << c.issuer << " " << c.keys;
}

}  // namespace
