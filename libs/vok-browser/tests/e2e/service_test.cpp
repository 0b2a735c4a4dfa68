// The browser service with the real browser: pages per owner and per kind, the signed-in
// lease, release, restarts of a killed browser and replacement of a closed page. One
// service (and so one fresh browser) serves most cases of this file.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser_support.hpp"
#include "fixture_site.hpp"
#include "vok_browser/service.hpp"
#include "vok_browser/surface.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_browser {
namespace {

using namespace std::chrono_literals;

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vok_test::TempDir();
    service_ = BrowserService::create(testing::FixtureSite::options(dir_->path() / "browser"));
  }
  static void TearDownTestSuite() {
    service_.reset();
    delete dir_;
  }
  static std::set<std::string> targets(const std::shared_ptr<cdp::Chrome>& chrome) {
    std::set<std::string> out;
    auto all = chrome->call("Target.getTargets", Json::object());
    EXPECT_TRUE(all.has_value());
    for (const auto& info : (*all)["targetInfos"])
      if (info["type"] == "page") out.insert(info["targetId"].get<std::string>());
    return out;
  }

  // Closing is announced before it is done: waits up to 10 s for the target to go.
  static bool closes(const std::shared_ptr<cdp::Chrome>& chrome, const std::string& target) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (targets(chrome).contains(target))
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  static inline vok_test::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<BrowserService> service_;
};

TEST_F(Service, EveryOwnerHasItsOwnPageInItsOwnContext) {
  auto a = service_->page("agent:a", Kind::fresh);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto again = service_->page("agent:a", Kind::fresh);
  auto b = service_->page("agent:b", Kind::fresh);
  ASSERT_TRUE(again.has_value() && b.has_value());
  EXPECT_EQ(again->target, a->target);
  EXPECT_EQ(again->session, a->session);
  ASSERT_TRUE(a->context && b->context);
  EXPECT_NE(*a->context, *b->context);
  EXPECT_EQ(a->chrome, b->chrome);  // one browser process
  EXPECT_EQ(a->eval("1 + 1").value(), 2);
  ASSERT_TRUE(service_->release("agent:a").has_value());
  ASSERT_TRUE(service_->release("agent:b").has_value());
  EXPECT_TRUE(closes(a->chrome, a->target));
  ASSERT_TRUE(service_->release("agent:never").has_value());
}

TEST_F(Service, TheSignedInBrowserIsSeparateAndChosenPerOwner) {
  auto blank = service_->current("agent:c");
  ASSERT_TRUE(blank.has_value()) << blank.error().message();
  EXPECT_TRUE(blank->context.has_value());
  service_->choose("agent:c", Kind::signed_in);
  auto signed_in = service_->current("agent:c");
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
  EXPECT_FALSE(signed_in->context.has_value());
  EXPECT_NE(signed_in->chrome, blank->chrome);
  EXPECT_EQ(service_->chosen("agent:c"), Kind::signed_in);
  ASSERT_TRUE(service_->release("agent:c").has_value());
  EXPECT_TRUE(closes(signed_in->chrome, signed_in->target));
  EXPECT_EQ(service_->chosen("agent:c"), Kind::fresh);
}

TEST_F(Service, AClosedPageIsReplacedByAWorkingOne) {
  auto page = service_->page("agent:d", Kind::fresh).value();
  Json close = Json::object();
  close["targetId"] = page.target;
  ASSERT_TRUE(page.chrome->call("Target.closeTarget", close).has_value());
  ASSERT_TRUE(closes(page.chrome, page.target));
  auto replaced = service_->page("agent:d", Kind::fresh);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_NE(replaced->target, page.target);
  EXPECT_EQ(replaced->eval("'ok'").value(), "ok");
  (void)service_->release("agent:d");
}

TEST_F(Service, AKilledBrowserStartsAgainOnANewProfileAndEndsThePersonsViews) {
  auto person = service_->page("person:7", Kind::fresh).value();
  auto agent = service_->page("agent:e", Kind::fresh).value();
  const auto root = dir_->path() / "browser";
  std::vector<std::filesystem::path> before;
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().filename().string().starts_with("fresh")) before.push_back(e.path());
  ASSERT_EQ(before.size(), 1u);
  const pid_t old_pid = *agent.chrome->pid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  ASSERT_TRUE(testing::exits_within(old_pid, 10s));

  auto again = service_->page("agent:e", Kind::fresh);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(*again->chrome->pid(), old_pid);
  EXPECT_EQ(again->eval("2 * 3").value(), 6);
  EXPECT_FALSE(std::filesystem::exists(before[0]));
  EXPECT_EQ(service_->surface("7").snapshot(800, 600).error().message(),
            "the browser page ended; open its address again");
  (void)service_->release("agent:e");
  (void)service_->release("person:7");
}

TEST(ServiceLease, TheSignedInBrowserServesOneOwnerAtATime) {
  vok_test::TempDir dir;
  auto options = testing::FixtureSite::options(dir.path());
  options.lease_idle = 400ms;
  options.lease_wait = 100ms;
  auto service = BrowserService::create(options);
  ASSERT_TRUE(service->page("agent:a", Kind::signed_in).has_value());
  // B may not take it while A used it less than the idle time ago.
  const auto busy = service->page("agent:b", Kind::signed_in);
  EXPECT_EQ(busy.error().kind(), BrowserError::Kind::busy);
  EXPECT_EQ(busy.error().message(),
            "the signed-in browser stayed in use by agent:a; try again later or use a fresh "
            "browser");
  // A asks again without waiting; B gets it once A has been idle long enough.
  ASSERT_TRUE(service->page("agent:a", Kind::signed_in).has_value());
  options.lease_wait = 10s;
  options.root = dir.path() / "patient";  // a profile serves one browser at a time
  auto patient = BrowserService::create(options);
  ASSERT_TRUE(patient->page("agent:a", Kind::signed_in).has_value());
  EXPECT_TRUE(patient->page("agent:b", Kind::signed_in).has_value());
  // Releasing the holder frees it at once.
  ASSERT_TRUE(patient->release("agent:b").has_value());
  patient->touch("agent:a");
  EXPECT_TRUE(patient->page("agent:c", Kind::signed_in).has_value());
}

// The signed-in browser has a window unless headless was asked: started on an X server of
// the test's own (Xvfb), without --headless.
TEST(ServiceVisible, TheSignedInBrowserStartsWithAWindow) {
  vok_test::TempDir dir;
  vok_test::ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp"});
  const std::string display = xvfb.line();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  vok_test::EnvGuard env;
  env.set("DISPLAY", ":" + display);
  auto options = testing::FixtureSite::options(dir.path());
  options.signed_in_headless = false;
  auto service = BrowserService::create(options);
  auto page = service->page("agent:a", Kind::signed_in);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->eval("typeof window.outerWidth").value(), "number");
  std::ifstream cmdline("/proc/" + std::to_string(*page->chrome->pid()) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.find("--headless"), std::string::npos);
  EXPECT_NE(args.find("--user-data-dir=" + (dir.path() / "signed-in").string()), std::string::npos);
  page = std::unexpected(BrowserError(BrowserError::Kind::closed, "released"));
  service.reset();
  xvfb.kill();
}

// Starts are one at a time for the whole service, also of the two kinds: a signed-in start
// asked for while the fresh browser starts begins only once that start is over. The
// "browser" is a script that logs its start and then runs the real one; the fresh start
// waits (up to 5 s) for a signed-in start to begin before it goes on.
TEST(ServiceLock, BrowsersOfBothKindsStartOneAtATime) {
  namespace fs = std::filesystem;
  vok_test::TempDir dir;
  const fs::path log = dir.path() / "starts";
  const fs::path go = dir.path() / "go";
  const fs::path exe = dir.path() / "chromium-logged";
  {
    std::ofstream script(exe);
    script << "#!/bin/sh\n"
           << "case \"$*\" in *signed-in*) kind=signed-in ;; *) kind=fresh ;; esac\n"
           << "echo \"begin $kind\" >> '" << log.string() << "'\n"
           << "if [ $kind = fresh ]; then i=0; while [ ! -e '" << go.string()
           << "' ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; else touch '" << go.string()
           << "'; fi\n"
           << "echo \"end $kind\" >> '" << log.string() << "'\n"
           << "exec '" << testing::real_browser().string() << "' \"$@\"\n";
  }
  fs::permissions(exe, fs::perms::owner_all);
  auto options = testing::FixtureSite::options(dir.path() / "root");
  options.exe = exe;
  auto service = BrowserService::create(options);

  auto fresh =
      std::async(std::launch::async, [&] { return service->page("agent:a", Kind::fresh); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (!fs::exists(log)) {
    const auto failed = fresh.get();
    FAIL() << "the fresh start did not begin: "
           << (failed ? std::string("a page") : failed.error().message());
  }
  const auto signed_in = service->page("agent:b", Kind::signed_in);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
  const auto page = fresh.get();
  ASSERT_TRUE(page.has_value()) << page.error().message();

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"begin fresh", "end fresh", "begin signed-in",
                                             "end signed-in"}));
}

TEST(ServiceLease, AFailedStartKeepsTheLeaseWithItsOwner) {
  vok_test::TempDir dir;
  auto options = testing::FixtureSite::options(dir.path());
  options.exe = "/bin/true";
  options.lease_wait = 0ms;
  auto service = BrowserService::create(options);
  const auto late = service->page("agent:a", Kind::signed_in);
  EXPECT_EQ(late.error().kind(), BrowserError::Kind::unavailable);
  EXPECT_EQ(late.error().message(), "the browser did not start within 10 s");
  // The lease was taken first and stays with its owner until it idles or is released.
  EXPECT_EQ(service->page("agent:b", Kind::signed_in).error().message(),
            "the signed-in browser stayed in use by agent:a; try again later or use a fresh "
            "browser");

  options.exe.reset();
  auto none = BrowserService::create(options);
  const auto missing = none->page("agent:a", Kind::fresh);
  EXPECT_EQ(missing.error().kind(), BrowserError::Kind::unavailable);
  EXPECT_EQ(missing.error().message(),
            "no Chrome, Edge or Brave found on this computer (set VOK_BROWSER_BIN to one)");
  EXPECT_TRUE(none->serve_local_pages([](const auto&) { return std::vector<std::uint16_t>{1}; }));
  EXPECT_FALSE(none->serve_local_pages([](const auto&) { return std::vector<std::uint16_t>{2}; }));
  EXPECT_EQ((*none->local_pages())(dir.path()), std::vector<std::uint16_t>{1});
}

}  // namespace
}  // namespace vok_browser
