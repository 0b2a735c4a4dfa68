// The hosted account pairing settings of a headless server, from a table of environments.
#include "vok_desktop/hosted/pairing.hpp"

#include <map>

#include <gtest/gtest.h>

namespace {

using vok_desktop::hosted::Pairing;

// The refused route cases are this one value respelled: in capitals, in braces and without its
// hyphens.
const std::string kRoute = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kIssuer = "https://account.vok.test";
const std::string kKeys = kIssuer + "/v1/runtime-pairing/jwks";

// The map is moved into the returned reader, which therefore does not depend on the caller's
// argument. A name not in the map gives nullopt, which is different from a name set to "": the
// first is reported as missing, the second reaches the check of its own value.
Pairing::Raw env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Without arguments this is a set that is accepted. The default `keys` is built from kIssuer, not
// from the `issuer` passed in, so a case that changes the issuer passes the matching keys address
// too; otherwise two settings would differ at once.
std::map<std::string, std::string> all(std::string subject = "acct_7f3a",
                                       std::string route = kRoute, std::string issuer = kIssuer,
                                       std::string keys = kKeys) {
  return {{"VOK_ACCOUNT_OWNER_SUBJECT", subject},
          {"VOK_ACCOUNT_ROUTE_ID", route},
          {"VOK_ACCOUNT_PAIRING_ISSUER", issuer},
          {"VOK_ACCOUNT_PAIRING_JWKS_URL", keys}};
}

TEST(HostedPairing, AllOrNothingAndEachValueChecked) {
  constexpr const char* kSubject =
      "VOK_ACCOUNT_OWNER_SUBJECT must be a non-empty exact value of at most 500 bytes";
  constexpr const char* kUuid = "VOK_ACCOUNT_ROUTE_ID must be a lowercase UUID";
  constexpr const char* kOrigin = "VOK_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin";
  constexpr const char* kJwks =
      "VOK_ACCOUNT_PAIRING_JWKS_URL must be VOK_ACCOUNT_PAIRING_ISSUER/v1/runtime-pairing/jwks";
  // The subject's bound counts bytes: 500 are accepted, 501 are not. A space inside it is
  // accepted, a trailing one refused, and so is "\xc2\x85", the UTF-8 form of the control
  // character U+0085. The "\xff" case sets a single variable and still expects the Unicode error,
  // so that check comes before the one for missing names. An issuer that spells out port 443, the
  // HTTPS default, is refused, while 8443 is accepted.
  const struct {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
  } cases[] = {
      {all(), ""},
      {{{"VOK_ACCOUNT_ROUTE_ID", kRoute}},
       "hosted account pairing is incomplete; missing VOK_ACCOUNT_OWNER_SUBJECT, "
       "VOK_ACCOUNT_PAIRING_ISSUER, VOK_ACCOUNT_PAIRING_JWKS_URL"},
      {{{"VOK_ACCOUNT_OWNER_SUBJECT", "\xff"}}, "VOK_ACCOUNT_OWNER_SUBJECT is not valid Unicode"},
      {all(""), kSubject},
      {all(std::string(500, 's')), ""},
      {all(std::string(501, 's')), kSubject},
      {all("acct\t1"), kSubject},
      {all("acct "), kSubject},
      {all("acct\xc2\x85"), kSubject},
      {all("an account"), ""},
      {all("acct", "0F8FAD5B-D9CB-469F-A165-70867728950E"), kUuid},
      {all("acct", "{" + kRoute + "}"), kUuid},
      {all("acct", "0f8fad5bd9cb469fa16570867728950e"), kUuid},
      {all("acct", kRoute, kIssuer + "/", kIssuer + "//v1/runtime-pairing/jwks"), kOrigin},
      {all("acct", kRoute, "https://account.vok.test:443",
           "https://account.vok.test:443/v1/runtime-pairing/jwks"),
       kOrigin},
      {all("acct", kRoute, kIssuer + "/path", kIssuer + "/path/v1/runtime-pairing/jwks"), kOrigin},
      {all("acct", kRoute, "http://account.vok.test",
           "http://account.vok.test/v1/runtime-pairing/jwks"),
       kOrigin},
      {all("acct", kRoute, "https://Account.vok.test",
           "https://Account.vok.test/v1/runtime-pairing/jwks"),
       kOrigin},
      {all("acct", kRoute, "https://account.vok.test:8443",
           "https://account.vok.test:8443/v1/runtime-pairing/jwks"),
       ""},
      {all("acct", kRoute, kIssuer, kKeys + "/"), kJwks},
      {all("acct", kRoute, kIssuer, kIssuer + "/v1/Runtime-pairing/jwks"), kJwks},
  };
  for (const auto& c : cases) {
    const auto got = Pairing::from_environment(env_of(c.env));
    // A map is ordered by key, so with all four variables set the first value is the subject; it
    // is cut to 40 bytes because two cases hold 500 or more. The size test keeps at() from
    // throwing in the cases that set one variable only.
    const std::string label = c.env.begin()->second.substr(0, 40) + " " +
                              (c.env.size() > 2 ? c.env.at("VOK_ACCOUNT_PAIRING_ISSUER") : "");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << label << ": " << got.error().chain();
      // The result has two layers: the outer one says the settings were acceptable, the inner one
      // that there is a pairing at all.
      ASSERT_TRUE(*got) << label;
      EXPECT_EQ((*got)->route_id, c.env.at("VOK_ACCOUNT_ROUTE_ID"));
      EXPECT_TRUE((*got)->verifier);
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
      // Values are never named.
      EXPECT_EQ(got.error().chain().find("acct_7f3a"), std::string::npos);
    }
  }
  // An environment with none of the variables is no error: the outer result succeeds and the inner
  // one is empty.
  const auto none = Pairing::from_environment(env_of({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An issuer that cannot be parsed gives the same message as one that is merely not exact, but
  // here a cause must be kept below it.
  const auto unparsable = Pairing::from_environment(
      env_of(all("acct", kRoute, "not a url", "not a url/v1/runtime-pairing/jwks")));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(),
            "VOK_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin");
  EXPECT_FALSE(unparsable.error().causes().empty());
}

TEST(HostedPairing, TheSettingsOwnChecks) {
  EXPECT_EQ(Pairing::make(" ", "acct", nullptr).error().message(),
            "account pairing needs the registered runtime route id");
  EXPECT_EQ(Pairing::make(std::string(201, 'r'), "acct", nullptr).error().message(),
            "account pairing needs the registered runtime route id");
  // A route id of "r" gets as far as the subject's check, so make() itself asks for no UUID; that
  // rule is applied when the environment is read. Its own bounds are 200 bytes for the route and
  // 500 for the subject, and a null verifier is accepted.
  EXPECT_EQ(Pairing::make("r", std::string(501, 's'), nullptr).error().message(),
            "account pairing needs the registered route owner's subject");
  EXPECT_TRUE(Pairing::make(std::string(200, 'r'), std::string(500, 's'), nullptr));
}

}  // namespace
