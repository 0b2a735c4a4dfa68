// The tray's menu model, the subscription lines worded from usage
// records, and the subscription menu task with its sources faked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vok_desktop/tray/menu.hpp"
#include "vok_desktop/tray/subscription_menu.hpp"
#include "vok_os/log.hpp"

namespace vok_desktop::tray {
namespace {

using vok_model::usage::UsageWindow;

// The menu as lines: "[id] text", "(text)" for a disabled item, "---" for a separator.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    // Separators are handled first, so an id or text on one would not show in the lines.
    if (i.separator) {
      out.push_back("---");
      continue;
    }
    std::string line = i.id ? "[" + *i.id + "] " : std::string();
    line += i.enabled ? i.text : "(" + i.text + ")";
    out.push_back(line);
  }
  return out;
}

TEST(TrayMenu, TheMenuHasTheSubscriptionsThenTheActions) {
  using V = std::vector<std::string>;
  // An empty list still gives the section, with a placeholder line and the settings item.
  EXPECT_EQ(
      lines(tray_menu("VOK", false, false, std::vector<SubscriptionEntry>{})),
      (V{"(No subscriptions connected)", "---", "[subscription-settings] Manage accounts\u2026",
         "---", "[open] Open VOK", "[quit] Quit VOK"}));
  // With nullopt the whole subscription section is absent, separators included. Both flags are on
  // here, so their extra items appear together.
  EXPECT_EQ(lines(tray_menu("VOK", true, true, std::nullopt)),
            (V{"[compact] Compact chat", "[open] Open VOK", "[computer-stop] Stop Computer",
               "[computer-check] Check message again", "[quit] Quit VOK"}));
  // Only an entry's title carries an id, made from "subscription-" and the entry's own. Its lines
  // follow indented by four spaces, and title and lines are all disabled.
  EXPECT_EQ(lines(tray_menu("VOK", false, false,
                            std::vector<SubscriptionEntry>{
                                {"claude", "Claude \u00b7 a@b.c", {"5h \u00b7 75% left", "Week"}},
                                loading_entry()})),
            (V{"[subscription-claude] (Claude \u00b7 a@b.c)", "(    5h \u00b7 75% left)",
               "(    Week)", "[subscription-loading] (Subscriptions)", "(    Checking\u2026)",
               "---", "[subscription-settings] Manage accounts\u2026", "---", "[open] Open VOK",
               "[quit] Quit VOK"}));
}

// A whole number of seconds, so the division below loses nothing and the reset and age limits in
// the tests are exact.
constexpr std::uint64_t kNow = 1'700'000'000'000;  // ms
constexpr std::uint64_t kNowS = kNow / 1000;

// The report time is in milliseconds, while a window's reset time is in seconds; mixing them up
// would shift the expected lines.
SubscriptionUsage usage_of(std::string account, std::vector<UsageWindow> windows,
                           bool limited = false, std::uint64_t reported = kNow) {
  return SubscriptionUsage{.account = std::move(account),
                           .plan = std::nullopt,
                           .windows = std::move(windows),
                           .limited = limited,
                           .reported_ms = reported};
}

UsageWindow window(std::optional<std::string> bucket, std::optional<std::uint32_t> minutes,
                   std::uint32_t used, std::optional<std::uint64_t> resets_at) {
  return UsageWindow{.bucket = std::move(bucket),
                     .minutes = minutes,
                     .used_percent = used,
                     .resets_at = resets_at};
}

// Builds an entry for one account with one window and returns its first line. The usage record
// must carry the entry's id "a", or it would be ignored.
std::string line_of(UsageWindow w) {
  const auto e = entry("a", "T", AccountState::Active, {usage_of("a", {std::move(w)})}, kNow);
  return e.lines.empty() ? "" : e.lines[0];
}

TEST(SubscriptionLines, EachWindowSaysWhatIsLeftAndWhenItResets) {
  struct Case {
    UsageWindow w;
    const char* line;
  };
  // Time to a reset is rounded up: 90 minutes reads 2h, 1441 minutes reads 2d while 1440 reads 1d,
  // and 59 minutes and one second reads 1h. Window lengths are not rounded: 120 minutes is 2h but
  // 90 stays 90m. Use above 100 percent shows 0% left, and a reset at exactly the current time
  // asks for a refresh.
  const Case cases[] = {
      {window({}, 300, 25, kNowS + 90 * 60), "5h \u00b7 75% left \u00b7 resets in 2h"},
      {window("code", 10080, 120, kNowS + 1441 * 60),
       "code \u00b7 Week \u00b7 0% left \u00b7 resets in 2d"},
      {window("code", 10080, 10, kNowS + 1440 * 60),
       "code \u00b7 Week \u00b7 90% left \u00b7 resets in 1d"},
      {window({}, 90, 0, {}), "90m \u00b7 100% left"},
      {window({}, 45, 0, {}), "45m \u00b7 100% left"},
      {window({}, 120, 0, {}), "2h \u00b7 100% left"},
      {window({}, {}, 0, kNowS + 59 * 60 + 1), "100% left \u00b7 resets in 1h"},
      {window({}, {}, 0, kNowS + 59 * 60), "100% left \u00b7 resets in 59m"},
      {window({}, {}, 40, {}), "60% left"},
      {window({}, {}, 40, kNowS), "60% left \u00b7 refresh needed"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.w), c.line);
}

TEST(SubscriptionLines, StatesAgeLimitsAndTitles) {
  using V = std::vector<std::string>;
  auto lines_of = [](AccountState state, std::vector<SubscriptionUsage> usage) {
    return entry("a", "T", state, usage, kNow).lines;
  };
  const std::vector<SubscriptionUsage> one = {usage_of("a", {window({}, {}, 40, {})})};
  // A state other than Active decides the line by itself; the usable record passed along is not
  // shown.
  EXPECT_EQ(lines_of(AccountState::Reconnecting, one), (V{"Reconnect required"}));
  EXPECT_EQ(lines_of(AccountState::Removing, one), (V{"Removing account"}));
  EXPECT_EQ(lines_of(AccountState::Active, {}), (V{"Usage unavailable"}));
  // A record for another account counts as no record.
  EXPECT_EQ(lines_of(AccountState::Active, {usage_of("other", {})}), (V{"Usage unavailable"}));
  // With no windows, the limit flag decides between the two wordings.
  EXPECT_EQ(lines_of(AccountState::Active, {usage_of("a", {}, true)}), (V{"Limit reached"}));
  EXPECT_EQ(lines_of(AccountState::Active, {usage_of("a", {})}), (V{"Usage unavailable"}));
  // The age line starts at 300 seconds, so 299 leaves it out.
  EXPECT_EQ(lines_of(AccountState::Active, {usage_of("a", {}, true, kNow - 299'000)}),
            (V{"Limit reached"}));
  EXPECT_EQ(lines_of(AccountState::Active, {usage_of("a", {}, true, kNow - 300'000)}),
            (V{"Limit reached", "Reported 5m ago"}));
  // 10,740 seconds are 179 minutes and read 2h: ages are rounded down, where times to a reset are
  // rounded up.
  EXPECT_EQ(lines_of(AccountState::Active, {usage_of("a", {}, true, kNow - 10'740'000)}),
            (V{"Limit reached", "Reported 2h ago"}));
  // The title is cut to 64 characters: the prefix has 9 and 55 of the 80 letters remain. The
  // middle dot takes two bytes but counts once, so a cut by bytes would give another result.
  EXPECT_EQ(
      entry("a", "Claude \u00b7 " + std::string(80, 'n'), AccountState::Active, {}, kNow).title,
      "Claude \u00b7 " + std::string(55, 'n'));
}

// The id is provider, tilde, name, such as "codex~work". Usage records are matched to accounts by
// it, so the fake usage below has to spell it the same way.
ModelAccount account(std::string provider, std::string name,
                     AccountState state = AccountState::Active, bool removed = false) {
  return ModelAccount{.id = provider + "~" + name,
                      .provider = provider,
                      .name = name,
                      .identity = std::nullopt,
                      .revision = 1,
                      .state = state,
                      .removed = removed};
}

TEST(SubscriptionLines, ClaudeFirstThenCodexEachOwnSignInBeforeItsAccounts) {
  // Given out of order on purpose for the sort: codex comes before claude. The removed account and
  // the one of the provider "openai" must not appear in the result.
  const std::vector<ModelAccount> accounts = {account("codex", "work"), account("claude", "home"),
                                              account("claude", "old", AccountState::Active, true),
                                              account("openai", "keys")};
  std::vector<std::string> titles;
  // The computer's own sign-ins come in as provider and identity. Their entries have the bare
  // provider as id, and one without an identity is titled "This computer".
  for (const auto& e :
       entries(accounts, {}, {{"codex", std::nullopt}, {"claude", "me@x.example"}}, kNow))
    titles.push_back(e.id + " " + e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "claude Claude \u00b7 me@x.example", "claude~home Claude \u00b7 home",
                        "codex Codex \u00b7 This computer", "codex~work Codex \u00b7 work"}));
}

// The task with its sources faked: passes counted, refreshes and replacements recorded.
struct Fake {
  // Atomic because the menu's task calls the sources away from the test's thread while the test
  // reads and sets these.
  std::atomic<int> refreshes{0};
  std::atomic<int> replaced{0};
  std::atomic<bool> tray{true};
  std::atomic<bool> refresh_fails{false};
  std::atomic<bool> accounts_fail{false};
  // The refresh outlasts any batch: it waits for its cancel (up to its own limit, `outlasts`),
  // and records new usage only when it was not cancelled by then.
  std::atomic<bool> refresh_outlasts{false};
  // Not atomic, so it may be changed only before a menu starts using the sources.
  std::chrono::milliseconds outlasts{20'000};
  std::atomic<bool> recorded{false};
  std::atomic<int> refreshes_ended{0};
  // The callbacks hold a pointer to this object, so it must outlive the menu. The tests declare
  // the fake first, which makes the menu go first at the end of the scope.
  MenuSources sources() {
    return MenuSources{
        .accounts =
            [this] {
              using Accounts =
                  vok_core::Expected<std::vector<ModelAccount>, vok_core::GeneralError>;
              if (accounts_fail) return Accounts(std::unexpected(vok_core::GeneralError("locked")));
              return Accounts(std::vector<ModelAccount>{account("codex", "work")});
            },
        .usage =
            [] {
              return std::vector<SubscriptionUsage>{
                  usage_of("codex~work", {window({}, {}, 40, {})})};
            },
        .local_agents = [] { return std::vector<LocalAgent>{}; },
        .refresh_codex = [this](const std::optional<ModelAccount>&,
                                const vok_os::sync::CancelToken& cancel)
            -> vok_core::Expected<void, vok_core::GeneralError> {
          // Counted on entry, so refreshes that fail or are cancelled count as well.
          ++refreshes;
          if (refresh_outlasts) {
            std::mutex m;
            std::condition_variable cv;
            // The callback takes the mutex before notifying, so a cancel cannot slip in between
            // the waiter's check and its sleep and be missed. The registration is declared after
            // the mutex and the condition variable, so it is destroyed before them.
            const auto waker = cancel.on_cancel([&] {
              std::lock_guard hold(m);
              cv.notify_all();
            });
            {
              std::unique_lock hold(m);
              // The predicate is checked before sleeping, so a cancel that came earlier ends the
              // wait at once.
              cv.wait_for(hold, outlasts, [&] { return cancel.cancelled(); });
            }
            if (!cancel.cancelled()) recorded = true;
            // Raised after `recorded` is settled, so a test that sees this count can rely on that
            // flag.
            ++refreshes_ended;
            return std::unexpected(vok_core::GeneralError("cancelled"));
          }
          if (refresh_fails) return std::unexpected(vok_core::GeneralError("timed out"));
          return {};
        },
        .now_ms = [] { return kNow; },
    };
  }
  // The replacement answers done at once and with success, before the call returns, so each one
  // counts as applied.
  MenuTarget target() {
    return MenuTarget{.tray_exists = [this] { return tray.load(); },
                      .replace =
                          [this](std::vector<SubscriptionEntry>, std::function<void(bool)> done) {
                            ++replaced;
                            done(true);
                          }};
  }
};

// Polls every 5 milliseconds, up to 2000 times, so about ten seconds at least before giving up.
// The condition may be called many times, the last time for the result, so it must not have side
// effects.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(SubscriptionMenuTask, ReplacesTheMenuOnlyWhenItsLinesChange) {
  Fake fake;
  // Set before the menu is built, because its first pass can begin as soon as it exists.
  fake.refresh_fails = true;
  SubscriptionMenu menu(fake.sources(), fake.target());
  ASSERT_TRUE(eventually([&] { return menu.passes() >= 1; }));
  EXPECT_EQ(fake.refreshes.load(), 1);  // the first pass refreshes
  ASSERT_TRUE(menu.applied());
  // A failed refresh keeps the usage already known and adds a line below it.
  EXPECT_EQ(menu.applied()->at(0).lines,
            (std::vector<std::string>{"60% left", "Could not refresh usage"}));
  // A wake within 15 seconds of the last refresh refreshes nothing and changes no line.
  menu.wake();
  ASSERT_TRUE(eventually([&] { return menu.passes() >= 2; }));
  EXPECT_EQ(fake.refreshes.load(), 1);
  // The second pass produced the same lines, so the target was not called again.
  EXPECT_EQ(fake.replaced.load(), 1);
}

// A refresh still running at the batch's deadline is cancelled: it records nothing, and its
// key counts as failed.
TEST(SubscriptionMenuTask, ARefreshStillRunningAtTheDeadlineIsCancelled) {
  Fake fake;
  fake.refresh_outlasts = true;
  {
    // The batch gets 50 milliseconds while the fake refresh would wait 20 seconds. That is longer
    // than the polling helper normally waits, so the refresh can end in time only by being
    // cancelled.
    SubscriptionMenu menu(fake.sources(), fake.target(), std::chrono::milliseconds(50));
    ASSERT_TRUE(eventually([&] { return menu.passes() >= 1; }));
    ASSERT_TRUE(menu.applied());
    EXPECT_EQ(menu.applied()->at(0).lines,
              (std::vector<std::string>{"60% left", "Could not refresh usage"}));
    // The pass does not have to wait for the cancelled refresh to return, so its end is awaited
    // separately before the flags are read.
    ASSERT_TRUE(eventually([&] { return fake.refreshes_ended.load() == 1; }));
  }
  EXPECT_EQ(fake.refreshes.load(), 1);
  // The flag is set only when the wait ran out without a cancel, so false shows that the cancel
  // arrived first.
  EXPECT_FALSE(fake.recorded.load());
}

// The menu's warnings are the shell's: its log target, its text, the failure as "error".
TEST(SubscriptionMenuTask, UnreadableAccountsAreTheShellsWarning) {
  // Installed before the menu starts, so that a warning from the very first pass is caught.
  vok_os::log::Capture capture;
  Fake fake;
  fake.accounts_fail = true;
  SubscriptionMenu menu(fake.sources(), fake.target());
  ASSERT_TRUE(eventually([&] { return menu.passes() >= 1; }));
  ASSERT_TRUE(menu.applied());
  // When the accounts cannot be read, the menu still gets an entry in their place instead of
  // staying empty.
  EXPECT_EQ(menu.applied()->at(0).id, "unavailable");
  std::vector<std::string> warned;
  // Other levels are skipped. Of the fields only the first one's name is kept, since the test is
  // about the key and not the failure's wording.
  for (const auto& e : capture.events())
    if (e.level == vok_os::log::Level::warn)
      warned.push_back(e.target + " " + e.message + " " +
                       (e.fields.empty() ? std::string() : e.fields[0].first));
  // Guards the index below.
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0], "vok_ui::desktop VOK could not read subscription accounts error");
}

TEST(SubscriptionMenuTask, EndsWhenTheTrayIsGone) {
  Fake fake;
  fake.tray = false;
  SubscriptionMenu menu(fake.sources(), fake.target());
  ASSERT_TRUE(eventually([&] { return menu.ended(); }));
  // The tray is looked for before any pass is completed, so a missing tray ends the task with
  // nothing counted and nothing replaced.
  EXPECT_EQ(menu.passes(), 0u);
  EXPECT_EQ(fake.replaced.load(), 0);
}

}  // namespace
}  // namespace vok_desktop::tray
