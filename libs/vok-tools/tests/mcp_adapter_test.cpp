// The MCP tool adapter against the fixture server: action names and descriptors, the
// shapes of outputs, stored artifacts as paths, health and cancellation.
#include "vok_tools/mcp/adapter.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/fd_wait.hpp"

namespace vok_tools::mcp {
namespace {

using namespace std::chrono_literals;
using vok_core::action::RiskTier;
using vok_os::sync::CancelToken;

// Knows one artifact, "abc". Its path is merely passed along as text, so no such file has to
// exist. Reading contents fails for every id, so a run that needed the contents rather than the
// path would not succeed with them.
class FakeBlobs final : public BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view id) const override {
    if (id == "abc") return std::filesystem::path("/blobs/abc");
    return std::nullopt;
  }
  Result<std::string> read(std::string_view id) const override {
    return std::unexpected(AdapterError(AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

// Starts a fixture server of its own for each call, under the plug-in name "fx", which becomes the
// prefix of the action names. A failed expectation does not stop the test, so the result can be
// null and callers assert it before use.
std::shared_ptr<McpAdapter> connect(std::vector<std::string> args = {}) {
  auto server = vok_test::mcp_fixture_server();
  EXPECT_TRUE(server) << "the fixture server vok_mcp_fixture_server is not built";
  auto adapter = McpAdapter::connect_within("fx", server ? server->string() : "", args, {}, 20s);
  EXPECT_TRUE(adapter) << adapter.error().message();
  return adapter ? *adapter : nullptr;
}

// Parses the input and runs the action with a resolver and context that live just for this call.
// Without a token the run cannot be cancelled, so such a call waits for the server however long it
// takes.
Result<ActionOutput> run(McpAdapter& adapter, std::string_view action, std::string_view input,
                         const CancelToken& token = CancelToken::never()) {
  FakeBlobs blobs;
  RunCtx ctx(blobs);
  return adapter.run(action, Value::parse(input), ctx, token);
}

// The output JSON of running the fixture's "reply" tool with this result.
std::string output_for(McpAdapter& adapter, std::string_view result) {
  // The fixture's reply tool sends back the given result as its own, so the text must be valid
  // JSON; it is spliced in unquoted.
  auto out = run(adapter, "fx.reply", std::string(R"({"result":)") + std::string(result) + "}");
  EXPECT_TRUE(out) << result << ": " << out.error().message();
  return out ? vok_core::json::dump(out->output) : "";
}

TEST(McpCollectText, JoinsTheTextItemsOfTheContent) {
  // The image has no text and the number 1 is not a string, so both are skipped without leaving an
  // empty line. The last item counts although it has no type.
  EXPECT_EQ(
      collect_text(Value::parse(
          R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"text":1},{"text":"b"}]})")),
      "a\nb");
  EXPECT_EQ(collect_text(Value::parse(R"({"content":{"text":"a"}})")), "");
  EXPECT_EQ(collect_text(Value::parse(R"([])")), "");
}

TEST(McpAdapter, OffersEachServerToolAsAnActionOfThePlugin) {
  auto adapter = connect();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->name(), "fx");
  EXPECT_EQ(adapter->server(), "fixture 1.0");
  auto actions = adapter->actions();
  // A lower bound, so that tools added after the first two do not break this test; the first two
  // positions do matter.
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(vok_core::json::dump(vok_core::json::to_value(actions[0]).value()),
            R"({"name":"fx.echo","summary":"Echoes its arguments","risk":"read",)"
            R"("input_schema":{"type":"object","properties":{}},"output_schema":{"type":"object"},)"
            R"("reuse":"auto"})");
  EXPECT_EQ(actions[1].name, "fx.reply");
  EXPECT_EQ(actions[1].risk, RiskTier::Mutate);
}

TEST(McpAdapter, ShapesTheReplyIntoTheOutput) {
  auto adapter = connect();
  ASSERT_TRUE(adapter);
  struct Case {
    const char* result;
    const char* output;
  };
  // Text that parses as an object or array goes under "result"; anything else, even the number in
  // " 42 ", stays under "text" with its spaces. A structuredContent member is passed on whenever
  // it is present, even as null, and may stand beside "result". The string "true" in isError is no
  // error, since a boolean is required. A reply without text yields neither "text" nor "result".
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"{\"a\":1}"}]})",
       R"({"plugin":"fx","tool":"reply","result":{"a":1}})"},
      {R"({"content":[{"type":"text","text":" [1, 2]\n"}]})",
       R"({"plugin":"fx","tool":"reply","result":[1,2]})"},
      {R"({"content":[{"type":"text","text":" 42 "}]})",
       R"({"plugin":"fx","tool":"reply","text":" 42 "})"},
      {R"({"content":[{"type":"text","text":"word"}]})",
       R"({"plugin":"fx","tool":"reply","text":"word"})"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       R"({"plugin":"fx","tool":"reply","text":"a\nb"})"},
      {R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}]})",
       R"({"plugin":"fx","tool":"reply"})"},
      {R"({"content":[],"structuredContent":null})",
       R"({"plugin":"fx","tool":"reply","structured":null})"},
      {R"({"structuredContent":{"n":1},"content":[{"type":"text","text":"{\"n\":1}"}]})",
       R"({"plugin":"fx","tool":"reply","structured":{"n":1},"result":{"n":1}})"},
      {R"({"isError":"true","content":[{"type":"text","text":"fine"}]})",
       R"({"plugin":"fx","tool":"reply","text":"fine"})"},
      {R"(null)", R"({"plugin":"fx","tool":"reply"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_for(*adapter, c.result), c.output) << c.result;

  auto out = run(*adapter, "fx.echo", "{}");
  ASSERT_TRUE(out);
  // The recorded command names the route taken: the protocol, the plug-in, then the tool without
  // its prefix.
  EXPECT_EQ(out->command, (std::vector<std::string>{"mcp", "fx", "echo"}));
  EXPECT_TRUE(out->produced.empty());
  EXPECT_TRUE(out->pictures.empty());
  EXPECT_FALSE(out->effect);
}

// An error reported inside a successful reply must become a failed run, carrying the content's
// text as the reason.
TEST(McpAdapter, AToolErrorFailsTheRun) {
  auto adapter = connect();
  ASSERT_TRUE(adapter);
  auto failed =
      run(*adapter, "fx.reply",
          R"({"result":{"isError":true,"content":[{"type":"text","text":"bad input"}]}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "tool error: plugin tool `reply` reported an error: bad input");
  // A name without the plug-in's prefix goes to the server whole (the fixture does not know it).
  auto unknown = run(*adapter, "other.echo", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "tool error: plugin tool `other.echo` reported an error: ");
  // The prefix is optional: a bare tool name reaches the same tool.
  auto bare = run(*adapter, "echo", R"({"x":1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(vok_core::json::dump(bare->output),
            R"({"plugin":"fx","tool":"echo","result":{"x":1}})");
}

TEST(McpAdapter, FillsInTheFileOfAStoredArtifactForToolsThatTakeAPath) {
  // Replaces the fixture's tool list so that echo declares a "path" property and args does not.
  // The adapter decides from these schemas whether to fill in a path.
  const std::string tools =
      R"(--list-result={"tools":[)"
      R"({"name":"echo","inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
      R"({"name":"args","inputSchema":{"type":"object","properties":{}}}]})";
  auto adapter = connect({tools});
  ASSERT_TRUE(adapter);
  struct Case {
    const char* action;
    const char* input;
    const char* sent;  // the arguments the server received, as the echo tool shows them
  };
  // The path is added when the artifact is a string that the resolver knows and the input has no
  // path yet. A path from the caller wins, and an unknown id or a number leaves the input as it
  // was, without an error.
  const Case cases[] = {
      {"fx.echo", R"({"artifact":"abc"})", R"({"artifact":"abc","path":"/blobs/abc"})"},
      {"fx.echo", R"({"artifact":"abc","path":"mine"})", R"({"artifact":"abc","path":"mine"})"},
      {"fx.echo", R"({"artifact":"zzz"})", R"({"artifact":"zzz"})"},
      {"fx.echo", R"({"artifact":5})", R"({"artifact":5})"},
  };
  for (const auto& c : cases) {
    auto out = run(*adapter, c.action, c.input);
    ASSERT_TRUE(out) << c.input;
    EXPECT_EQ(vok_core::json::dump(out->output->at("result")), c.sent) << c.input;
  }
  // A tool without a "path" property gets its input unchanged; the fixture's args tool
  // answers its command line, which shows that the call reached it.
  auto other = run(*adapter, "fx.args", R"({"artifact":"abc"})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->output->at("result"), Value::array({tools}));
}

TEST(McpAdapter, HealthFollowsTheServer) {
  // Two of the three listed tools are empty objects and still count. Without server info the label
  // is empty, which leaves the two spaces in "MCP plugin  (3 tools)".
  auto adapter =
      connect({"--no-server-info", R"(--list-result={"tools":[{},{},{"name":"exit"}]})"});
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->health(CancelToken::never()), (AdapterHealth{"MCP plugin  (3 tools)", true}));
  EXPECT_TRUE(adapter->running());
  // The fixture answers "pid" whether it lists it or not.
  auto pid = run(*adapter, "fx.pid", "{}");
  ASSERT_TRUE(pid);
  // The pid arrives under "text" because a bare number is not unpacked into "result". The
  // descriptor has to be opened while the server still runs; it then keeps naming that process,
  // even if the number is used again later.
  vok_os::fs::File pidfd(static_cast<int>(
      ::syscall(SYS_pidfd_open, std::stoi(pid->output->at("text").get<std::string>()), 0)));
  ASSERT_TRUE(pidfd.is_open());
  auto exit = run(*adapter, "fx.exit", "{}");
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().message(), "tool error: MCP server closed the stream during `tools/call`");
  // The closed stream can be noticed before the process has ended, so the test waits for the exit
  // before it asks whether the server runs.
  ASSERT_EQ(vok_os::sync::wait_child_exit(pidfd.fd(), CancelToken::never()).value(),
            vok_os::sync::FdWait::ready);
  EXPECT_FALSE(adapter->running());
  EXPECT_EQ(adapter->health(CancelToken::never()),
            (AdapterHealth{"MCP server is not running", false}));
  // The actions outlive the server: the list is not emptied when the process ends.
  EXPECT_EQ(adapter->actions().size(), 3u);
}

TEST(McpAdapter, ACancelledRunEndsAtOnce) {
  auto adapter = connect();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->health(CancelToken::never()).detail, "MCP plugin fixture 1.0 (12 tools)");
  CancelToken token;
  // Runs on a thread of its own, because the fixture never answers "hang" and the call would block
  // the test. The token is captured by reference and is declared first, so it outlives the future.
  auto hung = std::async(std::launch::async, [&] { return run(*adapter, "fx.hang", "{}", token); });
  // Health must answer without waiting for the run in progress.
  EXPECT_EQ(adapter->health(CancelToken::never()).ok, true);
  token.cancel();
  auto r = hung.get();
  ASSERT_FALSE(r);
  // The adapter words a cancelled run differently from the client's own "was cancelled" message.
  EXPECT_EQ(r.error().message(), "tool error: join: operation cancelled");
}

}  // namespace
}  // namespace vok_tools::mcp
