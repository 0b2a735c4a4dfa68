// Pairing from end to end with the curl program, over the server's Unix socket: the owner
// makes a code, a new device redeems it, says hello, follows its event stream and signs out.
#include <gtest/gtest.h>

#include <regex>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::testing {
namespace {

namespace json = vok_core::json;

TEST(CurlPairing, CodeCredentialHelloStreamAndSignOut) {
  vok_test::TempDir dir;
  const auto tokens = access::Tokens::in_store(dir / "store");
  const std::string socket = (dir / "run" / "vok.sock").string();
  auto listener = serve::Listener::bind("unix:" + socket, true, false);
  ASSERT_TRUE(listener) << listener.error().message();
  auto host = std::make_shared<FakeHost>();
  serve::ServeOptions options;
  options.host = host->served();
  options.check = tokens;
  auto server = serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "unix:" + socket);

  const std::string owner = *tokens.create("Desk");
  const auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--unix-socket", socket});
    return run_curl(args);
  };

  const std::string made = curl({"-X", "POST", "-H", "x-vok-token: " + owner, "-d",
                                 R"({"scope":"external_client"})", "http://localhost/pair"});
  const auto code = json::parse(made);
  ASSERT_TRUE(code && code->contains("code")) << made;

  const std::string paired = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                   R"({"code":")" + (*code)["code"].get<std::string>() +
                                       R"(","deviceName":"Phone","installationNonce":"n-1"})",
                                   "http://localhost/client/v1/pair"});
  const auto answer = json::parse(paired);
  ASSERT_TRUE(answer && answer->contains("credential")) << paired;
  const std::string credential = (*answer)["credential"];
  EXPECT_EQ((*answer)["deviceId"], serve::client_device_id(credential));
  const std::string auth = "Authorization: Bearer " + credential;

  const auto hello = json::parse(curl({"-H", auth, "http://localhost/client/v1/hello"}));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["nextMutationCounter"], "1");
  EXPECT_EQ((*hello)["mutationEpoch"], (*answer)["mutationEpoch"]);

  // The stream, read by curl -N until its time runs out: the event kept before it opened is
  // replayed after the ready comment.
  host->emit({{"kind", "sessions"}, {"session", "s1"}});
  const std::string stream =
      curl({"-N", "--max-time", "1", "-H", auth, "http://localhost/client/v1/events?after=0"});
  EXPECT_TRUE(stream.starts_with(": ready\n\nid: event-1\ndata: {\"id\":\"event-1\",")) << stream;

  const std::string out = curl(
      {"-X", "DELETE", "-H", auth, "-w", "%{http_code}", "http://localhost/client/v1/session"});
  EXPECT_EQ(out, "204");
  EXPECT_NE(curl({"-H", auth, "http://localhost/client/v1/hello"}).find("\"signed_out\""),
            std::string::npos);
}

}  // namespace
}  // namespace vok_server::testing
