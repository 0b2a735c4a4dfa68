// The sign-in tracker and its login driver: attempts started, joined, shown, given a code,
// cancelled and signed out, over the fake claude and codex programs; their retention and
// the table's bound under a clock the test moves.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "vok_model/authorization/tracker.hpp"
#include "vok_model/cli/status.hpp"

namespace vok_model::authorization {
namespace {

namespace sync = vok_os::sync;
using cli::Cli;
using Kind = AuthorizationError::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kLink =
    "https://claude.com/cai/oauth/authorize?code=true&client_id=9d1c250a&response_type=code"
    "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback&scope=user%3Aprofile"
    "+user%3Ainference&code_challenge=E9Melhoa2Owv&code_challenge_method=S256&state=st4te";
constexpr std::uint64_t kWall = 1'800'000'000;

// A clock that moves only when the test says so.
struct TrackerClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  sync::Deadline origin = sync::Clock::now();
  ClaudeAuthorization::Clock fn() const {
    return [ms = ms, origin = origin] { return origin + std::chrono::milliseconds(ms->load()); };
  }
  void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

ClaudeAuthorization tracker_with(Limits limits = {}, ClaudeAuthorization::Clock now = {},
                                 ClaudeAuthorization::StatusCheck status = {}) {
  return ClaudeAuthorization::make({.limits = limits,
                                    .now = std::move(now),
                                    .wall = [] { return kWall; },
                                    .status = std::move(status)});
}

ClaudeAuthorization::StatusCheck tracker_status(SignInStatus s, std::atomic<int>* calls = nullptr) {
  return [s, calls](Cli) {
    if (calls) ++*calls;
    return StatusOutcome{s, true};
  };
}

// Waits until the attempt's program is gone (cleanup no longer pending) and answers it.
Cleanup tracker_settled(const ClaudeAuthorization& t, const std::string& id) {
  for (;;) {
    std::optional<sync::Watch<std::uint64_t>::Receiver> changed;
    std::optional<Cleanup> done = t.with_state([&](State& s) -> std::optional<Cleanup> {
      const auto found = s.attempts.find(id);
      if (found == s.attempts.end()) return Cleanup::released;
      if (found->second.cleanup != Cleanup::pending) return found->second.cleanup;
      changed.emplace(*found->second.watcher);
      (void)changed->borrow_and_update();
      return std::nullopt;
    });
    if (done) return *done;
    auto woke = changed->changed_until(sync::CancelToken::never(), sync::Clock::now() + 30s);
    if (!woke && woke.error() == sync::WaitError::timed_out) return Cleanup::pending;
  }
}

// Processes whose command line starts with `program`.
std::vector<std::string> tracker_running(const std::filesystem::path& program) {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/cmdline");
    std::string cmdline;
    std::getline(in, cmdline, '\0');
    if (cmdline == program.string()) out.push_back(name);
  }
  ::closedir(proc);
  return out;
}

void tracker_fake_file(const test::FakeCli& fake, const std::string& file,
                       const std::string& text) {
  std::ofstream(fake.dir() / "bin" / file) << text << "\n";
}

bool tracker_logged(const test::FakeCli& fake, std::string_view what) {
  for (const auto& line : fake.log())
    if (line.find(what) != std::string::npos) return true;
  return false;
}

TEST(SignInTracker, StartsAreCheckedBeforeAnythingRuns) {
  std::atomic<int> probes = 0;
  const auto t = tracker_with({}, {}, tracker_status(SignInStatus::SignedIn, &probes));
  const std::string longest(128, 'r');
  struct Case {
    std::string route, owner, listener, request;
    Kind kind;
  };
  const Case cases[] = {
      {"route", "phone", "l1", longest, Kind::AlreadyConnected},
      {"route", "phone", "l1", longest + "r", Kind::InvalidRequest},
      {"route", "phone", "l1", "", Kind::InvalidRequest},
      {"route", "phone", "l1", "req\t1", Kind::InvalidRequest},
      {"", "phone", "l1", "req", Kind::InvalidRequest},
      {"route", "", "l1", "req", Kind::InvalidRequest},
      {"route", "phone", "", "req", Kind::InvalidRequest},
  };
  for (const auto& c : cases) {
    auto begun = t.begin_for(c.route, c.owner, c.listener, Cli::Claude, c.request);
    ASSERT_FALSE(begun) << c.request;
    EXPECT_EQ(begun.error().kind(), c.kind) << c.request.size();
  }
  // One probe; the next starts used its result while it was fresh.
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(t.connection_for(Cli::Claude), ConnectionStatus::Ready);
  EXPECT_EQ(probes.load(), 1);

  const auto unknown = tracker_with({}, {}, tracker_status(SignInStatus::Undetermined));
  EXPECT_EQ(unknown.begin_for("route", "phone", "l1", Cli::Codex, "req").error().kind(),
            Kind::Unavailable);
  EXPECT_EQ(unknown.connection_for(Cli::Codex), ConnectionStatus::Unavailable);
  const AuthorizationError capacity(Kind::Capacity, 7);
  EXPECT_EQ(capacity.code(), "authorization_capacity");
  EXPECT_EQ(capacity.status(), "429 Too Many Requests");
  EXPECT_EQ(capacity.retry_after(), 7u);
}

// claude: the link shown, the pasted code handed to the program, the result checked and kept.
TEST(SignInTracker, AClaudeSignInShowsTheLinkTakesTheCodeAndConnects) {
  test::FakeCli fake;
  fake.mode("signed_out");
  const auto t = tracker_with();
  auto view = t.begin_for("route", "phone", "l1", Cli::Claude, "req-1");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->phase, AttemptPhase::WaitingForCode);
  EXPECT_EQ(view->authorization_url, std::string(kLink));
  EXPECT_EQ(view->display, "Finish signing in to Claude subscription.");
  EXPECT_EQ(view->connection, "claude");
  EXPECT_EQ(view->expires_at, kWall + 600);

  // The same start joins it; any other is refused while it runs, for either program.
  auto again = t.begin_for("route", "phone", "l1", Cli::Claude, "req-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *view);
  EXPECT_EQ(t.begin_for("route", "phone", "l1", Cli::Claude, "req-2").error().kind(),
            Kind::InProgress);
  EXPECT_EQ(t.begin_for("route", "phone", "l1", Cli::Codex, "req-3").error().kind(),
            Kind::InProgress);
  EXPECT_EQ(t.connection_for(Cli::Claude), ConnectionStatus::Authorizing);
  EXPECT_EQ(t.connection_for(Cli::Codex), ConnectionStatus::NeedsAuthorization);
  EXPECT_EQ(tracker_running(fake.claude()).size(), 1u);

  // Another device's or listener's look finds nothing.
  EXPECT_EQ(t.attempt("route", "tablet", "l1", view->id).error().kind(), Kind::Missing);
  EXPECT_EQ(t.attempt("route", "phone", "l2", view->id).error().kind(), Kind::Missing);
  EXPECT_EQ(t.attempt("route", "phone", "l1", "never-issued").error().kind(), Kind::Missing);
  for (const std::string& bad : {std::string(), std::string(4097, 'c'), std::string("a\tb"),
                                 std::string("a\nb"), std::string("a\x7f")})
    EXPECT_EQ(t.submit("route", "phone", "l1", view->id, bad).error().kind(), Kind::InvalidCode);

  auto checking = t.submit("route", "phone", "l1", view->id, "good-code");
  ASSERT_TRUE(checking) << checking.error().message();
  EXPECT_EQ(checking->phase, AttemptPhase::Verifying);
  EXPECT_EQ(checking->display, "Checking your Claude subscription account\u2026");
  EXPECT_EQ(checking->authorization_url, std::nullopt);
  EXPECT_EQ(t.submit("route", "phone", "l1", view->id, "good-code").error().kind(), Kind::CodeUsed);

  EXPECT_EQ(tracker_settled(t, view->id), Cleanup::released);
  auto done = t.attempt("route", "phone", "l1", view->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, AttemptPhase::Ready);
  EXPECT_EQ(done->display, "Claude subscription is connected.");
  // Exactly the code and a line feed, then the end of its input.
  EXPECT_TRUE(tracker_logged(fake, "code good-code"));
  EXPECT_FALSE(tracker_logged(fake, "more input"));
  EXPECT_TRUE(tracker_running(fake.claude()).empty());
  EXPECT_EQ(t.connection_for(Cli::Claude), ConnectionStatus::Ready);
  EXPECT_TRUE(cli::status(Cli::Claude).signed_in);  // the catalog's row sees it too
  EXPECT_EQ(t.begin_for("route", "phone", "l1", Cli::Claude, "req-4").error().kind(),
            Kind::AlreadyConnected);
  // A cancel after the end changes nothing.
  auto cancelled = t.cancel("route", "phone", "l1", view->id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->phase, AttemptPhase::Ready);

  // Signing out runs the program's logout and checks it took.
  ASSERT_TRUE(t.disconnect_for(Cli::Claude));
  EXPECT_TRUE(tracker_logged(fake, "argv auth logout"));
  EXPECT_EQ(t.connection_for(Cli::Claude), ConnectionStatus::NeedsAuthorization);
  EXPECT_FALSE(cli::status(Cli::Claude).signed_in);
}

// codex: the device page and code shown, no code taken, connected once the person approves.
TEST(SignInTracker, ACodexSignInShowsTheDeviceCodeAndConnects) {
  test::FakeCli fake;
  fake.mode("signed_out");
  const auto t = tracker_with();
  auto view = t.begin_for("route", "phone", "l1", Cli::Codex, "req-1");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->phase, AttemptPhase::WaitingForBrowser);
  EXPECT_EQ(view->authorization_url, "https://auth.openai.com/codex/device");
  EXPECT_EQ(view->user_code, "WXYZ-2345");
  EXPECT_EQ(view->display, "Finish signing in to ChatGPT subscription (Codex).");
  EXPECT_EQ(t.submit("route", "phone", "l1", view->id, "WXYZ-2345").error().kind(),
            Kind::InvalidRequest);
  tracker_fake_file(fake, "fake.approve", "yes");
  EXPECT_EQ(tracker_settled(t, view->id), Cleanup::released);
  EXPECT_EQ(t.attempt("route", "phone", "l1", view->id)->phase, AttemptPhase::Ready);
  EXPECT_TRUE(tracker_logged(fake, "argv login status"));
  EXPECT_EQ(t.connection_for(Cli::Codex), ConnectionStatus::Ready);
}

// A login that ended cleanly but whose status cannot be read afterwards fails, and the program
// is listed as one to sign in, not as unavailable.
TEST(SignInTracker, ALoginCheckedWithoutAnAnswerLeavesTheProgramToSignIn) {
  test::FakeCli fake;
  std::atomic<int> calls = 0;
  const auto t = tracker_with({}, {}, [&calls](Cli) {
    return StatusOutcome{++calls == 1 ? SignInStatus::SignedOut : SignInStatus::Undetermined, true};
  });
  auto view = t.begin_for("route", "phone", "l1", Cli::Codex, "req-1");
  ASSERT_TRUE(view) << view.error().message();
  tracker_fake_file(fake, "fake.approve", "yes");
  EXPECT_EQ(tracker_settled(t, view->id), Cleanup::released);
  EXPECT_EQ(t.attempt("route", "phone", "l1", view->id)->phase, AttemptPhase::Failed);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(t.connection_for(Cli::Codex), ConnectionStatus::NeedsAuthorization);
  EXPECT_EQ(calls.load(), 2);
}

// Every way a login ends badly ends the attempt failed, its program gone and the slot free.
TEST(SignInTracker, LoginsThatGoWrongFailAndFreeTheSlot) {
  struct Case {
    std::string mode;
    Cli cli;
    std::string code;  // pasted when the link shows
  };
  const Case cases[] = {
      {"login_silent", Cli::Claude, ""},  // no link in time
      {"login_flood", Cli::Claude, ""},   // too much output
      {"login_exit", Cli::Codex, ""},     // an exit before the prompt
      {"", Cli::Claude, "bad-code"},      // the program refuses the code
  };
  for (const auto& c : cases) {
    test::FakeCli fake;
    fake.mode("signed_out," + c.mode);
    const auto t = tracker_with({.link_wait = 300ms});
    auto view = t.begin_for("route", "phone", "l1", c.cli, "req");
    ASSERT_TRUE(view) << c.mode << ": " << view.error().message();
    if (!c.code.empty()) {
      ASSERT_EQ(view->phase, AttemptPhase::WaitingForCode) << c.mode;
      ASSERT_TRUE(t.submit("route", "phone", "l1", view->id, c.code));
    }
    EXPECT_EQ(tracker_settled(t, view->id), Cleanup::released) << c.mode;
    auto end = t.attempt("route", "phone", "l1", view->id);
    ASSERT_TRUE(end) << c.mode;
    EXPECT_EQ(end->phase, AttemptPhase::Failed) << c.mode;
    EXPECT_EQ(end->display,
              c.cli == Cli::Claude
                  ? "Claude subscription could not be connected. Try again."
                  : "ChatGPT subscription (Codex) could not be connected. Try again.");
    EXPECT_TRUE(tracker_running(c.cli == Cli::Claude ? fake.claude() : fake.codex()).empty())
        << c.mode;
    // Nothing holds the slot: the next start runs a login again.
    EXPECT_EQ(t.with_state([](State& s) { return s.active; }), std::nullopt) << c.mode;
  }
}

// A cancel stops the program's whole group before it answers; a listener's end and a revoked
// device cancel only what they started.
TEST(SignInTracker, CancellingStopsTheWholeProgram) {
  test::FakeCli fake;
  fake.mode("signed_out,login_hang");
  const auto t = tracker_with();
  auto view = t.begin_for("route", "phone", "l1", Cli::Claude, "req-1");
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->phase, AttemptPhase::WaitingForCode);
  EXPECT_FALSE(tracker_running(fake.claude()).empty());
  EXPECT_EQ(t.cancel("route", "tablet", "l1", view->id).error().kind(), Kind::Missing);
  auto cancelled = t.cancel("route", "phone", "l1", view->id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->phase, AttemptPhase::Cancelled);
  EXPECT_EQ(cancelled->display, "Sign-in was cancelled.");
  EXPECT_TRUE(tracker_running(fake.claude()).empty());

  auto next = t.begin_for("route", "phone", "l1", Cli::Claude, "req-2");
  ASSERT_TRUE(next) << next.error().message();
  t.cancel_listener("l2");
  t.cancel_if_owner_revoked("l1", [](std::string_view owner) { return owner == "phone"; });
  EXPECT_EQ(t.attempt("route", "phone", "l1", next->id)->phase, AttemptPhase::WaitingForCode);
  t.cancel_if_owner_revoked("l1", [](std::string_view) { return false; });
  EXPECT_EQ(tracker_settled(t, next->id), Cleanup::released);
  EXPECT_EQ(t.attempt("route", "phone", "l1", next->id)->phase, AttemptPhase::Cancelled);

  auto third = t.begin_for("route", "phone", "l1", Cli::Claude, "req-3");
  ASSERT_TRUE(third) << third.error().message();
  t.cancel_listener("l1");
  EXPECT_EQ(tracker_settled(t, third->id), Cleanup::released);
  EXPECT_EQ(t.attempt("route", "phone", "l1", third->id)->phase, AttemptPhase::Cancelled);
  EXPECT_TRUE(tracker_running(fake.claude()).empty());
}

// A link shown and then left alone expires with the attempt; its program goes with it.
TEST(SignInTracker, ALinkLeftAloneExpires) {
  test::FakeCli fake;
  fake.mode("signed_out,login_hang");
  const TrackerClock clock;
  const auto t = tracker_with({}, clock.fn());
  auto view = t.begin_for("route", "phone", "l1", Cli::Claude, "req-1");
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->phase, AttemptPhase::WaitingForCode);
  clock.advance(600s);
  EXPECT_EQ(tracker_settled(t, view->id), Cleanup::released);
  auto end = t.attempt("route", "phone", "l1", view->id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->phase, AttemptPhase::Expired);
  EXPECT_EQ(end->display, "This sign-in expired. Start again.");
  EXPECT_TRUE(tracker_running(fake.claude()).empty());
}

// Signing out: nothing to do when signed out already; a logout that fails says so and
// changes nothing.
TEST(SignInTracker, SignOutRunsOnlyWhenSignedInAndChecksItsEffect) {
  test::FakeCli fake;
  const auto t = tracker_with();
  fake.mode("logout_fails");
  auto refused = t.disconnect_for(Cli::Codex);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Failed);
  EXPECT_TRUE(tracker_logged(fake, "argv logout"));
  EXPECT_EQ(t.connection_for(Cli::Codex), ConnectionStatus::Ready);

  // The two outputs together may hold at most 65,536 bytes, as for a status check.
  fake.mode("logout_chatty");
  auto chatty = t.disconnect_for(Cli::Claude);
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().kind(), Kind::Failed);
  EXPECT_TRUE(tracker_logged(fake, "argv auth logout"));

  fake.mode("signed_out");
  const std::size_t before = fake.log().size();
  ASSERT_TRUE(t.disconnect_for(Cli::Claude));
  for (std::size_t i = before; i < fake.log().size(); ++i)
    EXPECT_EQ(fake.log()[i].find("logout"), std::string::npos) << fake.log()[i];
  EXPECT_EQ(t.connection_for(Cli::Claude), ConnectionStatus::NeedsAuthorization);

  fake.set("VOK_CLAUDE_BIN", (fake.dir() / "missing").string());
  const auto missing = tracker_with();
  EXPECT_EQ(missing.disconnect_for(Cli::Claude).error().kind(), Kind::Unavailable);
  EXPECT_EQ(missing.connection_for(Cli::Claude), ConnectionStatus::Unavailable);
}

// An attempt whose program may still run keeps the slot: nothing starts beside it.
TEST(SignInTracker, ACancelNobodyReceivedBlocksNewSignIns) {
  const auto t = tracker_with({}, {}, tracker_status(SignInStatus::SignedOut));
  t.with_state([](State& s) {
    auto [tx, rx] = sync::OneShot<Unit>::channel();
    auto [changed_tx, changed_rx] = sync::Watch<std::uint64_t>::channel(0);
    Attempt a;
    a.id = "gone-driver";
    a.route_id = "route";
    a.external_client_id = "phone";
    a.listener_id = "l1";
    a.request_id = "req";
    a.cancel_sender.emplace(std::move(tx));  // its receiver is gone with the driver
    a.changed = std::make_shared<sync::Watch<std::uint64_t>::Sender>(std::move(changed_tx));
    a.watcher.emplace(std::move(changed_rx));
    a.expires_at = sync::Clock::now() + 600s;
    s.attempts.emplace(a.id, std::move(a));
    s.active = "gone-driver";
  });
  t.cancel_listener("l1");
  const auto [state, cleanup, active] = t.with_state([](State& s) {
    const Attempt& a = s.attempts.at("gone-driver");
    return std::tuple{a.state, a.cleanup, s.active};
  });
  EXPECT_EQ(state, AttemptState::Cancelled);
  EXPECT_EQ(cleanup, Cleanup::failed);
  EXPECT_EQ(active, "gone-driver");
  EXPECT_EQ(t.connection_for(Cli::Claude), ConnectionStatus::Unavailable);
  EXPECT_EQ(t.connection_for(Cli::Codex), ConnectionStatus::Unavailable);
  EXPECT_EQ(t.begin_for("route", "phone", "l1", Cli::Codex, "other").error().kind(),
            Kind::InProgress);
  EXPECT_EQ(t.disconnect_for(Cli::Claude).error().kind(), Kind::InProgress);
  EXPECT_EQ(t.cancel("route", "phone", "l1", "gone-driver").error().kind(), Kind::Failed);
}

TEST(SignInTracker, FinishedAttemptsAreKeptForTheirRetention) {
  const auto at = sync::Clock::now();
  const Limits limits;
  Attempt a;
  a.expires_at = at + 600s;
  EXPECT_EQ(retain_until(a, limits), at + 600s);
  a.terminal_at = at + 120s;
  EXPECT_EQ(retain_until(a, limits), at + 600s);
  a.terminal_at = at + 590s;
  EXPECT_EQ(retain_until(a, limits), at + 650s);

  // Terminal states stay as they were set.
  State s;
  Attempt b;
  b.id = "b";
  b.state = AttemptState::Connected;
  b.expires_at = at + 600s;
  b.terminal_at = at;
  s.attempts.emplace("b", std::move(b));
  mark_terminal_locked(s, "b", AttemptState::Cancelled, at + 1s);
  EXPECT_EQ(s.attempts.at("b").state, AttemptState::Connected);
  EXPECT_EQ(s.attempts.at("b").terminal_at, at);
  prune(s, at + 599s, limits);
  EXPECT_EQ(s.attempts.size(), 1u);
  prune(s, at + 600s, limits);
  EXPECT_TRUE(s.attempts.empty());
}

// With 32 attempts kept the next start waits for the earliest to go.
TEST(SignInTracker, TheTableIsBoundedAndSaysWhenToTryAgain) {
  test::FakeCli fake;
  fake.set("VOK_CLAUDE_BIN", (fake.dir() / "missing").string());
  const TrackerClock clock;
  const auto t = tracker_with({}, clock.fn(), tracker_status(SignInStatus::SignedOut));
  std::string first;
  for (int i = 0; i < 32; ++i) {
    auto view = t.begin_for("route", "phone", "l1", Cli::Claude, "req-" + std::to_string(i));
    ASSERT_TRUE(view) << i << ": " << view.error().message();
    EXPECT_EQ(view->phase, AttemptPhase::Failed);  // no program: it failed at once
    if (i == 0) first = view->id;
    clock.advance(1s);
  }
  auto full = t.begin_for("route", "phone", "l1", Cli::Claude, "req-32");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), Kind::Capacity);
  EXPECT_EQ(full.error().retry_after(), 568u);  // the first is kept until 600 s after its start
  // A repeated start is answered from what is kept.
  auto repeated = t.begin_for("route", "phone", "l1", Cli::Claude, "req-0");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->id, first);

  clock.advance(568s);
  EXPECT_EQ(t.attempt("route", "phone", "l1", first).error().kind(), Kind::Missing);
  auto later = t.begin_for("route", "phone", "l1", Cli::Claude, "req-32");
  ASSERT_TRUE(later) << later.error().message();
}

}  // namespace
}  // namespace vok_model::authorization
