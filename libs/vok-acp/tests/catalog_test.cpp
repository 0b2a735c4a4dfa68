// The catalog: spec texts, the offers' JSON, version readings, Grok's checked offer with
// stand-in connectors (small shell scripts), its set-up and its fixed configuration.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_acp/catalog.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
namespace worker = vok_orchestrate::core::worker;
using vok_acp::Catalog;

TEST(Catalog, SpecsAndOfferJson) {
  EXPECT_EQ(worker::parse_spec("agent:claude-code:sonnet"),
            (std::optional<worker::Spec>(worker::Spec{"claude-code", "sonnet"})));
  EXPECT_EQ(worker::parse_spec("agent:a:b:c"),
            (std::optional<worker::Spec>(worker::Spec{"a", "b:c"})));
  EXPECT_EQ(worker::parse_spec("agent:codex:"),
            (std::optional<worker::Spec>(worker::Spec{"codex", {}})));
  for (const char* none : {"agent:", "agent::sonnet", "Agent:grok", " agent:grok", "agent"})
    EXPECT_FALSE(worker::parse_spec(none).has_value()) << none;

  worker::WorkerOffer offer{.spec = "agent:codex",
                            .title = "Codex",
                            .discoverable = false,
                            .state = worker::WorkerState::needs_update,
                            .models = {},
                            .action = {}};
  EXPECT_EQ(
      json::to_text(offer).value_or(""),
      R"({"spec":"agent:codex","title":"Codex","discoverable":false,"state":"needs_update","models":[],"action":null})");
}

TEST(Catalog, ReadsVersions) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"grok 1.0.50 (build 7)", "1.0.50"}, {"1.0.50,", "1.0.50"}, {"0.23.1-beta", "0.23.1"},
      {"v1.0.50", std::nullopt},           {"", std::nullopt},    {"tool v2 3.4", "3.4"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Catalog::version(text), want) << text;
}

class GrokOffer : public ::testing::Test {
 protected:
  void SetUp() override { env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin"); }
  // A stand-in connector that prints `out` and `err` for --version.
  fs::path connector(const std::string& out, const std::string& err = "") {
    return tmp.write("bin/grok", "#!/bin/sh\nprintf '" + out + "'\nprintf '" + err + "' >&2\n",
                     0755);
  }
  Catalog catalog() { return Catalog(vok_acp::entries_at(tmp / "workers")); }
  worker::WorkerOffer grok() { return catalog().offers()[2]; }

  vok_test::TempDir tmp;
  vok_test::EnvGuard env{"PATH", "VOK_GROK_ACP", "VOK_CODEX_ACP", "VOK_CLAUDE_CODE_ACP", "LANG"};
};

TEST_F(GrokOffer, FollowsTheSetUp) {
  env.unset("VOK_GROK_ACP").unset("VOK_CODEX_ACP").unset("VOK_CLAUDE_CODE_ACP");
  auto missing = grok();
  EXPECT_EQ(missing.state, worker::WorkerState::missing);
  EXPECT_EQ(missing.action->id, "worker-setup-v1:grok:install");
  EXPECT_EQ(missing.action->label, "Install Grok");
  EXPECT_EQ(missing.models.size(), 4u);
  const auto codex = catalog().offers()[1];
  EXPECT_EQ(codex.state, worker::WorkerState::unsupported);
  EXPECT_FALSE(codex.discoverable);
  EXPECT_FALSE(codex.action.has_value());

  connector("1.1.0\\n");
  auto newer = grok();
  EXPECT_EQ(newer.state, worker::WorkerState::needs_update);
  EXPECT_EQ(newer.action->id, "worker-setup-v1:grok:update");
  EXPECT_EQ(newer.action->label, "Update Grok");

  // The exit status is not the version: an accepted version read from a failed run passes.
  tmp.write("bin/grok", "#!/bin/sh\necho 'grok 1.0.50'\nexit 1\n", 0755);
  EXPECT_EQ(grok().state, worker::WorkerState::signed_out);
  tmp.write("bin/grok", "#!/bin/sh\necho 'grok 1.1.0'\nexit 1\n", 0755);
  EXPECT_EQ(grok().state, worker::WorkerState::needs_update);

  // The allow-listed variables reach a check as they are, also when they are not UTF-8.
  env.set("LANG", "1.0.50\xff");
  tmp.write("bin/grok", "#!/bin/sh\nprintf '%s\\n' \"$LANG\"\n", 0755);
  EXPECT_EQ(grok().state, worker::WorkerState::signed_out);
  env.unset("LANG");

  connector("", "1.0.3\\n");
  auto out = grok();
  EXPECT_EQ(out.state, worker::WorkerState::signed_out);
  EXPECT_EQ(out.action->label, "Sign in to Grok");
  // Asking for the offers touches no file.
  EXPECT_FALSE(fs::exists(tmp / "workers/grok/config.toml"));

  // The set-up honours only the action of the state that holds now.
  auto stale = catalog().setup("agent:grok", "worker-setup-v1:grok:install");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "Grok setup changed; check it again before continuing");
  auto sign_in = catalog().setup("agent:grok", "worker-setup-v1:grok:sign_in");
  ASSERT_TRUE(sign_in.has_value() && *sign_in) << (sign_in ? "" : sign_in.error().message());
  EXPECT_EQ((*sign_in)->command.back(), "--device-auth");
  EXPECT_TRUE((*sign_in)->isolated);
  EXPECT_EQ((*sign_in)->env.back(), (std::pair<std::string, std::string>("GROK_WORKFLOWS", "0")));
  EXPECT_EQ(vok_test::read_file(tmp / "workers/grok/config.toml"), vok_acp::kGrokConfig);
  EXPECT_EQ(vok_acp::kGrokConfig.size(), 403u);
  EXPECT_FALSE(catalog().setup("agent:codex", "x").value().has_value());

  // Signed in: ready, and an edited configuration is written again by the next worker.
  tmp.write("workers/grok/auth.json", "{}");
  EXPECT_EQ(grok().state, worker::WorkerState::ready);
  auto ready = catalog().setup("agent:grok", "worker-setup-v1:grok:check");
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message(), "Grok is already ready");
  tmp.write("workers/grok/config.toml", "edited");
  ASSERT_TRUE(catalog().worker("grok").has_value());
  EXPECT_EQ(vok_test::read_file(tmp / "workers/grok/config.toml"), vok_acp::kGrokConfig);

  // An override that names nothing hides the one on PATH.
  env.set("VOK_GROK_ACP", (tmp / "nothing").string());
  EXPECT_EQ(grok().state, worker::WorkerState::missing);
  auto refused = catalog().worker("codex");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Codex is not set up here: install Codex"));
  EXPECT_EQ(catalog().worker("nobody").value(), nullptr);
}

}  // namespace
