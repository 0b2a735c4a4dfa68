// A real MCP server from npm (@modelcontextprotocol/server-everything, installed into
// tests/peers by scripts/setup) through the plug-in registry: initialize, tools/list and
// tools/call, from plugins.json and through `add`.
#include <gtest/gtest.h>

#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_runtime/plugins/plugins.hpp"

namespace vok_runtime::plugins {
namespace {

using vok_core::action::RiskTier;
using vok_os::sync::CancelToken;

// Stands in for the stored files an action may refer to and holds none of them. A lookup by path
// gives nothing, and a read fails with ArtifactNotFound carrying the id asked for, so an action
// that did want a blob would show up as an error naming it.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

// EXPECT_TRUE records the failure but does not leave the function, so a string must still be
// returned. The bare command name is that fallback; the hint to run the setup script is already in
// the test output by then.
std::string everything() {
  auto path = vok_test::mcp_everything_server();
  EXPECT_TRUE(path) << "tests/peers/node_modules is missing: run scripts/setup";
  return path ? path->string() : "mcp-server-everything";
}

// Runs one action with JSON text as its input. The resolver is a local that RunCtx is built on, so
// it has to live until the adapter's run returns. The token is never cancelled, so nothing on this
// side cuts a slow server short.
vok_tools::Result<vok_tools::ActionOutput> run(vok_tools::Adapter& adapter, std::string_view action,
                                               std::string_view input) {
  NoBlobs blobs;
  return adapter.run(action, Value::parse(input), vok_tools::RunCtx(blobs), CancelToken::never());
}

TEST(PluginsE2e, RunsTheToolsOfARealServerAddedToTheRegistry) {
  vok_test::TempDir root;
  auto plugins = Plugins::load(root.path());
  PluginSpec spec = PluginSpec::create("everything", everything());
  spec.env = {{"VOK_E2E_TOKEN", "t0k3n"}};
  auto status = plugins->add(spec, {});
  // Fatal, because the lines below read through status.
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->error, std::nullopt);
  // The status reports the names of the variables and not their values; the value itself is read
  // back through the server further down.
  EXPECT_EQ(status->env_keys, std::vector<std::string>{"VOK_E2E_TOKEN"});
  // A tool is offered under the plug-in's name, a dot and its own name, so the server's get-sum
  // becomes everything.get-sum.
  EXPECT_NE(std::find(status->tools.begin(), status->tools.end(), "everything.get-sum"),
            status->tools.end());

  auto adapters = plugins->adapters();
  ASSERT_EQ(adapters.size(), 1u);
  auto& adapter = *adapters[0];
  auto health = adapter.health(CancelToken::never());
  EXPECT_TRUE(health.ok);
  EXPECT_TRUE(health.detail.starts_with("MCP plugin mcp-servers/everything ")) << health.detail;
  // Two tools with different risk tiers are picked out by name; the rest are passed over
  // unchecked.
  for (const auto& d : adapter.actions()) {
    if (d.name == "everything.echo") {
      EXPECT_EQ(d.risk, RiskTier::Read);
    } else if (d.name == "everything.toggle-simulated-logging") {
      EXPECT_EQ(d.risk, RiskTier::Mutate);
    }
  }

  auto echo = run(adapter, "everything.echo", R"({"message":"hi"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(vok_core::json::dump(echo->output),
            R"({"plugin":"everything","tool":"echo","text":"Echo: hi"})");
  EXPECT_EQ(echo->command, (std::vector<std::string>{"mcp", "everything", "echo"}));

  auto sum = run(adapter, "everything.get-sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->output->at("text"), "The sum of 2 and 3 is 5.");

  // The environment of the `PluginSpec` reaches the server.
  auto env = run(adapter, "everything.get-env", "{}");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->output->at("result").at("VOK_E2E_TOKEN"), "t0k3n");

  // The text "two" is no number and b is absent. The server's complaint has to come back as a
  // failed result with the "tool error: " prefix, not as an output that looks like an answer.
  auto bad = run(adapter, "everything.get-sum", R"({"a":"two"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("tool error: ")) << bad.error().message();

  ASSERT_TRUE(plugins->remove("everything"));
  EXPECT_TRUE(plugins->list().empty());
}

TEST(PluginsE2e, StartsTheServersStoredInPluginsJson) {
  vok_test::TempDir root;
  // The command is pasted between the quotes as it is, so the path must hold no character that
  // JSON would need escaped. The file has to exist before the load below, which starts the servers
  // it lists.
  vok_test::write_file(
      root.path() / "plugins.json",
      R"({"plugins":[{"name":"everything","command":")" + everything() + R"("}]})");
  auto plugins = Plugins::load(root.path());
  auto list = plugins->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].running) << list[0].error.value_or("");
  auto restarted = plugins->restart("everything");
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->running);
  // The adapters are asked for again after the restart, so this echo comes from the restarted
  // server.
  auto echo = run(*plugins->adapters().at(0), "everything.echo", R"({"message":"again"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->output->at("text"), "Echo: again");
}

}  // namespace
}  // namespace vok_runtime::plugins
