// The fake claude and codex programs of the tests (tests/fakes/fake_cli.cpp), linked under
// both names into a folder of the test's own, with the environment that steers them.
//
//   vok_model::test::FakeCli fake;
//   fake.mode("server_request");
//   auto app = codex_app::CodexApp::start_for(fake.codex(), std::nullopt);
//   EXPECT_EQ(fake.log()[0], "argv app-server ...");
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_model::test {

class FakeCli {
 public:
  FakeCli()
      : env_{"FAKE_CLI_LOG",   "FAKE_CLI_MODE", "FAKE_CLI_CODEX_CONFIG",
             "VOK_CLAUDE_BIN", "VOK_CODEX_BIN", "TMPDIR"} {
    std::filesystem::create_directories(dir_ / "bin");
    // The programs' working folder lies in the temporary folder: one of this test's own, so
    // that tests running at the same time never see each other's files there.
    std::filesystem::create_directories(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    const auto fake = vok_test::beside_test("vok_model_fake_cli");
    std::filesystem::create_symlink(fake, claude());
    std::filesystem::create_symlink(fake, codex());
    env_.set("FAKE_CLI_LOG", log_path().string())
        .unset("FAKE_CLI_MODE")
        .unset("FAKE_CLI_CODEX_CONFIG")
        .set("VOK_CLAUDE_BIN", claude().string())
        .set("VOK_CODEX_BIN", codex().string());
  }

  std::filesystem::path claude() const { return dir_ / "bin/claude"; }
  std::filesystem::path codex() const { return dir_ / "bin/codex"; }
  std::filesystem::path log_path() const { return dir_ / "fake.log"; }
  const vok_test::TempDir& dir() const { return dir_; }

  // Also written beside the links, for programs started with a cleared environment.
  FakeCli& mode(const std::string& modes) {
    env_.set("FAKE_CLI_MODE", modes);
    std::ofstream(dir_ / "bin/fake.mode") << modes << "\n";
    return *this;
  }
  FakeCli& set(const std::string& name, const std::string& value) {
    env_.set(name, value);
    return *this;
  }

  // Every line the fakes logged so far: "argv ..." per start, then the lines they read.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  vok_test::TempDir dir_;
  vok_test::EnvGuard env_;
};

}  // namespace vok_model::test
