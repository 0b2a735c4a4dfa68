// The host served by the client server: "/rpc" reaches Host::call and answers its result or
// its error text, and a feature handler's event comes back from the feed's replay.
#include <gtest/gtest.h>

#include "client.hpp"
#include "host_fixture.hpp"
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
  options.host = f.host;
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
  auto kept = f.host->replay_after(0);
  ASSERT_TRUE(kept && !kept->empty());
  EXPECT_EQ((*kept->back())["payload"], (Json{{"a", 1}}));
}

}  // namespace
}  // namespace vok_host::testing
