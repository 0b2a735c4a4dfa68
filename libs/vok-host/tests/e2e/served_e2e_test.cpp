// The host served by the client server: "/rpc" reaches Host::call and answers its result or
// its error text, and a feature handler's event comes back from the feed's replay; the owner
// lists the devices signed in with a code and signs one out.
#include <gtest/gtest.h>

#include "client.hpp"
#include "host_fixture.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_host::testing {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(HostServed, TheClientServerCallsTheHost) {
  HostSetup setup;
  setup.handlers["reduzuv.echo"] =
      WindowHandler([](const WindowHandlerCtx& ctx, Json params,
                       const vok_os::sync::CancelToken&) -> Result<Json> {
        ctx.feed.emit("reduzuv:echo", params);
        return Json{{"echoed", params}};
      });
  HostFixture f({}, std::move(setup));
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
  ASSERT_TRUE(listener);
  vok_server::serve::ServeOptions options;
  options.host = f.served;
  options.check = vok_server::serve::FixedToken{std::string(kToken)};
  auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/rpc";
  auto rpc = [&](const std::string& body) {
    return vok_server::testing::curl_request(
               {"POST", url, {"x-vok-token: " + std::string(kToken)}, body, {}})
        .body;
  };

  EXPECT_EQ(rpc(R"({"method":"ext","params":{"name":"reduzuv.echo","params":{"a":1},"_by":"x"}})"),
            R"({"ok":true,"result":{"echoed":{"a":1}}})");
  EXPECT_EQ(rpc(R"({"method":"Send","params":{}})"),
            R"({"ok":false,"error":"unknown method `Send`"})");
  EXPECT_EQ(rpc(R"({"method":"ext","params":{"name":"nope"}})"),
            R"({"ok":false,"error":"no handler named `nope`"})");
  // The host, not the route, decides what a caller of the server may do: a message without
  // the approval gate's questions is the window's alone, whatever mark the caller sent, and
  // only the window opens another runtime's page.
  EXPECT_EQ(rpc(R"({"method":"send","params":{"text":"hi","ask":false,"_own_page":true}})"),
            R"({"ok":false,"error":"asking can be switched off only in this computer's window"})");
  EXPECT_EQ(rpc(R"({"method":"attention_go","params":{}})"),
            R"({"ok":false,"error":"only this computer's window opens another runtime's page"})");
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json::object(), kWindow), " is not linked here");
  auto kept = f.host->replay_after(0);
  ASSERT_TRUE(kept && !kept->empty());
  EXPECT_EQ((*kept->back())["payload"], (Json{{"a", 1}}));
}

TEST(HostServed, DevicesSignedInWithACodeAreListedAndSignedOut) {
  // Without a token file: nothing is signed in, and nothing can be signed out.
  HostFixture without({});
  EXPECT_EQ(*without.host->call(kOwner, "devices_signed_in", Json::object(),
                                vok_os::sync::CancelToken::never()),
            Json::array());
  EXPECT_EQ(without.host
                ->call(kOwner, "device_sign_out", Json{{"name", "Desk › Phone"}},
                       vok_os::sync::CancelToken::never())
                .error()
                .message(),
            "devices sign in only where the runtime keeps tokens");

  vok_test::TempDir dir;
  const auto tokens = vok_server::access::Tokens::in_store(dir.path());
  ASSERT_TRUE(tokens.create("Desk"));
  const auto code =
      tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
  ASSERT_TRUE(code);
  const auto phone = tokens.redeem_as(*code, "Phone");
  ASSERT_TRUE(phone && *phone);
  HostSetup setup;
  setup.token_file = tokens.path();
  HostFixture f({}, std::move(setup));
  const auto listed =
      f.host->call(kOwner, "devices_signed_in", Json::object(), vok_os::sync::CancelToken::never());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1U) << listed->dump();
  EXPECT_EQ((*listed)[0]["name"], "Desk › Phone");
  EXPECT_EQ((*listed)[0]["device"], "Phone");
  EXPECT_EQ((*listed)[0]["expires_ms"], (*phone)->expires_ms);
  EXPECT_EQ((*listed)[0]["notified"], false);
  EXPECT_TRUE((*listed)[0]["created_ms"].is_number_unsigned());

  // A saved token is not a device of this list and is not signed out here.
  EXPECT_EQ(f.host
                ->call(kOwner, "device_sign_out", Json{{"name", "Desk"}},
                       vok_os::sync::CancelToken::never())
                .error()
                .message(),
            "only a device signed in with a code is signed out here");
  EXPECT_EQ(*f.host->call(kOwner, "device_sign_out", Json{{"name", "Desk › Phone"}},
                          vok_os::sync::CancelToken::never()),
            Json(true));
  EXPECT_FALSE(tokens.check((*phone)->token));
  ASSERT_EQ(tokens.list()->size(), 1U);  // the saved token stays
  EXPECT_EQ(*f.host->call(kOwner, "devices_signed_in", Json::object(),
                          vok_os::sync::CancelToken::never()),
            Json::array());
  EXPECT_EQ(*f.host->call(kOwner, "device_sign_out", Json{{"name", "Desk › Phone"}},
                          vok_os::sync::CancelToken::never()),
            Json(false));
  // Owners only: a paired device may neither list devices nor sign one out.
  const vok_server::HostCaller device{.via = vok_server::HostCaller::Via::server,
                                      .scope = vok_server::CallerScope::device,
                                      .owner = "web:x",
                                      .device = "Desk › Phone",
                                      .origin = {}};
  for (const char* method : {"devices_signed_in", "device_sign_out"})
    EXPECT_EQ(answer_of(*f.host, method, Json{{"name", "Desk › Phone"}}, device),
              "a paired device may not call this method")
        << method;
  ASSERT_EQ(tokens.list()->size(), 1U);
}

}  // namespace
}  // namespace vok_host::testing
