// The runtime client against a scripted server: the requests it sends (address, bearer,
// body), the replies it turns into values or errors, its time limit, the Unix socket, and the
// event stream's opening, alive markers and end.
#include "vok_client/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_client {
namespace {

namespace fake = vok_test::fake;
using vok_core::json::Value;

// Tests queue raw HTTP replies or timed scripts on a local fake server, point a Client at its
// address and check both sides: the requests the server recorded and the value or error the client
// returned. Plain replies are built by json_reply, while the stream tests send a chunked body
// piece by piece. Where timing matters, a gate holds the script at a chosen step until the test
// opens it, so the order of events does not depend on sleeps.
std::string json_reply(std::string_view body) {
  return fake::whole(200, "application/json", body);
}

TEST(Client, AddressLosesItsSlashesAndCallsPostTheMethodWithTheBearer) {
  fake::Server server;
  server.reply(json_reply(R"({"ok":true,"result":{"x":1}})"));
  // The base address is given with three trailing slashes; they must be gone before paths are
  // joined, or the page address and "/rpc" below would carry extra ones.
  const Client client(server.base("///"), "tok-1");
  EXPECT_EQ(client.address(), server.base());
  EXPECT_EQ(client.page_url(), server.base("/?token=tok-1"));
  auto got = client.call("chat_read", Value{{"session", "s"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(vok_core::json::dump(*got), R"({"x":1})");
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/rpc");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(r.body, R"({"method":"chat_read","params":{"session":"s"}})");
}

TEST(Client, RepliesBecomeValuesOrTheirErrors) {
  struct Case {
    std::string reply;
    std::string want;  // a value's text, or "error: " and the message
  };
  // A missing result counts as null, but ok has to be the boolean true: the text "true" fails even
  // with a result beside it. An error is quoted only when it is a string; an object, or a reply
  // that is not an object, gives the general text. The redirect is reported by its status, not
  // followed.
  const std::vector<Case> cases = {
      {json_reply(R"({"ok":true})"), "null"},
      {json_reply(R"({"ok":"true","result":1})"), "error: the call failed"},
      {json_reply(R"({"ok":false,"error":"no such chat"})"), "error: no such chat"},
      {json_reply(R"({"ok":false,"error":{"why":1}})"), "error: the call failed"},
      {json_reply(R"([1])"), "error: the call failed"},
      {fake::whole(401, "text/plain", "x"),
       "error: the VOK runtime at {} refused the access token"},
      {"HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       "error: the VOK runtime at {} answered HTTP 301"},
      {fake::whole(503, "text/plain", "x"), "error: the VOK runtime at {} answered HTTP 503"},
  };
  for (const auto& c : cases) {
    fake::Server server;
    server.reply(c.reply);
    const Client client(server.base(), "t");
    auto got = client.call("m", Value::object());
    const std::string text = got ? vok_core::json::dump(*got) : "error: " + got.error().message();
    std::string want = c.want;
    // The {} in a wanted text stands for the address of this case's own server, which is known
    // only once that server exists.
    if (const auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, server.base());
    EXPECT_EQ(text, want) << c.reply;
  }
}

TEST(Client, AReplyThatIsNotJsonIsADecodeError) {
  fake::Server server;
  server.reply(json_reply("{"));
  auto got = Client(server.base(), "t").call("m", Value::object());
  ASSERT_FALSE(got);
  // The status is 200 and the body arrived, so the failure is of kind reply, which keeps it apart
  // from a server that could not be reached.
  EXPECT_EQ(got.error().kind(), ClientError::Kind::reply);
  EXPECT_TRUE(got.error().message().starts_with("error decoding response body: "));
}

TEST(Client, ARuntimeThatIsNotThereIsUnreachable) {
  int port = 0;
  {
    fake::Server gone;
    // The port comes from a server that is destroyed at the end of this block, so nothing of the
    // test listens there when hello connects.
    port = gone.port();
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  auto got = Client(address, "t").hello();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ClientError::Kind::unreachable);
  EXPECT_TRUE(
      got.error().message().starts_with("cannot reach the VOK runtime at " + address + ": "))
      << got.error().message();
  // The text after the address is left open by the check above; this makes sure it does not repeat
  // the authorization header.
  EXPECT_EQ(got.error().message().find("Bearer"), std::string::npos);
}

TEST(Client, TheCallersLimitPassingIsTimedOut) {
  fake::Server server;
  auto gate = server.gate();
  server.reply(fake::Script{fake::Wait{gate}, fake::Send{json_reply(R"({"ok":true})")}});
  auto got = Client(server.base(), "t")
                 .call("m", Value::object(), Wait{.limit = std::chrono::milliseconds(200)});
  // Opened only after the call has returned, so the reply cannot have been sent within the 200 ms
  // and the result must come from the limit.
  gate->open();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "timed out");
}

TEST(Client, AUnixSocketAddressSendsThroughTheSocketAndNamesItself) {
  vok_test::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  fake::Server server(path);
  server.reply(json_reply(R"({"ok":true,"result":"hi"})"));
  // Replies are used in the order they were queued: the first hello gets "hi", the second this
  // 401, whose message must name the socket address although the page address and host header say
  // localhost.
  server.reply(fake::whole(401, "text/plain", "x"));
  const Client client("unix:" + path, "tok");
  EXPECT_EQ(client.page_url(), "http://localhost/?token=tok");
  auto got = client.hello();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hi");
  EXPECT_EQ(server.requests().at(0).headers.at("host"), "localhost");
  EXPECT_EQ(server.requests().at(0).body, R"({"method":"hello","params":{}})");
  auto refused = client.hello();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the VOK runtime at unix:" + path + " refused the access token");
}

TEST(Client, AStreamOpensAtItsFirstCommentWithTheValuesBeforeIt) {
  fake::Server server;
  auto gate = server.gate();
  // The value 1 comes before the first comment and must be kept while the stream opens. After the
  // gate, one chunk holds 2, a comment and the start of an object; the object is completed only by
  // the following chunk.
  server.reply(fake::Script{
      fake::Send{fake::chunked_head(200, "text/event-stream")},
      fake::Send{fake::chunk("data: 1\n\n")},
      fake::Send{fake::chunk(": ready\n")},
      fake::Wait{gate},
      // One piece: a value, a comment, a value: the marker comes first.
      fake::Send{fake::chunk("data: 2\n: ping\ndata: {\"kind\"")},
      fake::Send{fake::chunk(":\"x\"}\n")},
      fake::Send{fake::last_chunk()},
  });
  auto stream = Client(server.base(), "t").events_alive();
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(server.requests().at(0).path, "/events");
  EXPECT_EQ(server.requests().at(0).headers.at("authorization"), "Bearer t");
  const auto token = CancelToken::never();
  // Read while the gate is still shut, so this value can only be the one received before the
  // opening comment.
  auto first = stream->next(token, std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  gate->open();
  std::vector<std::string> rest;
  while (auto v = stream->next(token, std::chrono::seconds(10)))
    rest.push_back(vok_core::json::dump(*v));
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"kind":"alive"})", "2", R"({"kind":"x"})"}));
  // The loop above stops at any error, a timeout included; asking once more shows that the stream
  // had closed and goes on saying so.
  EXPECT_EQ(stream->next(token, std::chrono::seconds(1)).error(), EventStream::End::closed);
}

TEST(Client, AStreamThatEndsBeforeItsFirstCommentClosed) {
  fake::Server server;
  // A value alone does not open the stream: the body ends with no comment line, so events_alive
  // fails although data was received.
  server.reply(fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")},
                            fake::Send{fake::chunk("data: 1\n\n")},
                            fake::Send{fake::last_chunk()}});
  auto stream = Client(server.base(), "t").events_alive();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(),
            "the VOK runtime at " + server.base() + " closed the event stream");
}

TEST(Client, AStreamThatDoesNotOpenWithinTheLimitIsTimedOutAndLetGo) {
  fake::Server server;
  auto gate = server.gate();
  // Only the response head is sent, so a 200 status without a comment must not count as open.
  server.reply(
      fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")}, fake::Wait{gate}});
  auto stream =
      Client(server.base(), "t").events_alive(Wait{.limit = std::chrono::milliseconds(200)});
  gate->open();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "timed out");
}

TEST(Client, ReleasingAStreamStopsItsReader) {
  fake::Server server;
  auto gate = server.gate();
  server.reply(fake::Script{fake::Send{fake::chunked_head(200, "text/event-stream")},
                            fake::Send{fake::chunk(": ready\n")}, fake::Wait{gate}});
  {
    auto stream = Client(server.base(), "t").events_alive();
    ASSERT_TRUE(stream) << stream.error().message();
  }  // the reader, blocked on the body, is interrupted here; the test would hang otherwise
  // The script is held until the stream has been destroyed, so the reader cannot have stopped
  // because the server ended the body.
  gate->open();
}

}  // namespace
}  // namespace vok_client
