// The permission helper's answer, its tokens, and the steps the guide shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/permissions.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace permissions_test {

namespace permissions = drovik_macos::system::permissions;
using permissions::permission_helper::Operation;
using permissions::permission_helper::parse_response;

std::string answer(std::string_view version, std::string_view token, std::string_view op,
                   std::string_view granted, std::string_view extra = "") {
  return std::string("{\"version\":") + std::string(version) + ",\"token\":\"" +
         std::string(token) + "\",\"operation\":\"" + std::string(op) +
         "\",\"granted\":" + std::string(granted) + std::string(extra) + "}";
}

TEST(PermissionHelper, TheAnswerMustRepeatTheRequest) {
  const std::string t(64, 'a');
  EXPECT_EQ(parse_response(answer("1", t, "accessibility", "false"), Operation::accessibility, t),
            false);
  EXPECT_EQ(
      parse_response(" \n" + answer("1", t, "automation", "true") + "\n", Operation::automation, t),
      true);
  struct Case {
    std::string out;
    std::string reason;
  };
  const std::string upper(64, 'A');
  const Case cases[] = {
      {answer("1", t, "accessibility", "false", ",\"extra\":1"),
       "response had an invalid field set"},
      {"{\"version\":1,\"token\":\"" + t + "\",\"operation\":\"accessibility\"}",
       "response had an invalid field set"},
      {"[1,2,3,4]", "response had an invalid field set"},
      {answer("1.0", t, "accessibility", "false"), "response identity did not match the request"},
      {answer("\"1\"", t, "accessibility", "false"), "response identity did not match the request"},
      {answer("-1", t, "accessibility", "false"), "response identity did not match the request"},
      {answer("1", upper, "accessibility", "false"), "response identity did not match the request"},
      {answer("1", t, "screen_recording", "false"), "response identity did not match the request"},
      {answer("1", t, "accessibility", "\"yes\""), "response omitted the diagnostic grant state"},
      {answer("1", t, "accessibility", "false") + answer("1", t, "accessibility", "false"),
       "response was not exactly one JSON value"},
      {"", "response was not exactly one JSON value"},
  };
  for (const auto& c : cases) {
    const auto r = parse_response(c.out, Operation::accessibility, t);
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().message(), "macOS permission prompt helper returned an invalid response");
    EXPECT_EQ(r.error().platform_detail(), c.reason) << c.out;
    EXPECT_EQ(r.error().code(), drovik_core::ErrorCode::app_unresponsive);
  }
  // Exactly 4096 bytes are read; one more is refused before reading.
  std::string padded = answer("1", t, "accessibility", "true");
  padded.append(4096 - padded.size(), ' ');
  EXPECT_EQ(parse_response(padded, Operation::accessibility, t), true);
  padded.push_back(' ');
  EXPECT_EQ(parse_response(padded, Operation::accessibility, t).error().platform_detail(),
            "response exceeded the protocol size limit");
}

TEST(PermissionHelper, AHelperThatNeverAnswersEndsAtTheDeadline) {
  vok_test::TempDir dir;
  const auto script = dir.path() / "silent";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(script.c_str(), 0700);
  const auto late = permissions::permission_helper::request_from(
      script, Operation::accessibility, *drovik_core::Deadline::detached_after(300));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), drovik_core::ErrorCode::timeout);
  // Its streams are awaited first (standard error first): they stay open while it runs.
  EXPECT_EQ(late.error().message(), "macOS permission prompt helper: timed out draining stderr");
  // One that ends unsuccessfully is refused with what it wrote.
  const auto failing = dir.path() / "failing";
  std::ofstream(failing) << "#!/bin/sh\necho 'no such operation' >&2\nexit 2\n";
  ::chmod(failing.c_str(), 0700);
  const auto refused = permissions::permission_helper::request_from(
      failing, Operation::accessibility, *drovik_core::Deadline::detached_after(10'000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "macOS permission prompt helper rejected its invocation");
  EXPECT_EQ(refused.error().platform_detail(), "no such operation\n");
  EXPECT_EQ((*refused.error().details())["exit_code"], 2);
}

// The helper is told who asks: this process's id and its exact instance.
TEST(PermissionHelper, TheHelperIsGivenTheParentsInstance) {
  vok_test::TempDir dir;
  const auto script = dir.path() / "echoing";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s %s' \"$DROVIK_PERMISSION_PARENT_PID\" "
                           "\"$DROVIK_PERMISSION_PARENT_INSTANCE\" >&2\nexit 3\n";
  ::chmod(script.c_str(), 0700);
  const auto r = permissions::permission_helper::request_from(
      script, Operation::screen_recording, *drovik_core::Deadline::detached_after(10'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().platform_detail(),
            std::to_string(::getpid()) + " " + **drovik_macos::process::token_for_pid(::getpid()));
  EXPECT_EQ((*r.error().details())["exit_code"], 3);
}

// The executable that runs the helper is resolved, and one that cannot be is an error.
TEST(PermissionHelper, AnExecutableThatCannotBeResolvedIsAnError) {
  vok_test::TempDir dir;
  const auto link = dir.path() / "exe";
  std::filesystem::create_symlink(dir.path() / "gone", link);
  const auto r = permissions::permission_helper::canonical_executable(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), drovik_core::ErrorCode::internal);
  EXPECT_EQ(r.error().message(), "Resolve current executable: No such file or directory");
  const auto own = permissions::permission_helper::canonical_executable("/proc/self/exe");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, std::filesystem::canonical(std::filesystem::read_symlink("/proc/self/exe")));
}

TEST(PermissionHelper, TokensAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto token = permissions::permission_helper::random_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(PermissionGuide, StepsNameWhatIsMissingInTheOrderItIsNeeded) {
  drovik_core::PermissionReport all;
  all.accessibility = all.screen_recording = all.automation = all.input_monitoring = "granted";
  EXPECT_TRUE(permissions::steps(all, false).empty());
  drovik_core::PermissionReport none;
  none.accessibility = none.screen_recording = none.automation = none.input_monitoring =
      "unavailable";
  const auto everything = permissions::steps(none, true);
  ASSERT_EQ(everything.size(), 3u);
  EXPECT_EQ(everything[0].bit, 2);
  EXPECT_TRUE(
      everything[0].text.starts_with("VOK uses apps through X11, and this Wayland session"));
  EXPECT_EQ(everything[1].bit, 1);
  EXPECT_EQ(everything[1].command, "sudo apt-get install at-spi2-core");
  EXPECT_EQ(everything[2].bit, 4);
  EXPECT_FALSE(everything[2].command);
  EXPECT_FALSE(permissions::steps(none, false)[0].command);
  // Automation alone is reached through the X display and is no step of its own.
  drovik_core::PermissionReport automation = all;
  automation.automation = "unavailable";
  EXPECT_TRUE(permissions::steps(automation, false).empty());
}

// The guide's window: the steps with the "Not Now" button while something is missing, "You
// are all set" for 2 s once nothing is, and the end after 10 minutes of waiting.
TEST(PermissionGuide, TheWindowShowsTheStepsThenAllSetAndGivesUpAfterTenMinutes) {
  using permissions::permission_guide::GuideLine;
  using permissions::permission_guide::GuideProgress;
  using namespace std::chrono_literals;
  drovik_core::PermissionReport none;
  none.accessibility = none.screen_recording = none.automation = none.input_monitoring =
      "unavailable";
  const auto both = permissions::steps(none, false);
  const auto start = GuideProgress::Clock::time_point{} + 1000s;

  GuideProgress progress(both, start);
  auto page = progress.page();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.front().text, "VOK needs these before it can use your apps:");
  EXPECT_EQ(page.back(), (GuideLine{"Not Now", GuideLine::Kind::button}));
  EXPECT_TRUE(std::ranges::any_of(
      page, [](const GuideLine& l) { return l.text == "   $ sudo apt-get install at-spi2-core"; }));
  // One step done: only the others are listed.
  ASSERT_TRUE(progress.tick({both[0]}, start + 1s));
  EXPECT_FALSE(std::ranges::any_of(
      progress.page(), [](const GuideLine& l) { return l.kind == GuideLine::Kind::command; }));
  // Everything in place: the last page for 2 s, then the end.
  ASSERT_TRUE(progress.tick({}, start + 2s));
  EXPECT_TRUE(progress.all_set());
  EXPECT_EQ(
      progress.page(),
      (std::vector<GuideLine>{{"You are all set", GuideLine::Kind::text},
                              {"drovik can now see and use your apps.", GuideLine::Kind::text}}));
  EXPECT_TRUE(progress.tick({}, start + 3s));
  EXPECT_FALSE(progress.tick({}, start + 4s));

  // Nothing granted: the guide gives up on the first check at 600 s.
  GuideProgress waiting(both, start);
  EXPECT_TRUE(waiting.tick(both, start + 599s));
  EXPECT_FALSE(waiting.tick(both, start + 600s));
}

// The guide's grant check runs off the window's thread, one at a time: asked again while a
// check runs, it starts none; its answer is taken once. Between answers the guide still ends
// on time.
TEST(PermissionGuide, OneGrantCheckRunsAtATimeAndItsAnswerIsTakenOnce) {
  using permissions::Step;
  using permissions::permission_guide::GrantCheck;
  using permissions::permission_guide::GuideProgress;
  using namespace std::chrono_literals;
  std::promise<void> release;
  const std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> calls{0};
  std::mutex m;
  std::condition_variable changed;
  int answers = 0;
  drovik_core::PermissionReport none;
  none.accessibility = none.screen_recording = none.automation = none.input_monitoring =
      "unavailable";
  const auto both = permissions::steps(none, false);
  GrantCheck checks(
      [&] {
        ++calls;
        gate.wait();
        return both;
      },
      [&] {
        std::lock_guard lock(m);
        ++answers;
        changed.notify_all();
      });
  const auto answered = [&](int n) {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return answers == n; });
  };
  checks.start();
  checks.start();
  checks.start();
  EXPECT_FALSE(checks.take()) << "no answer while the check runs";
  release.set_value();
  answered(1);
  auto answer = checks.take();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), both.size());
  EXPECT_FALSE(checks.take()) << "an answer is taken once";
  EXPECT_EQ(calls, 1);
  checks.start();
  answered(2);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(checks.take());

  const auto start = GuideProgress::Clock::time_point{} + 1000s;
  GuideProgress waiting(both, start);
  EXPECT_TRUE(waiting.open_at(start + 599s));
  EXPECT_FALSE(waiting.open_at(start + 600s));
  GuideProgress done(both, start);
  ASSERT_TRUE(done.tick(std::vector<Step>{}, start + 1s));
  EXPECT_TRUE(done.open_at(start + 2s));
  EXPECT_FALSE(done.open_at(start + 3s));
}

}  // namespace permissions_test
