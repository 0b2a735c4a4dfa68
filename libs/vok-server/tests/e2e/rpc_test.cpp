// POST "/rpc": the host call, who the route says is calling (the host checks the scope and sets
// the private members from it), the scope each credential gets and what an error may show.
#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_server/serve/request_reader.hpp"

namespace vok_server::testing {
namespace {

using access::CredentialScope;
namespace json = vok_core::json;

CurlResponse rpc(const TestServer& t, const std::string& body, std::vector<std::string> headers) {
  return curl_request({"POST", t.url("/rpc"), std::move(headers), body, {}});
}
std::string token_header(std::string_view token) {
  return "x-vok-token: " + std::string(token);
}

TEST(Rpc, CallsTheHostAndAnswersItsResult) {
  auto t = start_server();
  const auto r =
      rpc(*t, R"({"method":"sessions","params":{"all":true}})", {token_header(kFixedToken)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"result":{"method":"sessions","params":{"all":true}}})");
  // No params: an empty object. Params of another type go as they are.
  EXPECT_EQ(rpc(*t, R"({"method":"hello"})", {token_header(kFixedToken)}).body,
            R"({"ok":true,"result":{"method":"hello","params":{}}})");
  EXPECT_EQ(rpc(*t, R"({"method":"push_add","params":[1]})", {token_header(kFixedToken)}).body,
            R"({"ok":true,"result":{"method":"push_add","params":[1]}})");
  EXPECT_EQ(rpc(*t, R"({"method":"x"})", {token_header("wrong")}).status, 401);
}

TEST(Rpc, SaysWhoCallsAndPassesTheParamsAsSent) {
  auto t = start_server();
  const auto pushed =
      *json::parse(rpc(*t, R"({"method":"push_add","params":{"_by":"someone","_x":1,"url":"u"}})",
                       {token_header(kFixedToken), "Origin: http://127.0.0.1"})
                       .body);
  // The params reach the host as the caller sent them: the host, not the route, takes the
  // private members out.
  EXPECT_EQ(json::dump(pushed["result"]["params"]), R"({"_by":"someone","_x":1,"url":"u"})");
  EXPECT_EQ(rpc(*t, R"({"method":"hello"})", {token_header(kFixedToken)}).status, 200);
  const auto callers = t->host->callers();
  ASSERT_EQ(callers.size(), 2U);
  for (const auto& c : callers) {
    EXPECT_EQ(c.via, HostCaller::Via::server);
    EXPECT_EQ(c.scope, CallerScope::owner);
    EXPECT_EQ(c.owner, "web:" + access::hash(kFixedToken));
    // Without a token file the fixed token is the local owner's.
    EXPECT_EQ(c.device, "local");
  }
  EXPECT_EQ(callers[0].origin, "http://127.0.0.1");
  EXPECT_EQ(callers[1].origin, "");
}

TEST(Rpc, ABodyThatIsNotJsonCallsTheHostWithNoMethod) {
  auto t = start_server();
  t->host->answer([](std::string_view method, const json::Value&,
                     const auto&) -> vok_core::Expected<json::Value, HostError> {
    return std::unexpected(HostError("unknown method `" + std::string(method) + "`"));
  });
  // A body that is not one JSON document counts as null, and JSON of another shape has no
  // method either: the host is called with an empty method and empty params, and its error
  // is the answer.
  const std::string bodies[] = {
      "not json",
      "{\"method\":\"sessions\",\"params\":{\"x\":\"\xff\"}}",
      R"({"method":"sessions","params":{"x":"\ud800"}})",
      R"({"method":"sessions","params":{)",
      "",
      "[1]",
  };
  for (const auto& body : bodies)
    EXPECT_EQ(rpc(*t, body, {token_header(kFixedToken)}).body,
              R"({"ok":false,"error":"unknown method ``"})")
        << body;
  const auto calls = t->host->calls();
  ASSERT_EQ(calls.size(), std::size(bodies));
  for (const auto& [method, params] : calls) {
    EXPECT_EQ(method, "");
    EXPECT_EQ(json::dump(params), "{}");
  }
}

TEST(Rpc, ErrorsKeepSecretsAndOtherUsersPathsOut) {
  auto t = start_server();
  const std::string token = "vok_" + std::string(64, 'a');
  t->host->answer([&](std::string_view, const json::Value&,
                      const auto&) -> vok_core::Expected<json::Value, HostError> {
    return std::unexpected(HostError(
        "plugin failed",
        {"reading /home/someone-else/.ssh/id_ed25519: permission denied",
         "token " + token + " refused", "ANTHROPIC_API_KEY=sk-ant-abcdefgh1234", "see /tmp/log"}));
  });
  EXPECT_EQ(rpc(*t, R"({"method":"m"})", {token_header(kFixedToken)}).body,
            R"({"ok":false,"error":"plugin failed: reading [redacted]: permission denied: token )"
            R"([redacted] refused: ANTHROPIC_API_KEY=[redacted] see /tmp/log"})");
}

TEST(Rpc, PairedDevicesCallOnlyTheirMethods) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string saved = t->saved_token("Desk");
  const std::string session = t->session_token(CredentialScope::owner, "Browser");
  const std::string external = t->session_token(CredentialScope::external_client, "Phone");
  const std::string cookie = "Cookie: vok-session-" + std::to_string(t->port()) + "=" + session;
  const std::string same = "Sec-Fetch-Site: same-origin";
  struct Case {
    std::vector<std::string> headers;
    std::string method;
    std::string answer;
  };
  // The push methods are a device's, as in the program's host.
  t->host->device_methods.insert("push_add");
  const std::string refused = R"({"ok":false,"error":"a paired device may not call this method"})";
  const Case cases[] = {
      {{token_header(saved)},
       "plugin_add",
       R"({"ok":true,"result":{"method":"plugin_add","params":{}}})"},
      {{token_header(session)}, "plugin_add", refused},
      {{token_header(session)}, "keys_set", refused},
      {{cookie, same}, "project_folder_set", refused},
      {{token_header(session)},
       "chat_send",
       R"({"ok":true,"result":{"method":"chat_send","params":{}}})"},
      {{cookie, same}, "chat_send", R"({"ok":true,"result":{"method":"chat_send","params":{}}})"},
      {{token_header(external)}, "chat_send", "token"},
      // A paired client page reaches its own notifications, and nothing else, here.
      {{"Authorization: Bearer " + external}, "chat_send", "token"},
      {{"Authorization: Bearer " + external},
       "push_add",
       R"({"ok":true,"result":{"method":"push_add","params":{}}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rpc(*t, R"({"method":")" + c.method + R"("})", c.headers).body, c.answer) << c.method;
  for (const auto& [method, params] : t->host->calls()) EXPECT_NE(method, "keys_set");
  // The host hears each caller's scope and credential: the saved token is the owner, a
  // session of a paired browser a device named under the token it was paired with.
  const auto callers = t->host->callers();
  ASSERT_EQ(callers.size(), 4U);
  EXPECT_EQ(callers[0].scope, CallerScope::owner);
  EXPECT_EQ(callers[0].device, "Desk");
  for (const auto& c : {callers[1], callers[2]}) {
    EXPECT_EQ(c.scope, CallerScope::device);
    EXPECT_EQ(c.device, "Desk \u203a Browser");
    EXPECT_EQ(c.owner, "web:" + access::hash(session));
  }
  EXPECT_EQ(callers[3].scope, CallerScope::device);
  EXPECT_EQ(callers[3].owner, "web:" + access::hash(external));
}

TEST(Rpc, APairedDevicesLargeBodyIsRefusedBeforeItIsRead) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string session = t->session_token(CredentialScope::owner, "Browser");
  const std::string saved = t->saved_token("Desk");
  const auto head = [&](const std::string& token, std::size_t length) {
    return "POST /rpc HTTP/1.1\r\n" + t->host_header() + token_header(token) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Answered from the head alone: the body is never sent.
  EXPECT_EQ(parse_response(t->exchange(head(session, serve::kDeviceRpcBodyLimit + 1))).status,
            "413 Payload Too Large");
  EXPECT_TRUE(t->host->calls().empty());
  // The owner's saved token may send more.
  const std::string body =
      R"({"method":"chat_send","params":{"text":")" + std::string(2 << 20, 'a') + R"("}})";
  EXPECT_EQ(parse_response(t->exchange(head(saved, body.size()) + body)).status, "200 OK");
  ASSERT_EQ(t->host->calls().size(), 1U);
}

// A client that asks whether its body is wanted before it sends it ("Expect: 100-continue",
// as curl does for a body over a mebibyte) is told to go on; one refused from its head alone
// gets that answer and no go-ahead.
TEST(Rpc, ABodyAnnouncedWithExpectIsAskedForBeforeItIsSent) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const auto head = [&](const std::string& token, std::size_t length) {
    return "POST /rpc HTTP/1.1\r\n" + t->host_header() + token_header(token) +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string body = R"({"method":"chat_send","params":{"text":"hello"}})";
  RawSocket s = RawSocket::tcp(t->port());
  s.send(head(t->saved_token("Desk"), body.size()));
  EXPECT_EQ(s.read_until("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  s.send(body);
  EXPECT_EQ(parse_response(s.read_all()).status, "200 OK");
  ASSERT_EQ(t->host->calls().size(), 1U);

  RawSocket refused = RawSocket::tcp(t->port());
  refused.send(
      head(t->session_token(CredentialScope::owner, "Browser"), serve::kDeviceRpcBodyLimit + 1));
  const std::string answer = refused.read_all();
  EXPECT_EQ(parse_response(answer).status, "413 Payload Too Large");
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  EXPECT_EQ(t->host->calls().size(), 1U);
}

// A paired device's body within its size may hold only so many values (each costs up to
// eight times its text once read); the owner's is not bounded so, and reaches the host whole.
TEST(Rpc, APairedDevicesBodyHoldsABoundedNumberOfValues) {
  auto t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  const std::string session = t->session_token(CredentialScope::owner, "Browser");
  const std::string saved = t->saved_token("Desk");
  const auto body = [](std::size_t zeros) {
    std::string text = R"({"method":"chat_send","params":{"pad":[)";
    for (std::size_t i = 0; i < zeros; ++i) text += i ? ",0" : "0";
    return text + "]}}";
  };
  // The body, the params and the array are values too.
  const std::size_t within = serve::kDeviceRpcValueLimit - 4;
  EXPECT_EQ(rpc(*t, body(within), {token_header(session)}).status, 200);
  const auto refused = rpc(*t, body(within + 1), {token_header(session)});
  EXPECT_EQ(refused.body, R"({"ok":false,"error":"the request body holds more than 32768 values, )"
                          R"(the most a paired device may send"})");
  ASSERT_EQ(t->host->calls().size(), 1U);
  EXPECT_EQ(t->host->calls()[0].second["pad"].size(), within);
  EXPECT_EQ(rpc(*t, body(100000), {token_header(saved)}).body.substr(0, 11), R"({"ok":true,)");
  ASSERT_EQ(t->host->calls().size(), 2U);
  EXPECT_EQ(t->host->calls()[1].second["pad"].size(), 100000U);
}

}  // namespace
}  // namespace vok_server::testing
