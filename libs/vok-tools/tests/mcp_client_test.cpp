// The MCP client against the fixture server: the handshake's exact lines, labels, tool
// descriptions, replies among noise, errors, a server that exits or never answers, and
// the output it reads as outside input.
#include "vok_tools/mcp/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/fd_wait.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_tools::mcp {
namespace {

using namespace std::chrono_literals;
using vok_core::action::RiskTier;
using vok_os::sync::CancelToken;

// An upper bound for the handshake and for requests expected to succeed; a quick server does not
// make the tests wait for it.
constexpr Timeout kStart = 20s;

// If the fixture is not built, the failure is recorded here and the bare program name is returned,
// so the connection attempt that follows has something to report.
std::string fixture() {
  auto path = vok_test::mcp_fixture_server();
  EXPECT_TRUE(path) << "the fixture server vok_mcp_fixture_server is not built";
  return path ? path->string() : "vok_mcp_fixture_server";
}

// Returns the sole handle to a client whose handshake is complete, or null after recording a
// failure. Dropping that handle ends the server process.
std::shared_ptr<McpClient> start(std::vector<std::string> args = {}, Env env = {}) {
  auto client = McpClient::connect_within(fixture(), args, env, kStart);
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// The text of a "tools/call" result's first content item.
std::string first_text(const Value& result) {
  return result.at("content").at(0).at("text");
}

// For calls that must succeed. It has no time-out, so it suits tools that are sure to answer; a
// failure is recorded and gives an empty string.
std::string call_text(McpClient& client, std::string_view tool, Value args = Value::object()) {
  auto result = client.call_tool(tool, std::move(args), CancelToken::never());
  EXPECT_TRUE(result) << result.error().message();
  return result ? first_text(*result) : "";
}

// The counterpart for calls that must fail. An unexpected success is recorded and yields an empty
// string, which then also differs from the expected message.
std::string error_of(const Result<Value>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message();
}

using vok_test::LineFeed;
using vok_test::TempDir;

TEST(McpParseTool, ReadsNameDescriptionSchemaAndRisk) {
  McpTool empty = parse_tool(Value::object());
  EXPECT_EQ(empty.name, "tool");
  EXPECT_EQ(empty.description, "");
  EXPECT_EQ(vok_core::json::dump(empty.input_schema), R"({"type":"object","properties":{}})");
  EXPECT_EQ(empty.risk, RiskTier::Mutate);

  // A name that is not a string counts as absent, while a schema of any JSON type is kept as the
  // server sent it.
  McpTool odd = parse_tool(Value::parse(R"({"name":5,"description":"d","inputSchema":"any"})"));
  EXPECT_EQ(odd.name, "tool");
  EXPECT_EQ(odd.description, "d");
  EXPECT_EQ(odd.input_schema, Value("any"));

  struct Case {
    const char* annotations;
    RiskTier risk;
  };
  // A known x-vok-risk word, in any letter case, overrides the hints. An unknown word or a number
  // falls back to them: readOnlyHint gives Read, or Observe together with openWorldHint, but
  // destructiveHint turns it into Mutate. Hints count only as booleans, so "true" in quotes has no
  // effect, and annotations that are not an object leave Mutate.
  const Case cases[] = {
      {R"({"x-vok-risk":"Observe"})", RiskTier::Observe},
      {R"({"x-vok-risk":"READ","destructiveHint":true})", RiskTier::Read},
      {R"({"x-vok-risk":"mutate","readOnlyHint":true})", RiskTier::Mutate},
      {R"({"x-vok-risk":"none","readOnlyHint":true})", RiskTier::Read},
      {R"({"x-vok-risk":1,"readOnlyHint":true})", RiskTier::Read},
      {R"({"readOnlyHint":true,"openWorldHint":true})", RiskTier::Observe},
      {R"({"readOnlyHint":true,"destructiveHint":true})", RiskTier::Mutate},
      {R"({"readOnlyHint":"true"})", RiskTier::Mutate},
      {R"({"openWorldHint":true})", RiskTier::Mutate},
      {R"(null)", RiskTier::Mutate},
      {R"([true])", RiskTier::Mutate},
  };
  for (const auto& c : cases) {
    Value tool = Value::object();
    tool["annotations"] = Value::parse(c.annotations);
    EXPECT_EQ(parse_tool(tool).risk, c.risk) << c.annotations;
  }
}

TEST(McpClient, WritesTheHandshakeLinesThenNumbersRequestsOnward) {
  TempDir dir;
  // The fixture writes the lines it receives to this file, which lets the test compare the raw
  // bytes, key order included.
  const auto record = dir.path() / "received";
  auto client = start({"--record=" + record.string()});
  ASSERT_TRUE(client);
  // Listing comes before the call because the ids are handed out in order: initialize is 1, the
  // list 2, the call 3. The notification between them carries no id and uses up no number.
  ASSERT_TRUE(client->list_tools_within(kStart));
  EXPECT_EQ(call_text(*client, "echo", Value::parse(R"({"k":"v"})")), R"({"k":"v"})");
  EXPECT_EQ(
      vok_test::read_file(record),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"vok","version":"0.55.0"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"k":"v"}}})"
      "\n");
}

TEST(McpClient, LabelsTheServerByNameAndVersion) {
  struct Case {
    std::string option;
    std::string label;
  };
  // Name and version are joined by a space and the whole is then trimmed at its ends: " spaced "
  // and "2 " give "spaced  2", with the inner spaces kept. A missing or non-string name becomes
  // "mcp", a non-string version is left out, and no server info at all gives an empty label.
  const Case cases[] = {
      {R"(--server-info={"name":"demo"})", "demo"},
      {"--no-server-info", ""},
      {R"(--server-info={"version":"1.0"})", "mcp 1.0"},
      {R"(--server-info={"name":" spaced ","version":"2 "})", "spaced  2"},
      {R"(--server-info={"name":1,"version":2})", "mcp"},
      {R"(--server-info={"name":"fx","version":"0.3"})", "fx 0.3"},
  };
  for (const auto& c : cases) {
    auto client = start({c.option});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->label(), c.label) << c.option;
  }
}

TEST(McpClient, ListsToolsInTheServersOrderAndOnlyFromAToolsArray) {
  auto client = start();
  ASSERT_TRUE(client);
  auto tools = client->list_tools_within(kStart);
  ASSERT_TRUE(tools);
  ASSERT_GE(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].risk, RiskTier::Read);
  EXPECT_EQ((*tools)[1].name, "reply");
  EXPECT_EQ((*tools)[1].risk, RiskTier::Mutate);

  // Tools that are missing or not an array count as an empty list, not as an error. The last shape
  // offers a nextCursor, yet the count stays 1: no further page is added.
  const std::pair<const char*, std::size_t> shapes[] = {
      {"{}", 0}, {R"({"tools":{}})", 0}, {R"({"tools":[{}],"nextCursor":"2"})", 1}};
  for (const auto& [result, count] : shapes) {
    auto other = start({std::string("--list-result=") + result});
    ASSERT_TRUE(other);
    auto listed = other->list_tools_within(kStart);
    ASSERT_TRUE(listed) << result;
    EXPECT_EQ(listed->size(), count) << result;
  }
}

// Matching goes by id, so whatever else arrives before a reply must neither fail the request nor
// be taken for its answer.
TEST(McpClient, SkipsLogLinesNotificationsAndOtherIdsBeforeTheReply) {
  auto client = start({"--noise"});
  ASSERT_TRUE(client);
  auto tools = client->list_tools_within(kStart);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(call_text(*client, "echo", Value::parse("[1]")), "[1]");
}

// A line that is not valid UTF-8 is unreadable: it ends the stream, as a line past the cap does.
TEST(McpClient, ALineThatIsNotUtf8EndsTheStream) {
  auto client = start();
  ASSERT_TRUE(client);
  auto r = client->call_tool("bad_utf8", Value::object(), CancelToken::never());
  EXPECT_EQ(error_of(r), "tool error: MCP server closed the stream during `tools/call`");
}

TEST(McpClient, AReplyWithATextIdNeverMatches) {
  // The limit is short because this test has to wait it out: the text id does not match the
  // numeric one, so the handshake gets no reply.
  auto client =
      McpClient::connect_within(fixture(), std::vector<std::string>{"--string-ids"}, {}, 1s);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "tool error: MCP server did not answer `initialize` within 1s");
}

// The presence of the error member decides, not its value, and the message shows that value as
// JSON.
TEST(McpClient, AnErrorMemberFailsTheRequestEvenWhenNull) {
  auto client = start({"--list-error-null"});
  ASSERT_TRUE(client);
  auto tools = client->list_tools_within(kStart);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "tool error: MCP `tools/list` error: null");
  auto other = client->request_within("no/such", Value::object(), kStart);
  EXPECT_EQ(error_of(other),
            R"(tool error: MCP `no/such` error: {"code":-32601,"message":"Method not found"})");
  // A failed request leaves the client usable.
  EXPECT_EQ(call_text(*client, "echo"), "{}");
}

TEST(McpClient, PassesArgumentsAndEnvironmentAndDiscardsStandardError) {
  // The first argument holds a space and must arrive as one argument. The variable's value holds
  // "=", so just the first "=" of an environment entry may separate name from value.
  auto client = start({"plain arg", "--noise"}, {{"VOK_FIXTURE_VALUE", "a b=c"}});
  ASSERT_TRUE(client);
  EXPECT_EQ(call_text(*client, "args"), R"(["plain arg","--noise"])");
  EXPECT_EQ(call_text(*client, "env", Value::parse(R"({"name":"VOK_FIXTURE_VALUE"})")), "a b=c");
  // More than a pipe holds: a server writing this much to a pipe nobody read would stall.
  EXPECT_EQ(call_text(*client, "stderr", Value::parse(R"({"bytes":1048576})")), "done");
}

// A plug-in server gets none of the application's settings and keys, only what its own
// configuration gives it.
TEST(McpClient, TheServerInheritsNoSettingsOrKeysOfTheApplication) {
  vok_test::EnvGuard guard{"VOK_SECRETS_KEY", "CANARY_API_KEY", "VOK_FIXTURE_PLAIN"};
  // The variables must be set before the server starts, since a process receives its environment
  // at launch.
  guard.set("VOK_SECRETS_KEY", "canary-secrets")
      .set("CANARY_API_KEY", "canary-key")
      .set("VOK_FIXTURE_PLAIN", "x");
  auto client = start({}, {{"OWN_API_KEY", "its own"}});
  ASSERT_TRUE(client);
  const auto env = [&](std::string_view name) {
    // The fixture answers with an empty text for a variable it does not have, so "" below means
    // that nothing was inherited.
    return call_text(*client, "env", Value{{"name", std::string(name)}});
  };
  EXPECT_EQ(env("VOK_SECRETS_KEY"), "");
  EXPECT_EQ(env("CANARY_API_KEY"), "");
  EXPECT_EQ(env("VOK_FIXTURE_PLAIN"), "");
  EXPECT_EQ(env("OWN_API_KEY"), "its own");
  // PATH is still handed down, so the environment is filtered, not emptied.
  EXPECT_NE(env("PATH"), "");
}

// A program that cannot be started fails the connection with its name in the message, not with a
// time-out of the handshake.
TEST(McpClient, ReportsAProgramThatIsNotFound) {
  auto client = McpClient::connect_within("vok-no-such-mcp-server", {}, {}, kStart);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "tool error: spawn MCP server `vok-no-such-mcp-server`: not found");
}

TEST(McpClient, AServerThatExitsMidCallClosesTheStream) {
  auto client = start();
  ASSERT_TRUE(client);
  const pid_t pid = std::stoi(call_text(*client, "pid"));
  // Opened before the exit is requested, so that the wait below refers to this very process and
  // not to a later one with the same number.
  vok_os::fs::File pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(pidfd.is_open());
  EXPECT_TRUE(client->alive());

  auto exit = client->call_tool("exit", Value::object(), CancelToken::never());
  EXPECT_EQ(error_of(exit), "tool error: MCP server closed the stream during `tools/call`");
  // The end of the stream may be seen before the process is gone; without this wait the check of
  // alive() would depend on timing.
  ASSERT_EQ(vok_os::sync::wait_child_exit(pidfd.fd(), CancelToken::never()).value(),
            vok_os::sync::FdWait::ready);
  EXPECT_FALSE(client->alive());
  // A call after the end must fail at once with the same message. Having no time-out, it would
  // otherwise wait forever.
  auto next = client->call_tool("echo", Value::object(), CancelToken::never());
  EXPECT_EQ(error_of(next), "tool error: MCP server closed the stream during `tools/call`");
}

TEST(McpClient, ACallNeverAnsweredEndsWhenCancelledAndHoldsUpNothingElse) {
  LineFeed feed;
  auto client = start({feed.option()});
  ASSERT_TRUE(client);
  CancelToken token;
  auto hung = std::async(std::launch::async,
                         [&] { return client->call_tool("hang", Value::object(), token); });
  // Waits until the server has the request, so the checks below run while the call is really
  // pending and the cancellation does not hit a call still unsent.
  ASSERT_TRUE(feed.wait_for(R"("name":"hang")"));

  // While the call waits: liveness, the label, a tool list and other calls all answer.
  EXPECT_TRUE(client->alive());
  EXPECT_EQ(client->label(), "fixture 1.0");
  EXPECT_TRUE(client->list_tools_within(kStart));
  EXPECT_EQ(call_text(*client, "echo", Value::parse(R"({"n":1})")), R"({"n":1})");
  // A wait of zero only looks at the state: the other requests have finished and this one has not.
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);

  token.cancel();
  EXPECT_EQ(error_of(hung.get()), "tool error: MCP `tools/call` was cancelled");

  // A request given up drops its reply when it comes later; the next calls get their own.
  CancelToken late_token;
  auto late = std::async(std::launch::async,
                         [&] { return client->call_tool("late", Value::object(), late_token); });
  ASSERT_TRUE(feed.wait_for(R"("name":"late")"));
  late_token.cancel();
  EXPECT_EQ(error_of(late.get()), "tool error: MCP `tools/call` was cancelled");
  // The release call lets the fixture send the reply it held back for "late". That reply belongs
  // to a request nobody waits for, so this call and the echo after it must still get their own
  // answers.
  EXPECT_EQ(call_text(*client, "release"), "released");
  EXPECT_EQ(call_text(*client, "echo"), "{}");
}

TEST(McpClient, ATimeOutCountsFromTheCallAndLeavesTheClientUsable) {
  auto client = start();
  ASSERT_TRUE(client);
  Value params = Value::object();
  params["name"] = "hang";
  params["arguments"] = Value::object();
  // The message gives whole seconds, rounded down, so 50 ms appears as "0s" in the expected text.
  auto hung = client->request_within("tools/call", params, 50ms);
  EXPECT_EQ(error_of(hung), "tool error: MCP server did not answer `tools/call` within 0s");
  EXPECT_EQ(call_text(*client, "echo"), "{}");
}

TEST(McpClient, ConcurrentCallsEachGetTheirOwnReply) {
  auto client = start();
  ASSERT_TRUE(client);
  // Declared after the client, so it is destroyed first: the threads are joined before the
  // client's handle goes away.
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // Together with the call number it makes all 4 * 25 = 100 arguments different, so a swapped
    // reply shows up as a mismatch.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Value args = Value::object();
        args["caller"] = t;
        args["call"] = i;
        EXPECT_EQ(call_text(*client, "echo", args), vok_core::json::dump(args));
      }
    });
  }
}

TEST(McpClient, ReadsLongLinesUpToTheCapAndEndsTheStreamBeyondIt) {
  auto client = start();
  ASSERT_TRUE(client);
  Value within = Value::object();
  // An eighth of the cap is long but allowed, and the call is answered as usual.
  within["bytes"] = McpClient::max_line_bytes / 8;
  EXPECT_EQ(call_text(*client, "long_line", within), "done");
  Value beyond = Value::object();
  // One byte more than the cap ends the stream, with the same message as a server that exits. The
  // client cannot be used afterwards, so this case comes last.
  beyond["bytes"] = McpClient::max_line_bytes + 1;
  auto r = client->call_tool("long_line", beyond, CancelToken::never());
  EXPECT_EQ(error_of(r), "tool error: MCP server closed the stream during `tools/call`");
}

// A reply too deep to read fails its request at once (the call has no time-out to end it)
// and leaves the client usable.
TEST(McpClient, AReplyNestedTooDeepFailsItsRequestAtOnce) {
  auto client = start({"--noise"});
  ASSERT_TRUE(client);
  Value shallow = Value::object();
  // A depth of 100 must still be read in full: the dump has 100 opening and 100 closing brackets.
  shallow["depth"] = 100;
  auto read = client->call_tool("deep", shallow, CancelToken::never());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(vok_core::json::dump(*read), std::string(100, '[') + std::string(100, ']'));

  // The time-out only keeps this test from hanging should the reply be dropped.
  Value params = Value::object();
  params["name"] = "deep";
  params["arguments"] = Value::object();
  params["arguments"]["depth"] = 1000;
  // The error names the request, so the reply was matched to it although its body could not be
  // read. A dropped reply would give the time-out message instead.
  auto r = client->request_within("tools/call", params, 10s);
  EXPECT_EQ(error_of(r),
            "tool error: MCP `tools/call` reply could not be read: recursion limit exceeded");
  EXPECT_EQ(call_text(*client, "echo"), "{}");
}

TEST(McpClient, DroppingTheLastHandleEndsTheServer) {
  auto client = start();
  ASSERT_TRUE(client);
  const pid_t pid = std::stoi(call_text(*client, "pid"));
  // Signal 0 delivers nothing and only tests whether the process exists. A child that was killed
  // but not reaped would still pass this test, so the ESRCH below proves both steps.
  ASSERT_EQ(::kill(pid, 0), 0);
  client.reset();
  // The client killed and reaped its child: the id names no process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vok_tools::mcp
