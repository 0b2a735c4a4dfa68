// Who may call the agent and attention methods, through the client server with real
// credentials: a device paired with a code (as a phone, a browser or another runtime pairs)
// reads and drives agents and the waiting list but gets neither a path of this computer
// ("agent_folder") nor an answer given as this runtime ("attention_answer"); the owner's saved
// token and the window's own page get both.
#include <gtest/gtest.h>

#include "client.hpp"
#include "host_fixture.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_host::testing {
namespace {

TEST(HostTeamScope, APairedDeviceDrivesTheTeamButGetsNoPathAndGivesNoAnswer) {
  HostFixture f({});
  vok_test::TempDir dir;
  const auto tokens = vok_server::access::Tokens::in_store(dir.path());
  const auto owner = tokens.create("Desk");
  ASSERT_TRUE(owner) << owner.error().message();
  const auto code =
      tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
  ASSERT_TRUE(code);
  const auto paired = tokens.redeem_as(*code, "Laptop runtime");
  ASSERT_TRUE(paired && *paired);

  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
  ASSERT_TRUE(listener);
  vok_server::serve::ServeOptions options;
  options.host = f.served;
  options.check = tokens;
  auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/rpc";
  const auto rpc = [&](const std::string& token, const Json& call) {
    return vok_server::testing::curl_request(
               {"POST", url, {"x-vok-token: " + token}, call.dump(), {}})
        .body;
  };
  const auto result_of = [](const std::string& body) { return Json::parse(body); };
  const std::string project = f.x().picture().project()->id.str();
  const std::string refused = R"({"ok":false,"error":"a paired device may not call this method"})";

  const std::string device = (*paired)->token;
  struct Allowed {
    std::string method;
    Json params;
  } allowed[] = {
      {"agents", Json{{"all", true}}},
      {"agent_contacts", Json{{"project", project}}},
      {"attention", Json::object()},
      {"attention_all", Json::object()},
      {"attention_seen", Json{{"session", "s-1"}}},
      {"exchange_talk", Json{{"project", project}, {"a", "ana"}, {"b", "bo"}}},
      {"agent_end", Json{{"project", project}, {"agent", "ana"}}},
      {"attention_open", Json{{"id", "gone"}}},
  };
  for (const Allowed& a : allowed) {
    const std::string body = rpc(device, Json{{"method", a.method}, {"params", a.params}});
    EXPECT_NE(body, refused) << a.method;
    EXPECT_TRUE(result_of(body).contains("ok")) << a.method << body;
  }

  const Json folder{{"method", "agent_folder"},
                    {"params", {{"project", project}, {"agent", "ana"}}}};
  const Json answer{{"method", "attention_answer"},
                    {"params", {{"id", "q-1"}, {"runtime", "desk"}, {"decision", "allow_once"}}}};
  EXPECT_EQ(rpc(device, folder), refused);
  EXPECT_EQ(rpc(device, answer), refused);

  // The owner's saved token reaches both methods (which refuse on their own grounds here).
  EXPECT_EQ(result_of(rpc(*owner, answer)),
            (Json{{"ok", false}, {"error", "desk is not linked here"}}));
  EXPECT_NE(rpc(*owner, folder), refused);
  // So does the window's own page.
  EXPECT_EQ(
      answer_of(*f.host, "attention_answer",
                Json{{"id", "q-1"}, {"runtime", "desk"}, {"decision", "allow_once"}}, kWindow),
      "desk is not linked here");
  EXPECT_NE(
      answer_of(*f.host, "agent_folder", Json{{"project", project}, {"agent", "ana"}}, kWindow),
      "a paired device may not call this method");
}

}  // namespace
}  // namespace vok_host::testing
