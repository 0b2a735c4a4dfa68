// The person's real codex program, where it is installed (scripts/setup does not install
// it): its app server answers the handshake and config/read without the network.
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/cli/codex_app.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_model {
namespace {

TEST(CliRealPrograms, CodexAppServerHandshakeAndConfiguration) {
  vok_test::EnvGuard env{"VOK_CODEX_BIN"};
  env.unset("VOK_CODEX_BIN");
  const auto program = cli::locate(cli::Cli::Codex);
  if (!program) GTEST_SKIP() << "codex is not installed";
  auto app =
      codex_app::CodexApp::start_catalog_for(*program, std::nullopt, codex_app::kClientVersion);
  ASSERT_TRUE(app) << app.error().text;
  auto overrides = app->prepare_host();
  ASSERT_TRUE(overrides) << overrides.error().text;
  EXPECT_EQ((*overrides)["web_search"], "disabled");
  EXPECT_EQ((*overrides)["features.shell_tool"], false);
  std::move(*app).stop();
}

}  // namespace
}  // namespace vok_model
