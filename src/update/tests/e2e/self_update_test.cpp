// The self-update as a process against an HTTPS release-server stand-in: a signed release
// replaces the program and keeps the old one as ".previous"; an unsigned one never replaces
// it; a process killed (SIGKILL or SIGTERM) while the package comes leaves the old program
// in place and starting, and the next run completes the update.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "../update_fixture.hpp"
#include "vok_test/child_process.hpp"

namespace vok_update::testing {
namespace {

namespace fs = std::filesystem;

std::string script(const std::string& words) {
  return "#!/bin/sh\necho " + words + "\n" + std::string(200'000, '#') + "\n";
}

// What the program at `path` says when it is started.
std::string run(const fs::path& path) {
  std::string out;
  FILE* p = ::popen((path.string() + " 2>&1").c_str(), "r");
  if (!p) return "(not started)";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  return out;
}

struct Program {
  TestCertificate cert;
  ReleaseServer server{cert};
  TestKey key;
  vok_test::TempDir dir;
  fs::path program = dir / "app" / "vok-desktop";

  Program() {
    fs::create_directories(dir / "app");
    vok_test::write_file(program, script("old"));
    fs::permissions(program, fs::perms(0755));
  }
  void publish(const std::string& version, const std::string& package, const TestKey& signer) {
    server.put("/vok/vok-desktop-" + version, package);
    server.put("/vok/latest.json",
               nlohmann::json{{"version", version},
                              {"url", server.url("/vok/vok-desktop-" + version)},
                              {"signature", signer.sign(package)}}
                   .dump());
  }
  vok_test::ChildProcess start() {
    return vok_test::ChildProcess(vok_test::beside_test("vok_update_self_child"),
                                  {server.url("/vok/latest.json"), cert.cert.string(),
                                   key.public_text(), "1.4.0", program.string()});
  }
  // The status lines of a run, to its end.
  static std::vector<nlohmann::json> statuses(vok_test::ChildProcess& child) {
    std::vector<nlohmann::json> out;
    for (auto line = child.line(); !line.empty(); line = child.line())
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "app")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(SelfUpdate, ASignedReleaseReplacesTheProgramAndKeepsThePrevious) {
  Program r;
  r.publish("1.5.0", script("new"), r.key);
  auto child = r.start();
  const auto seen = Program::statuses(child);
  EXPECT_EQ(WEXITSTATUS(child.finish()), 0);
  ASSERT_GE(seen.size(), 4U);
  EXPECT_EQ(seen[0], (nlohmann::json{{"state", "idle"}, {"current", ""}}));
  EXPECT_EQ(seen[1], (nlohmann::json{{"state", "checking"}, {"current", "1.4.0"}}));
  EXPECT_EQ(seen[2]["state"], "downloading");
  EXPECT_EQ(seen[2]["downloaded"], 0);
  EXPECT_EQ(seen[2]["total"], nullptr);
  EXPECT_EQ(seen[seen.size() - 3]["downloaded"], script("new").size());
  EXPECT_EQ(seen[seen.size() - 3]["total"], script("new").size());
  EXPECT_EQ(seen[seen.size() - 2],
            (nlohmann::json{{"state", "installing"}, {"current", "1.4.0"}, {"version", "1.5.0"}}));
  EXPECT_EQ(seen.back(),
            (nlohmann::json{{"state", "ready"}, {"current", "1.4.0"}, {"version", "1.5.0"}}));
  EXPECT_EQ(run(r.program), "new\n");
  EXPECT_EQ(run(r.dir / "app" / "vok-desktop.previous"), "old\n");
  EXPECT_EQ(r.leftovers(), (std::vector<std::string>{"vok-desktop", "vok-desktop.previous"}));

  // The running version again is no update, and an older one is none either.
  for (const char* offered : {"1.4.0", "1.3.9"}) {
    r.publish(offered, script("other"), r.key);
    auto again = r.start();
    EXPECT_EQ(Program::statuses(again).back(),
              (nlohmann::json{{"state", "current"}, {"current", "1.4.0"}}));
    again.finish();
    EXPECT_EQ(run(r.program), "new\n");
  }
}

TEST(SelfUpdate, AnUnsignedReleaseNeverReplacesTheProgram) {
  Program r;
  TestKey stranger;
  r.publish("1.5.0", script("forged"), stranger);
  auto child = r.start();
  const auto seen = Program::statuses(child);
  EXPECT_EQ(WEXITSTATUS(child.finish()), 1);
  EXPECT_EQ(seen.back(),
            (nlohmann::json{{"state", "failed"}, {"current", "1.4.0"}, {"kind", "verification"}}));
  EXPECT_EQ(run(r.program), "old\n");
  EXPECT_EQ(r.leftovers(), (std::vector<std::string>{"vok-desktop"}));

  // A release source that answers what is no release record is a failed check.
  r.server.put("/vok/latest.json", R"({"version":"1.5.0"})");
  auto broken = r.start();
  EXPECT_EQ(Program::statuses(broken).back(),
            (nlohmann::json{{"state", "failed"}, {"current", "1.4.0"}, {"kind", "check"}}));
  broken.finish();
  EXPECT_EQ(run(r.program), "old\n");
}

TEST(SelfUpdate, AKillWhileThePackageComesLeavesTheOldProgramStarting) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    Program r;
    const auto package = script("new");
    r.publish("1.5.0", package, r.key);
    r.server.stall("/vok/vok-desktop-1.5.0", package.size() / 2);
    auto child = r.start();
    ASSERT_TRUE(r.server.wait_stalling()) << sig;
    ::kill(child.pid(), sig);
    child.finish();
    EXPECT_EQ(run(r.program), "old\n") << sig;
    EXPECT_EQ(r.leftovers(), (std::vector<std::string>{"vok-desktop"})) << sig;

    // What an install cut short between its write and its rename leaves is cleared by the
    // next run, which completes the update.
    vok_test::write_file(r.dir / "app" / ".vok-desktop.update-99999", package.substr(0, 1000));
    EXPECT_EQ(run(r.program), "old\n");
    r.server.release_stall();
    auto next = r.start();
    EXPECT_EQ(Program::statuses(next).back()["state"], "ready") << sig;
    next.finish();
    EXPECT_EQ(run(r.program), "new\n") << sig;
    EXPECT_EQ(r.leftovers(), (std::vector<std::string>{"vok-desktop", "vok-desktop.previous"}));
  }
}

}  // namespace
}  // namespace vok_update::testing
