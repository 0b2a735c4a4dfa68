// Finding and starting the real browser: its arguments, the pipe connection, the end of
// its whole process group on release, a browser killed from outside, a program killed with
// SIGKILL (no browser outlives it), and the sweep of browsers an earlier run left.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "browser_support.hpp"
#include "vok_browser/cdp/chrome.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_browser::cdp {
namespace {

using namespace std::chrono_literals;
using vok_os::env::Vars;

TEST(FindBrowser, TheVariableWinsAndAValueNamingNoFileMeansNoBrowser) {
  vok_test::TempDir dir;
  const auto file = dir.path() / "not-a-browser";
  std::ofstream(file) << "x";
  EXPECT_EQ(find_browser(Vars::of({{"VOK_BROWSER_BIN", file.string()}})), file);
  EXPECT_EQ(find_browser(Vars::of({{"VOK_BROWSER_BIN", dir.path().string()}})), std::nullopt);
  EXPECT_EQ(find_browser(Vars::of({{"VOK_BROWSER_BIN", (dir.path() / "missing").string()}})),
            std::nullopt);
  EXPECT_EQ(find_browser(Vars::of({{"VOK_BROWSER_BIN", ""}})), std::nullopt);
  // Unset: a Chromium-family browser on PATH (this machine has Debian's chromium).
  EXPECT_TRUE(find_browser(Vars::of({})).has_value());
}

TEST(LaunchArguments, HeadlessAndRootEachAddTheirOwn) {
  const LaunchOptions visible{.exe = "b", .profile = "/p", .headless = false};
  const std::vector<std::string> base{
      "--user-data-dir=/p",         "--remote-debugging-pipe",         "--no-first-run",
      "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
      "--password-store=basic"};
  auto expected = base;
  expected.push_back("about:blank");
  EXPECT_EQ(launch_arguments(visible, false), expected);

  LaunchOptions headless = visible;
  headless.headless = true;
  headless.extra = {"--host-resolver-rules=MAP *.test 127.0.0.1"};
  expected = base;
  for (const char* a : {"--headless=new", "--window-size=1280,900", "--no-sandbox",
                        "--host-resolver-rules=MAP *.test 127.0.0.1", "about:blank"})
    expected.push_back(a);
  EXPECT_EQ(launch_arguments(headless, true), expected);
}

TEST(Launch, ARealBrowserAnswersOverThePipeAndEndsWithItsWholeGroup) {
  vok_test::TempDir dir;
  const auto profile = dir.path() / "browser" / "fresh-1";
  auto chrome = Chrome::launch({.exe = testing::real_browser(), .profile = profile});
  ASSERT_TRUE(chrome.has_value()) << chrome.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto version = (*chrome)->call("Browser.getVersion", Json::object());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_TRUE((*version)["product"].get<std::string>().find("Chrome/") == 0);
  EXPECT_TRUE((*chrome)->alive());
  EXPECT_EQ((*chrome)->call("No.such", Json::object()).error().message(),
            "No.such: 'No.such' wasn't found");

  const pid_t pid = *(*chrome)->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  const auto members = testing::processes_with(profile.string());
  EXPECT_GE(members.size(), 2u);  // the browser and its helpers
  chrome->reset();
  EXPECT_TRUE(testing::all_exit_within(members, 10s));
}

// The browser and every helper it starts get none of the application's settings or keys: a
// project process reading their environment finds none of them.
TEST(Launch, TheBrowserAndItsHelpersInheritNoSettingsOrKeys) {
  vok_test::EnvGuard env{"VOK_SECRETS_KEY", "CANARY_API_KEY"};
  env.set("VOK_SECRETS_KEY", "canary-secrets").set("CANARY_API_KEY", "canary-key");
  vok_test::TempDir dir;
  const auto profile = dir.path() / "browser" / "fresh-env";
  auto chrome = Chrome::launch({.exe = testing::real_browser(), .profile = profile});
  ASSERT_TRUE(chrome.has_value()) << chrome.error().message();
  const auto members = testing::processes_with(profile.string());
  ASSERT_GE(members.size(), 2u);
  for (const pid_t pid : members) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (environ.empty()) continue;  // it ended meanwhile
    EXPECT_EQ(environ.find("canary"), std::string::npos) << pid;
    // The browser itself starts from the inherited environment (its helpers may trim theirs).
    if (pid == *(*chrome)->pid()) {
      EXPECT_NE(environ.find("PATH="), std::string::npos);
    }
  }
}

TEST(Launch, ABrowserKilledFromOutsideFailsItsCallsAtOnce) {
  vok_test::TempDir dir;
  auto chrome = Chrome::launch({.exe = testing::real_browser(), .profile = dir.path() / "p"});
  ASSERT_TRUE(chrome.has_value()) << chrome.error().message();
  (*chrome)->set_call_limit(10min);  // only the end of the connection can answer in time
  ASSERT_EQ(::kill(*(*chrome)->pid(), SIGKILL), 0);
  const auto failed = (*chrome)->call("Target.getTargets", Json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message() == "the browser closed" ||
              failed.error().message() == "Target.getTargets: the browser closed")
      << failed.error().message();
  EXPECT_FALSE((*chrome)->alive());
}

TEST(Launch, AProgramThatIsNotABrowserFailsToStart) {
  vok_test::TempDir dir;
  auto chrome = Chrome::launch({.exe = "/bin/true", .profile = dir.path() / "p"});
  ASSERT_FALSE(chrome.has_value());
  EXPECT_EQ(chrome.error().message(), "the browser did not start within 10 s");
  auto missing = Chrome::launch({.exe = dir.path() / "none", .profile = dir.path() / "p"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("could not start " +
                                                    (dir.path() / "none").string() + ": "))
      << missing.error().message();
}

// Run as a helper process by the test below: starts a browser, prints its pid and waits to
// be killed.
TEST(Launch, HelperHoldsABrowserUntilKilled) {
  const char* root = std::getenv("VOK_BROWSER_TEST_HELPER");
  if (!root) return;  // only as the helper
  auto chrome = Chrome::launch(
      {.exe = testing::real_browser(), .profile = std::filesystem::path(root) / "fresh-helper"});
  ASSERT_TRUE(chrome.has_value());
  std::printf("%d\n", *(*chrome)->pid());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
}

TEST(Launch, NoBrowserOutlivesAProgramKilledWithSigkill) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_BROWSER_TEST_HELPER", dir.path().string());
  vok_test::ChildProcess helper(vok_test::beside_test("vok_browser_e2e"),
                                {"--gtest_filter=Launch.HelperHoldsABrowserUntilKilled"});
  std::string line;
  while ((line = helper.line()).find_first_not_of("0123456789") != std::string::npos &&
         !line.empty()) {
  }
  ASSERT_FALSE(line.empty());
  const auto members = testing::processes_with((dir.path() / "fresh-helper").string());
  ASSERT_FALSE(members.empty());
  helper.kill();
  EXPECT_TRUE(testing::all_exit_within(members, 10s));
  // A helper the browser started after `members` was listed ends with it, a moment later.
  EXPECT_TRUE(testing::none_with_within((dir.path() / "fresh-helper").string(), 10s));
}

TEST(SweepProfiles, EndsOrphanedBrowsersOfTheRootOnly) {
  vok_test::TempDir dir;
  const std::string ours = "--user-data-dir=" + (dir.path() / "fresh-9-1").string();
  const std::string other = "--user-data-dir=" + (dir.path() / "elsewhere" / "fresh").string();
  // The profile folder a browser of the root runs on (a browser makes it as it starts).
  std::filesystem::create_directories(dir.path() / "fresh-9-1");
  // Orphans: started by a shell that exits at once, each leading a group of its own.
  for (const std::string& arg : {ours, other})
    ASSERT_EQ(std::system(("setsid sh -c 'sleep 60; :' '" + arg + "' >/dev/null 2>&1 &").c_str()),
              0);
  // A browser of a living program (this one): left alone.
  vok_test::ChildProcess living("/usr/bin/setsid", {"sh", "-c", "read x; :", ours + "-living"});
  std::vector<pid_t> orphans, others;
  while ((orphans = testing::processes_with(ours)).size() < 2 ||
         (others = testing::processes_with(other)).empty())
    std::this_thread::yield();
  EXPECT_EQ(sweep_profiles(dir.path()), 1u);
  std::vector<pid_t> swept;
  for (pid_t pid : orphans)
    if (pid != living.pid()) swept.push_back(pid);
  EXPECT_TRUE(testing::all_exit_within(swept, 10s));
  EXPECT_EQ(testing::processes_with(ours + "-living").size(), 1u);
  for (pid_t pid : testing::processes_with(other)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vok_browser::cdp
