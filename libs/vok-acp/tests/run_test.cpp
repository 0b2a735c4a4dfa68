// How a run starts its connector: the command line, the environment it gets and the temporary
// home, seen by a stand-in connector (a shell script) that writes both down and exits before
// it answers, so the run ends "stopped".
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vok_acp/catalog.hpp"
#include "vok_acp/client/acp.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_orchestrate::core::worker::WorkerJob;

class ConnectorStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are set for every test, so a variable missing from what the connector saw was held
    // back and not merely unset. HOME points into the temporary folder, away from the real one.
    env.set("SOME_API_KEY", "secret").set("CODEX_HOME", "/codex/home");
    env.set("CLAUDE_CONFIG_DIR", "/claude/config").set("HOME", (tmp / "person").string());
    // Each argument is printed in brackets, which shows where one ends and the next begins even
    // when it holds spaces or quotes. The redirect replaces seen.txt, so each run leaves only its
    // own arguments and environment.
    connector = tmp.write("bin/connector",
                          "#!/bin/sh\n{ printf 'args:'; for a in \"$@\"; do printf ' [%s]' "
                          "\"$a\"; done; printf '\\n'; env; } > '" +
                              (tmp / "seen.txt").string() + "'\n",
                          0755);
  }
  // Runs `entry` on the stand-in and answers what it saw.
  std::string seen_by(const vok_acp::Entry& entry, std::optional<std::string> model = {}) {
    WorkerJob job;
    job.task = "x";
    job.workspace = tmp.path();
    // Without a model the entry's own default applies.
    job.model = std::move(model);
    auto run = vok_acp::client::Acp(connector, entry).run(std::move(job));
    // The script exits without speaking the protocol, so success would mean that a missing answer
    // was taken for a finished run.
    if (run) {
      ADD_FAILURE() << "the stand-in answers nothing, so the run cannot succeed";
    } else {
      EXPECT_TRUE(run.error().message().starts_with(entry.label + " stopped"))
          << run.error().message();
    }
    return vok_test::read_file(tmp / "seen.txt");
  }
  static bool has_line(const std::string& text, const std::string& line) {
    // Matches whole lines only. The newline put in front lets the first line match too, and it
    // keeps "HOME=/x" from being found inside "CODEX_HOME=/x".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  vok_test::TempDir tmp;
  vok_test::EnvGuard env{"SOME_API_KEY", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "HOME"};
  fs::path connector;
};

TEST_F(ConnectorStart, CodexGetsItsArgumentsAndOnlyTheAllowedVariables) {
  const auto entries = vok_acp::entries_at(tmp / "workers");
  const std::string seen = seen_by(entries[1]);
  EXPECT_TRUE(has_line(seen, R"(args: [-c] [approval_policy="untrusted"] [-c] )"
                             R"([sandbox_mode="read-only"] [-c] [model="gpt-5.5"])"))
      << seen;
  EXPECT_TRUE(has_line(seen, "CODEX_HOME=/codex/home")) << seen;
  EXPECT_TRUE(has_line(seen, "HOME=" + (tmp / "person").string())) << seen;
  // Searched as a bare name anywhere in the text, which is stricter than has_line: the variable
  // may not appear with any value.
  EXPECT_EQ(seen.find("SOME_API_KEY"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("CLAUDE_CONFIG_DIR"), std::string::npos) << seen;

  const std::string chosen = seen_by(entries[1], "o4");
  EXPECT_NE(chosen.find(R"([-c] [model="o4"])"), std::string::npos) << chosen;

  // Values go on as they are, UTF-8 or not.
  env.set("HOME", (tmp / "person\xff").string()).set("CODEX_HOME", "/codex/\xfe");
  // The bytes 0xff and 0xfe occur in no valid UTF-8, so a step that treated the values as checked
  // text would alter or refuse them.
  const std::string raw = seen_by(entries[1]);
  EXPECT_TRUE(has_line(raw, "HOME=" + (tmp / "person\xff").string())) << raw;
  EXPECT_TRUE(has_line(raw, "CODEX_HOME=/codex/\xfe")) << raw;
}

TEST_F(ConnectorStart, ClaudeCodeRunsInATemporaryHomeAndGrokInItsOwn) {
  const auto entries = vok_acp::entries_at(tmp / "workers");
  const std::string claude = seen_by(entries[0]);
  // The whole line is "args:", so this connector gets no arguments.
  EXPECT_TRUE(has_line(claude, "args:")) << claude;
  const auto home_at = claude.find("\nHOME=");
  ASSERT_NE(home_at, std::string::npos) << claude;
  // "\nHOME=" is six characters long, so the value starts six after the match and runs to the next
  // newline.
  const fs::path home = claude.substr(home_at + 6, claude.find('\n', home_at + 1) - (home_at + 6));
  EXPECT_TRUE(home.filename().string().starts_with("vok-program-home")) << home;
  // The run has returned by now; the path is known only because the script wrote it down while the
  // folder was in use.
  EXPECT_FALSE(fs::exists(home)) << "the temporary home goes with the run";
  EXPECT_EQ(claude.find("CLAUDE_CONFIG_DIR"), std::string::npos) << claude;
  EXPECT_EQ(claude.find("CODEX_HOME"), std::string::npos) << claude;

  const std::string grok = seen_by(entries[2]);
  // Grok's home lies under the folder given to entries_at and, unlike the temporary one, has a
  // fixed path.
  const std::string own = (tmp / "workers" / "grok").string();
  EXPECT_TRUE(has_line(grok, "args: [agent] [stdio]")) << grok;
  EXPECT_TRUE(has_line(grok, "HOME=" + own)) << grok;
  EXPECT_TRUE(has_line(grok, "GROK_HOME=" + own)) << grok;
  EXPECT_TRUE(has_line(grok, "GROK_AGENT_DASHBOARD=0")) << grok;
  EXPECT_TRUE(has_line(grok, "GROK_WORKFLOWS=0")) << grok;
}

}  // namespace
