// The codex app-server client against the fake codex program, and its pure helpers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/cli/codex_app.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model {
namespace {

using namespace std::chrono_literals;
using codex_app::AppError;
using codex_app::CodexApp;
using Json = codex_app::Json;

// The last argument turns exceptions off: a line that is not JSON gives a discarded value instead
// of throwing.
Json cli_codex_app_line(const std::string& line) {
  return Json::parse(line, nullptr, false);
}

TEST(CliCodexApp, StartsIsolatedNumbersRequestsAndRefusesServerRequests) {
  test::FakeCli fake;
  fake.mode("server_request");
  // start_for reads the rate limits and records them, so an older record is removed to make the
  // usage check at the end depend on this start.
  usage::forget_account("codex");
  auto app = CodexApp::start_for(fake.codex(), std::nullopt);
  ASSERT_TRUE(app) << app.error().text;
  auto pong = app->request("ping", nullptr, 10s);
  ASSERT_TRUE(pong) << pong.error().text;
  EXPECT_EQ(*pong, "pong");  // not the answers with a text id, a float id or plain text
  // Ids count requests only: 1 is initialize, 2 the rate limits read by start_for, 3 the ping. The
  // "initialized" notification has no id and uses up no number.
  EXPECT_EQ(app->last_id(), 3u);
  // A notification with a null id reaches the caller; nothing else is left over.
  std::move(*app).stop();

  const auto log = fake.log();
  // Guards the fixed indexes up to log[5] used below.
  ASSERT_GE(log.size(), 6u);
  // The isolation settings are on the command line, so they hold from the start of the program,
  // before a request is sent.
  EXPECT_EQ(log[0],
            "argv app-server -c sandbox_mode=\"read-only\" -c features.shell_tool=false -c "
            "features.apps=false -c features.multi_agent=false -c "
            "features.collaboration_modes=false -c features.sleep_tool=false -c "
            "features.unified_exec=false -c features.tool_suggest=false -c "
            "web_search=\"disabled\"");
  EXPECT_EQ(
      log[1],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"vok","version":"0.55.0"}}})");
  EXPECT_EQ(log[2], R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(log[3], R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":null})");
  // The server's own request is answered with the JSON-RPC code for an unknown method, and its
  // text id is sent back unchanged. Leaving it unanswered could keep the server waiting.
  EXPECT_EQ(
      log[4],
      R"({"jsonrpc":"2.0","id":"ask-1","error":{"code":-32601,"message":"not available: the host runs its own tools"}})");
  // The program read the ping after the refusal, with the number that last_id reported.
  EXPECT_EQ(cli_codex_app_line(log[5])["id"], 3);

  const auto used = usage::usage_of("codex");
  ASSERT_TRUE(used);
  ASSERT_EQ(used->windows.size(), 1u);
  EXPECT_EQ(used->windows[0].resets_at, 1767225600u);
}

TEST(CliCodexApp, NotificationsReachTheCaller) {
  test::FakeCli fake;
  fake.mode("server_request");
  auto app = CodexApp::start_catalog_for(fake.codex(), std::nullopt, "1.2");
  ASSERT_TRUE(app) << app.error().text;
  // The server request and the plain line are passed over; the null-id message is handed on.
  auto note = app->next(vok_os::sync::Clock::now() + 10s);
  ASSERT_TRUE(note) << note.error().text;
  EXPECT_EQ((*note)["method"], "note");
  // The id is present but null. With a method beside it the message counts as a notification and
  // not as the answer to a request.
  EXPECT_TRUE((*note)["id"].is_null());
  // This way of starting takes the client version from the caller; log[1] is the initialize
  // request that carries it.
  EXPECT_NE(fake.log()[1].find("\"version\":\"1.2\""), std::string::npos);
}

// Sorts failures by kind: failed when the program answered with an error, timed_out when the limit
// passed, transport when the program ended. Errors are compared whole, so the right text under the
// wrong kind fails too.
TEST(CliCodexApp, Failures) {
  struct Case {
    std::string mode;
    std::string method;
    AppError expected;
  };
  // An error without a text message is shown as its JSON, as in {"code":5}, while one with a
  // message shows only that. Both have the method in front.
  const std::vector<Case> cases = {
      {"config_error", "config/read", AppError::failed("config/read: {\"code\":5}")},
      {"silent,chatter", "ping", AppError::timed_out()},
      {"exit_on_ping", "ping", AppError::transport("it stopped")},
      {"", "nothing/here", AppError::failed("nothing/here: unknown method nothing/here")},
  };
  for (const auto& c : cases) {
    // Each row gets a program of its own, so one that stopped or fell silent cannot disturb the
    // next row.
    test::FakeCli fake;
    fake.mode(c.mode);
    auto app = CodexApp::start_catalog_for(fake.codex(), std::nullopt, "0.55.0");
    ASSERT_TRUE(app) << c.mode << ": " << app.error().text;
    Json params = Json::object();
    params["includeLayers"] = false;
    // The silent program has to run into the limit, so that one is short. The other rows get ten
    // seconds, so a slow machine does not turn the expected error into a timeout.
    auto got =
        app->request(c.method, params,
                     c.mode.find("silent") != std::string::npos ? std::chrono::milliseconds(200)
                                                                : std::chrono::milliseconds(10000));
    ASSERT_FALSE(got) << c.mode;
    EXPECT_EQ(got.error(), c.expected) << c.mode << ": " << got.error().text;
    if (c.mode == "exit_on_ping") {
      // The error text is complete only once the program has ended, so this call waits for the
      // exit, here for at most ten seconds.
      EXPECT_EQ(app->process().stderr_tail_after_exit(10s), "error: fake codex failed");
    }
  }

  test::FakeCli fake;
  fake.mode("init_error");
  auto refused = CodexApp::start_catalog_for(fake.codex(), std::nullopt, "0.55.0");
  ASSERT_FALSE(refused);
  // A refused initialize fails the start itself, so the caller gets no client.
  EXPECT_EQ(refused.error(), AppError::failed("initialize: not today"));
  auto missing = CodexApp::start_catalog_for(fake.dir() / "nope", std::nullopt, "0.55.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("could not start: ")) << missing.error().text;

  accounts::ModelAccount claude;
  claude.id = "claude~00000000-0000-4000-8000-000000000000";
  claude.provider = "claude";
  // The provider of the account is checked before the program is started, which the count of
  // starts below confirms.
  auto other = CodexApp::start_catalog_for(fake.codex(), claude, "0.55.0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), AppError::failed("This account belongs to another provider."));
  std::size_t starts = 0;  // only the init_error start ran the program
  for (const auto& line : fake.log()) starts += line.starts_with("argv");
  EXPECT_EQ(starts, 1u);
}

TEST(CliCodexApp, HostOverridesAreReadOnce) {
  test::FakeCli fake;
  // A configured MCP server must come back switched off: "docs" turns into the override
  // mcp_servers.docs.enabled set to false.
  fake.set("FAKE_CLI_CODEX_CONFIG", R"({"mcp_servers":{"docs":{"command":"x"}}})");
  auto app = CodexApp::start_catalog_for(fake.codex(), std::nullopt, "0.55.0");
  ASSERT_TRUE(app) << app.error().text;
  auto first = app->prepare_host();
  ASSERT_TRUE(first) << first.error().text;
  // The second call has to answer from the first one's result, as the log may show only one
  // config/read.
  auto second = app->prepare_host();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(vok_core::json::dump(*first),
            R"({"web_search":"disabled","features.shell_tool":false,"features.apps":false,)"
            R"("features.multi_agent":false,"features.collaboration_modes":false,)"
            R"("features.sleep_tool":false,"features.unified_exec":false,)"
            R"("features.tool_suggest":false,"mcp_servers.docs.enabled":false})");
  std::size_t reads = 0;
  for (const auto& line : fake.log()) reads += line.find("config/read") != std::string::npos;
  EXPECT_EQ(reads, 1u);
}

TEST(CliCodexApp, HostConfigRefusesWhatItCannotIsolate) {
  struct Case {
    std::string result;
    std::string error;  // empty: accepted
  };
  // Names go into dotted override keys. In "mcp_servers.a.b.enabled" the name "a.b" would read as
  // two levels, and an empty name leaves a gap, so both are refused. "ok_1-x" is accepted, and a
  // null server table counts as no servers.
  const std::vector<Case> cases = {
      {R"({})", "config/read returned no configuration; use isolated exec"},
      {R"({"config":[]})", "config/read returned no configuration; use isolated exec"},
      {R"({"config":{"mcp_servers":null}})", ""},
      {R"({"config":{"mcp_servers":[1]}})", "unsupported MCP configuration; use isolated exec"},
      {R"({"config":{"mcp_servers":{"a.b":{}}}})",
       "unsupported MCP name in host-model configuration; use isolated exec"},
      {R"({"config":{"mcp_servers":{"":{}}}})",
       "unsupported MCP name in host-model configuration; use isolated exec"},
      {R"({"config":{"mcp_servers":{"ok_1-x":{}}}})", ""},
  };
  for (const auto& c : cases) {
    auto got = codex_app::host_config(Json::parse(c.result));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.result;
    } else {
      ASSERT_FALSE(got) << c.result;
      // These refusals are of the transport kind, although no connection takes part here.
      EXPECT_EQ(got.error(), AppError::transport(c.error));
    }
  }
}

TEST(CliCodexApp, SmallHelpers) {
  EXPECT_EQ(vok_core::json::dump(codex_app::thread_settings("/w", std::nullopt)),
            R"({"cwd":"/w","approvalPolicy":"never","sandbox":"read-only"})");
  // The byte 0xFF is not valid UTF-8 and could not be written as JSON text. It is replaced by
  // U+FFFD, the three bytes EF BF BD. The model key appears only when a model is given.
  EXPECT_EQ(vok_core::json::dump(codex_app::thread_settings("/w\xff", "gpt-5")),
            "{\"cwd\":\"/w\xEF\xBF\xBD\",\"approvalPolicy\":\"never\",\"sandbox\":\"read-only\","
            "\"model\":\"gpt-5\"}");
  EXPECT_EQ(codex_app::error_text(Json::parse(R"({"message":"no"})")), "no");
  // A message that is not text is not converted; the whole error object is shown instead.
  EXPECT_EQ(codex_app::error_text(Json::parse(R"({"message":3})")), R"({"message":3})");

  const auto u = codex_app::turn_usage(Json::parse(R"({"inputTokens":12,"outputTokens":3})"));
  EXPECT_EQ(u.prompt_tokens, 12u);
  EXPECT_EQ(u.completion_tokens, 3u);
  // A count that is absent reads as 0, and the usage still counts as measured.
  EXPECT_EQ(u.cached_tokens, 0u);
  EXPECT_TRUE(u.measured);
  EXPECT_EQ(codex_app::turn_usage(nullptr), Usage{});
  // Each count is read on its own: -4 and 2.5 are not whole counts from zero up and become 0,
  // while the valid 7 beside them is kept.
  const auto odd = codex_app::turn_usage(
      Json::parse(R"({"inputTokens":-4,"outputTokens":2.5,"cachedInputTokens":7})"));
  EXPECT_EQ(odd.prompt_tokens, 0u);
  EXPECT_EQ(odd.completion_tokens, 0u);
  EXPECT_EQ(odd.cached_tokens, 7u);
}

}  // namespace
}  // namespace vok_model
