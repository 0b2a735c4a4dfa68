// Calls to another runtime with their bounded retry, and the page address rules: which
// failures are tried again and after which pauses, which plain-http addresses are refused, and
// how a value is encoded into a page address.
#include "vok_desktop/remote/call.hpp"

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_desktop::remote {
namespace {

namespace fake = vok_test::fake;
using namespace std::chrono_literals;

const CallTimingForTesting kQuick{.attempt = 2000ms, .first_pause = 10ms};

std::string ok_reply() {
  return fake::whole(200, "application/json", R"({"ok":true,"result":7})");
}

TEST(RemoteCall, RetriesWhatAnotherAttemptCanCureAndNothingElse) {
  {  // 503 twice, then the value: the caller sees the value.
    fake::Server server;
    server.reply(fake::whole(503, "text/plain", "x"));
    server.reply(fake::whole(503, "text/plain", "x"));
    server.reply(ok_reply());
    auto got = call(vok_client::Client(server.base(), "t"), "m", vok_client::Value::object(),
                    vok_client::CancelToken::never(), kQuick);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 7);
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {  // 503 three times: the third failure.
    fake::Server server;
    for (int i = 0; i < 3; ++i) server.reply(fake::whole(503, "text/plain", "x"));
    auto got = call(vok_client::Client(server.base(), "t"), "m", vok_client::Value::object(),
                    vok_client::CancelToken::never(), kQuick);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the VOK runtime at " + server.base() + " answered HTTP 503");
    EXPECT_EQ(server.requests().size(), 3u);
  }
  for (const std::string& final : std::vector<std::string>{
           fake::whole(401, "text/plain", "x"), fake::whole(404, "text/plain", "x"),
           fake::whole(200, "application/json", R"({"ok":false,"error":"no"})")}) {
    fake::Server server;
    server.reply(final);
    server.reply(ok_reply());
    auto got = call(vok_client::Client(server.base(), "t"), "m", vok_client::Value::object(),
                    vok_client::CancelToken::never(), kQuick);
    EXPECT_FALSE(got) << final;
    EXPECT_EQ(server.requests().size(), 1u) << final;
  }
  {  // An attempt past its limit: "the runtime did not answer in time" after three.
    fake::Server server;
    auto gate = server.gate();
    for (int i = 0; i < 3; ++i) server.reply(fake::Script{fake::Wait{gate}});
    auto got = call(vok_client::Client(server.base(), "t"), "m", vok_client::Value::object(),
                    vok_client::CancelToken::never(),
                    CallTimingForTesting{.attempt = 100ms, .first_pause = 10ms});
    gate->open();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the runtime did not answer in time");
  }
  EXPECT_TRUE(retryable("cannot reach the VOK runtime at x: refused"));
  EXPECT_TRUE(retryable("the VOK runtime at x answered HTTP 502"));
  EXPECT_FALSE(retryable("the VOK runtime at x answered HTTP 404"));
}

TEST(RemoteCall, PlainHttpIsRefusedForDottedNamesOnly) {
  for (const std::string& ok : std::vector<std::string>{
           "http://192.168.1.4:8420", "http://[::1]:8420", "http://localhost:1", "http://studio",
           "http://studio.local", "http://a.localhost", "https://vok.example", "not an address"})
    EXPECT_FALSE(plain_http_refused(ok)) << ok;
  EXPECT_EQ(plain_http_refused("http://Vok.Example.com/x"),
            "http://Vok.Example.com/x is plain http: open VOK there over https");
}

TEST(RemoteCall, UrlencodeKeepsOnlyTheUnreserved) {
  EXPECT_EQ(urlencode(""), "");
  EXPECT_EQ(urlencode("-._~"), "-._~");
  EXPECT_EQ(urlencode("a b/+#\xc3\xa9"), "a%20b%2F%2B%23%C3%A9");
}

}  // namespace
}  // namespace vok_desktop::remote
