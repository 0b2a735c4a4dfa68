// The served program with the hosted account pairing of its environment: the owner's phone
// app pairs through "/client/v1/account-pair", an assertion that cannot be verified (here the
// account service's key set is out of reach) is refused, and a phone app paired with the
// server reaches its native notification routes, which the host answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "serve_process.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_desktop_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kHostedRoute = "6f1c2d3e-0000-4000-8000-00000000abcd";

std::vector<std::string> hosted_env() {
  return {"VOK_ACCOUNT_OWNER_SUBJECT=acct_7f3a",
          std::string("VOK_ACCOUNT_ROUTE_ID=") + kHostedRoute,
          "VOK_ACCOUNT_PAIRING_ISSUER=https://account.vok.invalid",
          "VOK_ACCOUNT_PAIRING_JWKS_URL=https://account.vok.invalid/v1/runtime-pairing/jwks"};
}

std::string base_of(Program& program) {
  std::smatch m;
  const std::string line = program.out_line();
  EXPECT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << line;
  return m.empty() ? std::string() : m[0].str();
}

Reply account_pair(const std::string& base, const std::string& assertion,
                   const std::string& route) {
  return request(
      "POST", base + "/client/v1/account-pair",
      {"Content-Type: application/json", "Authorization: Bearer " + assertion},
      json{{"routeId", route}, {"deviceName", "Phone"}, {"installationId", "inst-1"}}.dump());
}

TEST(ServedAccountPairing, UnverifiedAssertionsAreRefusedAndPhoneAppsReachTheirRoutes) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--tokens", "--store", store.string()},
                  hosted_env());
  const std::string base = base_of(program);
  ASSERT_FALSE(base.empty());
  const std::string refused =
      R"({"code":"account_pairing_refused","display":"This account cannot connect to this computer."})";
  const auto forged = account_pair(base, "eyJhbGciOiJFUzI1NiJ9.e30.c2ln", kHostedRoute);
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, refused);
  EXPECT_EQ(account_pair(base, "a.b.c", "another-route").body, refused);
  EXPECT_EQ(account_pair(base, "a.b.c", " ").status, 400);

  // A phone app paired with a code is a phone app here too: the server has account pairing.
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(store);
  const auto code = tokens.external_client_pair_code("QR code", std::chrono::minutes(10),
                                                     std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  const auto session =
      tokens.redeem_as_scope(*code, "Phone", vok_server::access::CredentialScope::external_client);
  ASSERT_TRUE(session && *session);
  const std::string phone = "Authorization: Bearer " + (*session)->token;
  const auto hello = request("GET", base + "/client/v1/hello", {phone});
  ASSERT_EQ(hello.status, 200) << hello.body;
  const auto said = json::parse(hello.body);
  const auto caps = said["capabilities"];
  EXPECT_NE(std::find(caps.begin(), caps.end(), "account.pair"), caps.end());
  // The pairing's route is this runtime's: its model choice and sign-ins are offered.
  EXPECT_EQ(said.value("routeId", ""), kHostedRoute) << hello.body;
  EXPECT_NE(std::find(caps.begin(), caps.end(), "models.select"), caps.end());
  EXPECT_NE(std::find(caps.begin(), caps.end(), "connections.authorize"), caps.end());
  // No relay is configured here: native push is not offered, and nothing resolves.
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "push.native"), caps.end());
  const std::string attention(64, 'a');
  const auto resolved = request("GET", base + "/client/v1/push/resolve/" + attention, {phone});
  EXPECT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body, R"({"attentionId":")" + attention + R"(","state":"resolved"})");
  const auto malformed = request("GET", base + "/client/v1/push/resolve/a.b", {phone});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body,
            R"({"code":"invalid_push","display":"This notification is no longer available."})");
  const auto enable =
      request("PUT", base + "/client/v1/push", {phone, "Content-Type: application/json"},
              R"({"registrationId":"r","runtimeRouteId":"x","expiresAt":"x",)"
              R"("sendCapability":"c"})");
  EXPECT_EQ(enable.status, 400);
  EXPECT_EQ(enable.body, R"({"code":"invalid_push","display":"Could not enable notifications."})");
  // The owner's own token is no phone app.
  const auto made = tokens.create("desk");
  ASSERT_TRUE(made);
  EXPECT_EQ(request("GET", base + "/client/v1/push/resolve/" + attention,
                    {"Authorization: Bearer " + *made})
                .status,
            401);
}

TEST(ServedAccountPairing, WithoutTheSettingsNobodyPairsThroughTheAccount) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  Program program(dir, {"--serve", "127.0.0.1:0", "--tokens", "--store", store.string()});
  const std::string base = base_of(program);
  ASSERT_FALSE(base.empty());
  const auto answer = account_pair(base, "a.b.c", kHostedRoute);
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, R"({"code":"account_pairing_unavailable","display":"This computer is )"
                         R"(not available for account pairing."})");

  // Without a route there is no model choice or sign-in to offer a phone app.
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(store);
  const auto code = tokens.external_client_pair_code("QR code", std::chrono::minutes(10),
                                                     std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  const auto session =
      tokens.redeem_as_scope(*code, "Phone", vok_server::access::CredentialScope::external_client);
  ASSERT_TRUE(session && *session);
  const auto hello =
      request("GET", base + "/client/v1/hello", {"Authorization: Bearer " + (*session)->token});
  ASSERT_EQ(hello.status, 200) << hello.body;
  const auto said = json::parse(hello.body);
  const auto caps = said["capabilities"];
  EXPECT_FALSE(said.contains("routeId")) << hello.body;
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "models.select"), caps.end());
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "connections.authorize"), caps.end());
}

}  // namespace
}  // namespace vok_desktop_e2e
