// A paired phone signs the computer's claude program in from afar: the client server's
// sign-in routes over the model layer's tracker, with the stand-in claude program.
#include <gtest/gtest.h>

#include <fstream>

#include "serve_process.hpp"
#include "vok_core/json/value.hpp"
#include "vok_desktop/ui/sign_in.hpp"
#include "vok_model/authorization/tracker.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"
#include "vok_server/sign_in.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

#ifdef VOK_MODEL_FAKE_CLI_BUILT
namespace {

namespace fs = std::filesystem;
using Json = vok_core::json::Value;
using vok_desktop_e2e::request;

// A host that serves nothing but the server's own routes: its methods and feed, no other port.
class NoHost : public vok_server::HostMethods, public vok_server::HostFeed {
 public:
  vok_core::Expected<Json, vok_server::HostError> call(const vok_server::HostCaller&,
                                                       std::string_view, Json,
                                                       const vok_os::sync::CancelToken&) override {
    // A host method that the server forwards fails with this error, so the answers the test
    // expects come from the server's own routes.
    return std::unexpected(vok_server::HostError("no methods here"));
  }
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override { return nullptr; }
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t) override {
    return std::nullopt;
  }
  Json manifest(std::string_view) override { return Json::object(); }
  bool has_orchestration() const override { return false; }
  std::shared_ptr<const void> open_stream(std::string_view) override { return nullptr; }
};

TEST(SignIn, APhoneSignsClaudeInWithAPastedCode) {
  vok_test::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "tmp");
  // The test is compiled just when the fake program is declared built, so a missing one is a
  // failure here, not a skip.
  const auto fake = vok_test::find_upwards("libs/vok-model/vok_model_fake_cli");
  ASSERT_TRUE(fake) << "vok_model_fake_cli is not in the build above the test program";
  for (const char* name : {"claude", "codex"}) fs::create_symlink(*fake, dir.path() / "bin" / name);
  std::ofstream(dir.path() / "bin" / "fake.mode") << "signed_out\n";
  // Declared before the server, the guard is destroyed after it, and the variables are set before
  // the sign-in port is made: the server lives entirely under these settings.
  vok_test::EnvGuard env{"VOK_CLAUDE_BIN", "VOK_CODEX_BIN", "FAKE_CLI_LOG", "FAKE_CLI_MODE",
                         "TMPDIR"};
  env.set("VOK_CLAUDE_BIN", (dir.path() / "bin/claude").string())
      .set("VOK_CODEX_BIN", (dir.path() / "bin/codex").string())
      .set("FAKE_CLI_LOG", (dir.path() / "fake.log").string())
      .set("FAKE_CLI_MODE", "signed_out")
      .set("TMPDIR", (dir.path() / "tmp").string());

  const auto tokens = vok_server::access::Tokens::in_store(dir.path());
  ASSERT_TRUE(tokens.create("Desk"));
  // The pair code is made for "Desk" and redeemed under the name "Phone"; the token that comes out
  // of the exchange is the one the requests below carry.
  auto code = tokens.external_client_pair_code("Desk", std::chrono::minutes(10),
                                               std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code) << code.error().message();
  auto phone =
      tokens.redeem_as_scope(*code, "Phone", vok_server::access::CredentialScope::external_client);
  // Two layers are checked before the token is read: the redeem may fail, or succeed without
  // giving a credential.
  ASSERT_TRUE(phone && *phone);
  const std::string bearer = "Authorization: Bearer " + (*phone)->token;

  // Port 0 lets the system pick a free port, which is read back from the server once it runs.
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, true);
  ASSERT_TRUE(listener);
  vok_server::serve::ServeOptions options;
  const auto host = std::make_shared<NoHost>();
  // One object serves as both methods and feed, the two interfaces `NoHost` implements; the other
  // ports stay null.
  options.host = vok_server::ServedHost{
      .methods = host, .feed = host, .webhooks = nullptr, .terminals = nullptr, .client = nullptr};
  options.check = tokens;
  options.route_id = "route-1";
  options.sign_in =
      vok_desktop::ui::sign_in_port(vok_model::authorization::ClaudeAuthorization::make());
  auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // Asks the server anew on each call, so it shows the state at that moment. Index 0 is claude's
  // connection: it goes from "needs_authorization" through "authorizing" to "ready" as the sign-in
  // proceeds.
  auto state_of = [&](std::size_t i) {
    return Json::parse(
        request("GET", base + "/client/v1/connections", {bearer}).body)["connections"][i]["state"];
  };

  EXPECT_EQ(state_of(0), "needs_authorization");
  // This opens an attempt whose `id` addresses it from here on, first to hand in the code and then
  // to watch the outcome.
  const auto begun = request("POST", base + "/client/v1/connections/claude/authorizations",
                             {bearer}, R"({"routeId":"route-1","requestId":"r1"})");
  ASSERT_EQ(begun.status, 200) << begun.body;
  const Json attempt = Json::parse(begun.body);
  EXPECT_EQ(attempt["state"], "waiting_for_code");
  EXPECT_TRUE(attempt["authorizationUrl"].get<std::string>().starts_with(
      "https://claude.com/cai/oauth/authorize?"));
  EXPECT_EQ(state_of(0), "authorizing");
  // Another program's sign-in waits for this one.
  EXPECT_EQ(request("POST", base + "/client/v1/connections/codex/authorizations", {bearer},
                    R"({"routeId":"route-1","requestId":"r2"})")
                .status,
            409);

  const std::string at = base + "/client/v1/authorizations/" + attempt["id"].get<std::string>();
  // The reply comes before the code's check has settled: "verifying" is an interim state, so the
  // outcome has to be polled for.
  const auto checking = request("POST", at + "/code", {bearer}, R"({"code":"good-code"})");
  ASSERT_EQ(checking.status, 200) << checking.body;
  EXPECT_EQ(Json::parse(checking.body)["state"], "verifying");
  // Each look is a round trip of its own; the attempt settles within its program's run.
  Json now;
  // The loop stops at the first other state, good or bad. After 100,000 looks without one, `now`
  // still holds "verifying" and the check below fails with the attempt printed.
  for (int i = 0; i < 100'000; ++i) {
    now = Json::parse(request("GET", at, {bearer}).body);
    if (now["state"] != "verifying") break;
  }
  EXPECT_EQ(now["state"], "ready") << now.dump();
  EXPECT_EQ(state_of(0), "ready");

  // Deleting the connection signs claude out: the reply carries the state the test began with.
  const auto out = request("DELETE", base + "/client/v1/connections/claude", {bearer});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(Json::parse(out.body)["state"], "needs_authorization") << out.body;
}

}  // namespace
#endif
