// The bounded runner on real child processes: its budget split, its capture limit with the
// tail kept, a descendant holding a stream open past the child's exit, a child that ignores
// SIGTERM, and a drain thread that throws or cannot be started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "drovik_macos/system/subprocess.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace subprocess_test {

namespace sp = drovik_macos::system::subprocess;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

drovik_core::Deadline after(std::uint64_t ms) {
  return *drovik_core::Deadline::detached_after(ms);
}

vok_os::process::Command shell(const std::string& script) {
  vok_os::process::Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// Running: not gone and not a zombie (a killed descendant waits for its new parent to reap it).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Subprocess, AQuarterOfTheTimeLeftAtMost250msIsForCleanup) {
  EXPECT_EQ(sp::cleanup_budget(2s), 250ms);
  EXPECT_EQ(sp::cleanup_budget(400ms), 100ms);
  EXPECT_EQ(sp::cleanup_budget(0ms), 0ms);
}

TEST(Subprocess, NoTimeLeftStartsNothing) {
  vok_test::TempDir dir;
  const auto mark = dir.path() / "started";
  auto c = shell("touch '" + mark.string() + "'");
  auto r = sp::run_with_deadline(c, "probe", after(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::timeout);
  EXPECT_EQ(r.error().message(), "probe has no subprocess cleanup budget");
  EXPECT_EQ(r.error().suggestion(), "The target application may be busy or unresponsive");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(Subprocess, TheStatusAndBothStreamsComeBack) {
  auto c = shell("printf out; printf err >&2; exit 4");
  auto r = sp::run_with_deadline(c, "probe", after(10'000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code(), 4);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

TEST(Subprocess, EightMiBPassAndOneByteMoreIsRefusedWithItsTail) {
  auto exact = shell("head -c 8388608 /dev/zero");
  auto fits = sp::run_with_deadline(exact, "probe", after(20'000));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->out.size(), sp::kCaptureLimit);
  auto over = shell("head -c 8388608 /dev/zero; printf 'the end'");
  auto refused = sp::run_with_deadline(over, "probe", after(20'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(refused.error().message(), "probe: subprocess output exceeded the capture limit");
  const auto& d = *refused.error().details();
  EXPECT_EQ(d["kind"], "subprocess_output_limit");
  EXPECT_EQ(d["limit_bytes"], 8388608);
  EXPECT_EQ(d["stdout_exceeded"], true);
  EXPECT_EQ(d["stderr_exceeded"], false);
  const std::string tail = d["stdout_tail"].get<std::string>();
  EXPECT_EQ(tail.size(), sp::kTailLimit);
  EXPECT_TRUE(tail.ends_with("the end"));
}

// The child exits, a background process of its group keeps its streams: the drain times out
// at the work deadline and the whole group is killed.
TEST(Subprocess, ADescendantHoldingTheStreamsIsKilledWithTheGroup) {
  vok_test::TempDir dir;
  const auto pidfile = dir.path() / "pid";
  auto c = shell("sleep 30 & echo $! > '" + pidfile.string() + "'; exit 0");
  const auto started = std::chrono::steady_clock::now();
  auto r = sp::run_with_deadline(c, "probe", after(1000));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::timeout);
  EXPECT_EQ(r.error().message(), "probe: timed out draining stderr");
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 700ms);  // the work deadline: 250 ms before the deadline
  std::string text;
  std::ifstream(pidfile) >> text;
  ASSERT_FALSE(text.empty());
  const pid_t background = std::stoi(text);
  for (int i = 0; i < 100 && alive(background); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(background));
}

TEST(Subprocess, AChildThatIgnoresSigtermIsKilled) {
  vok_test::TempDir dir;
  const auto pidfile = dir.path() / "pid";
  auto c = shell("trap '' TERM; echo $$ > '" + pidfile.string() + "'; exec sleep 30");
  auto r = sp::run_with_deadline(c, "probe", after(600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "probe: timed out draining stderr");
  EXPECT_FALSE(r.error().platform_detail().has_value()) << *r.error().platform_detail();
  std::string text;
  std::ifstream(pidfile) >> text;
  ASSERT_FALSE(text.empty());
  EXPECT_FALSE(alive(std::stoi(text)));
}

// A drain thread that ends by an exception, or cannot be started, is the run's error for its
// stream, never the end of the program nor a child left running: the group is stopped.
TEST(Subprocess, ADrainThatFailsStopsTheRunWithItsStream) {
  struct Case {
    const char* what;
    sp::DrainHooks hooks;
    std::string message;
  };
  const auto throws_on = [](std::string stream) {
    return [stream](std::string_view s) {
      if (s == stream)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  };
  const std::vector<Case> cases = {
      {"a drain thread that throws",
       {nullptr, throws_on("stderr")},
       "probe: stderr drain thread panicked"},
      {"a drain thread that cannot start", {throws_on("stdout"), nullptr}, "probe: missing stdout"},
  };
  for (const auto& c : cases) {
    vok_test::TempDir dir;
    const auto pidfile = dir.path() / "pid";
    sp::set_drain_hooks_for_testing(c.hooks);
    // The child writes its pid (unless it is stopped before it does) and then waits.
    auto child = shell("echo $$ > '" + pidfile.string() + "'; exec sleep 30");
    auto r = sp::run_with_deadline(child, "probe", after(10'000));
    sp::set_drain_hooks_for_testing({});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::internal) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    std::string text;
    std::ifstream(pidfile) >> text;
    if (!text.empty()) {
      EXPECT_FALSE(alive(std::stoi(text))) << c.what;
    }
  }
}

}  // namespace subprocess_test
