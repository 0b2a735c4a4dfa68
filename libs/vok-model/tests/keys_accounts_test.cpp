// The process-wide key source, model accounts through it, leases, process stoppers, the
// environment of an account's programs and the account-bound providers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <latch>
#include <thread>

#include "fake_key_source.hpp"
#include "vok_connect/model_accounts/leases.hpp"
#include "vok_model/accounts/account_provider.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_os/process/command.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_model {
namespace {

using accounts::AccountState;
using accounts::ModelAccount;
using testing::InstalledSource;

// Follows "<provider> error: " in the messages checked below, so expectations put the account's
// own provider name in front of it.
constexpr std::string_view kUnavailable =
    "This account is unavailable. Choose an account or reconnect it in Models.";

// Builds an account whose id joins provider and uuid with "~", so "openai" and "3f0c" would give
// "openai~3f0c". The defaults, revision 1 and Active, describe a usable account; it becomes known
// to the code under test once it is put in the fake source's list.
ModelAccount account(std::string provider, std::string uuid, std::uint64_t revision = 1,
                     AccountState state = AccountState::Active) {
  return ModelAccount{
      provider + "~" + uuid, provider, "Work", std::nullopt, revision, state, false};
}

TEST(Keys, EnvironmentFirstThenSource) {
  vok_test::EnvGuard env;
  env.unset("OPENAI_API_KEY");
  {
    // The source is shared by the whole process, so the earlier one is kept and put back at the
    // end of the block; otherwise later code would run with none.
    const auto before = keys::source();
    keys::set_source(nullptr);
    EXPECT_EQ(keys::api_key("OPENAI_API_KEY"), std::nullopt);
    EXPECT_FALSE(keys::has_api_key("OPENAI_API_KEY"));
    EXPECT_EQ(keys::source(), nullptr);
    // Having no source counts as having no accounts: the list succeeds and is empty. A source that
    // fails to read gives an error instead, as AcceptanceRules shows.
    EXPECT_TRUE(accounts::list().value().empty());
    keys::set_source(before);
  }
  InstalledSource s;
  s.fake->keys["OPENAI_API_KEY"] = "saved";
  EXPECT_EQ(keys::api_key("OPENAI_API_KEY"), "saved");
  EXPECT_TRUE(keys::has_api_key("OPENAI_API_KEY"));
  // A value made only of spaces counts as unset and falls through to the source. A value with
  // other text wins and comes back untrimmed, so " env " keeps its spaces.
  env.set("OPENAI_API_KEY", "   ");
  EXPECT_EQ(keys::api_key("OPENAI_API_KEY"), "saved");
  env.set("OPENAI_API_KEY", " env ");
  const int calls = s.fake->key_calls;
  EXPECT_EQ(keys::api_key("OPENAI_API_KEY"), " env ");
  EXPECT_EQ(s.fake->key_calls, calls);  // the source was not asked
  // A handle taken before a replacement keeps working.
  const auto held = keys::source();
  InstalledSource second;
  EXPECT_EQ(keys::source(), second.fake);
  EXPECT_EQ(held->key("OPENAI_API_KEY"), "saved");
}

TEST(Accounts, AcceptanceRules) {
  InstalledSource s;
  const auto current = account("openai", "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", 4);
  s.fake->accounts = {current};
  s.fake->account_keys[current.id] = "sk-acct";
  // The provider is the part of the id before "~"; an id without "~" is returned whole.
  EXPECT_EQ(accounts::provider(current.id), "openai");
  EXPECT_EQ(accounts::provider("openai"), "openai");
  EXPECT_EQ(accounts::unavailable("codex~x").message(),
            "codex error: This account is unavailable. Choose an account or reconnect it in "
            "Models.");
  EXPECT_TRUE(accounts::check(current));
  EXPECT_EQ(accounts::key(current).value(), "sk-acct");
  // Only the revision differs from the listed account, 3 against 4, and that is enough for both
  // check and key to refuse the copy.
  auto stale = current;
  stale.revision = 3;
  EXPECT_EQ(accounts::check(stale).error().message(),
            fmt::format("openai error: {}", kUnavailable));
  EXPECT_FALSE(accounts::key(stale));
  s.fake->accounts[0].state = AccountState::Reconnecting;
  // Copied after the state change, so it matches the listed account in full and the refusal can
  // only come from the state.
  auto reconnecting = s.fake->accounts[0];
  vok_os::process::Command cmd("/bin/true");
  EXPECT_FALSE(accounts::check(reconnecting));
  // A failed read must surface as its own error from both list and get, so that it is not mistaken
  // for an account that does not exist.
  s.fake->failing = true;
  EXPECT_EQ(accounts::list().error().message(), "accounts error: Could not read model accounts.");
  EXPECT_EQ(accounts::get(current.id).error().message(),
            "accounts error: Could not read model accounts.");
}

TEST(Accounts, ConfigureAndSetupCommands) {
  InstalledSource s;
  vok_test::TempDir dir;
  const auto claude =
      account("claude", "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", 2, AccountState::Reconnecting);
  s.fake->accounts = {claude};
  s.fake->folders[claude.id] = dir.path();
  vok_os::process::Command cmd("/bin/true");
  EXPECT_TRUE(accounts::setup_command(cmd, claude));
  EXPECT_FALSE(accounts::check(claude));  // reconnecting: set-up only
  { std::ofstream(dir.path() / ".vok-setup-unused"); }
  // Preparing a login deletes the marker file from the account's folder. The second call proves
  // that a marker which is already gone is not an error.
  EXPECT_TRUE(accounts::login_command(cmd, claude));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".vok-setup-unused"));
  EXPECT_TRUE(accounts::login_command(cmd, claude));  // already gone
  s.fake->accounts[0].state = AccountState::Removing;
  EXPECT_FALSE(accounts::setup_command(cmd, s.fake->accounts[0]));
  // The same configure call succeeds for a claude account in the next test, while an openai
  // account gets the unavailable error.
  const auto openai = account("openai", "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab");
  EXPECT_EQ(accounts::configure(cmd, openai, dir.path()).error().message(),
            fmt::format("openai error: {}", kUnavailable));
}

TEST(Accounts, ConfiguredChildSeesOnlyItsOwnFolder) {
  vok_test::EnvGuard env;
  // One variable belongs to the account's own provider and must be removed from the child; the
  // other belongs to a different provider and must pass through unchanged.
  env.set("ANTHROPIC_API_KEY", "sk-parent").set("CODEX_HOME", "/keep");
  vok_test::TempDir dir;
  const auto claude = account("claude", "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab");
  vok_os::process::Command cmd("/bin/sh");
  // In the shell, ${ANTHROPIC_API_KEY-none} prints "none" only when the variable is unset; an
  // empty value would print nothing. The check therefore tells removal from blanking. The working
  // directory makes "out" land in the temporary folder.
  cmd.args({"-c", "echo \"${ANTHROPIC_API_KEY-none}|$CODEX_HOME|$CLAUDE_CONFIG_DIR\" > out"})
      .current_dir(dir.path());
  ASSERT_TRUE(accounts::configure(cmd, claude, dir.path()));
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  // The file is complete only after the child has exited, so the wait has to come before the read.
  ASSERT_TRUE(child->wait(CancelToken::never()));
  std::ifstream in(dir.path() / "out");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "none|/keep|" + dir.path().string());
}

TEST(Leases, CountsAndRefusals) {
  InstalledSource s;
  const auto a = account("openai", "11111111-1d2c-4a5b-8c7d-0123456789ab");
  const auto r =
      account("codex", "22222222-1d2c-4a5b-8c7d-0123456789ab", 1, AccountState::Reconnecting);
  // Never added to the source's list, so acquiring it must fail even though the copy itself says
  // Active.
  const auto gone = account("openai", "33333333-1d2c-4a5b-8c7d-0123456789ab");
  s.fake->accounts = {a, r};
  {
    auto one = accounts::Lease::acquire(a).value();
    {
      // The inner scope ends this lease first, so the count goes 2, 1, 0 as the two destructors
      // run.
      auto two = accounts::Lease::acquire(a).value();
      EXPECT_EQ(accounts::active(a.id), 2u);
      EXPECT_EQ(accounts::Lease::login(a).error().message(),
                "openai error: This account is busy. Try again when its request finishes.");
      // A refused login must leave the count as it was, or the account would look busy for good.
      EXPECT_EQ(accounts::active(a.id), 2u);
    }
    EXPECT_EQ(accounts::active(a.id), 1u);
  }
  EXPECT_EQ(accounts::active(a.id), 0u);
  EXPECT_FALSE(accounts::Lease::acquire(r));
  EXPECT_EQ(accounts::active(r.id), 0u);
  // The lease is a temporary that ends with this statement, so it is no longer held when the login
  // below is tried.
  EXPECT_TRUE(accounts::Lease::setup(r));
  EXPECT_FALSE(accounts::Lease::acquire(gone));
  // No lease on this account is left, so here the refusal comes from its state and not from it
  // being busy.
  EXPECT_FALSE(accounts::Lease::login(a));  // active, not reconnecting
  EXPECT_EQ(accounts::active(a.id), 0u);
  {
    auto login = accounts::Lease::login(r).value();
    EXPECT_EQ(accounts::active(r.id), 1u);
    EXPECT_FALSE(accounts::Lease::acquire(r));  // counted, then refused: not active
    // The refused acquire has given back its own count, leaving just the login's.
    EXPECT_EQ(accounts::active(r.id), 1u);
  }
  vok_connect::model_accounts::release_lease("nobody");  // no entry: nothing changes
  EXPECT_EQ(accounts::active("nobody"), 0u);
  s.fake->accounts[1].state = AccountState::Removing;
  EXPECT_FALSE(accounts::Lease::setup(s.fake->accounts[1]));
}

// Counts stop calls, so a test can tell how many registrations reached the same object.
struct CountingStopper final : accounts::AccountProcesses {
  int stops = 0;
  void stop() override { ++stops; }
};

TEST(Leases, ProcessStoppers) {
  InstalledSource s;
  const auto a = account("codex", "44444444-1d2c-4a5b-8c7d-0123456789ab");
  s.fake->accounts = {a};
  // With no registrations and no leases there is nothing to stop, and that is a success.
  EXPECT_TRUE(accounts::stop_processes("codex~nobody"));
  auto live = std::make_shared<CountingStopper>();
  auto dropped = std::make_shared<CountingStopper>();
  accounts::register_processes(a.id, live);
  accounts::register_processes(a.id, dropped);
  // Watches the object without owning it. Once the test drops its pointer, expiry proves that the
  // registry holds no owning reference.
  std::weak_ptr<CountingStopper> dropped_weak = dropped;
  dropped.reset();
  // A second registration of the same object is not merged with the first, so the single stop call
  // below reaches it twice and stops becomes 2.
  accounts::register_processes(a.id, live);
  EXPECT_TRUE(accounts::stop_processes(a.id));
  EXPECT_EQ(live->stops, 2);
  EXPECT_TRUE(dropped_weak.expired());
  // While a lease is held, stopping is refused before any stopper runs, which is why the count
  // below stays at 2.
  auto lease = accounts::Lease::acquire(a).value();
  EXPECT_EQ(accounts::stop_processes(a.id).error().message(),
            fmt::format("codex error: {}", kUnavailable));
  EXPECT_EQ(live->stops, 2);
}

// A provider whose calls wait for a gate, so a test sees leases held during a call.
struct GatedProvider final : Provider {
  // Guards inside and open. The members are mutable because complete is const.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Counts calls that have entered and never goes down, so it also shows whether a later call
  // reached this provider.
  mutable int inside = 0;
  mutable bool open = false;
  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view, std::span<const Message>, std::span<const ToolDef>,
                              const CancelToken&) const override {
    std::unique_lock lock(m);
    ++inside;
    // One condition variable serves both directions: the test waits for inside, the calls wait for
    // open. Hence notify_all, as waking a single waiter could pick the wrong one.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return Completion{};
  }
  std::string describe() const override { return "inner m"; }
  std::string model_id() const override { return "inner:m"; }
};

TEST(AccountProviders, LeasesAroundCallsAndStaleCopies) {
  InstalledSource s;
  const auto a = account("openai", "55555555-1d2c-4a5b-8c7d-0123456789ab", 3);
  s.fake->accounts = {a};
  s.fake->account_keys[a.id] = "sk-a";
  auto inner = std::make_shared<GatedProvider>();
  const accounts::AccountProvider p(a, "gpt-x", inner, ProviderSettings{});
  // The names come from the account id and the model given here, not from the wrapped provider,
  // which would answer "inner m" and "inner:m".
  EXPECT_EQ(p.describe(), a.id + " gpt-x");
  EXPECT_EQ(p.model_id(), a.id + ":gpt-x");
  EXPECT_EQ(p.connection_revision(), 3u);
  std::thread t1([&] { (void)p.complete("", {}, {}, CancelToken::never()); });
  std::thread t2([&] { (void)p.complete("", {}, {}, CancelToken::never()); });
  {
    std::unique_lock lock(inner->m);
    // Waits until both calls are inside the wrapped provider; reading the lease count earlier
    // would race with the threads starting.
    inner->cv.wait(lock, [&] { return inner->inside == 2; });
    EXPECT_EQ(accounts::active(a.id), 2u);
    // Set under the mutex, so a waiting call cannot miss the change. The calls resume once this
    // block releases the lock.
    inner->open = true;
    inner->cv.notify_all();
  }
  // Each lease lasts until its complete call returns, so the count is sure to be 0 only after both
  // joins.
  t1.join();
  t2.join();
  EXPECT_EQ(accounts::active(a.id), 0u);
  // The store raised the revision: the old provider is refused before the vendor is asked.
  s.fake->accounts[0].revision = 4;
  EXPECT_EQ(p.complete("", {}, {}, CancelToken::never()).error().message(),
            fmt::format("openai error: {}", kUnavailable));
  // Still 2 from the threads: the refused call never entered the wrapped provider.
  EXPECT_EQ(inner->inside, 2);
  // Looks the account up afresh, so the new provider carries revision 4 while p stays bound to 3.
  auto rebound = p.for_conversation("conv").value();
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->connection_revision(), 4u);
  EXPECT_EQ(rebound->model_id(), a.id + ":gpt-x");
  s.fake->accounts[0].state = AccountState::Reconnecting;
  EXPECT_FALSE(p.for_conversation("conv"));
}

// A provider whose calls wait until they are cancelled.
struct WaitsForCancel final : Provider {
  // Opens at the first call. A latch cannot be reset and its count must not go below zero, so each
  // object serves one complete call.
  mutable std::latch entered{1};
  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view, std::span<const Message>, std::span<const ToolDef>,
                              const CancelToken& cancel) const override {
    // Signalled before the sleep, so the test knows the call is under way when it cancels. The
    // one-hour limit only bounds the wait if no cancel arrives.
    entered.count_down();
    (void)cancel.sleep_until(vok_os::sync::Clock::now() + std::chrono::hours(1));
    return std::unexpected(ProviderError::cancelled());
  }
  std::string describe() const override { return "inner m"; }
  std::string model_id() const override { return "inner:m"; }
};

TEST(AccountProviders, AnAbandonedRequestGivesItsLeaseBack) {
  InstalledSource s;
  const auto a = account("openai", "56565656-1d2c-4a5b-8c7d-0123456789ab");
  s.fake->accounts = {a};
  auto inner = std::make_shared<WaitsForCancel>();
  const accounts::AccountProvider p(a, "m", inner, ProviderSettings{});
  const CancelToken token;
  std::thread call([&] { (void)p.complete("", {}, {}, token); });
  // Without this wait the lease might not be taken yet when the count is read.
  inner->entered.wait();
  EXPECT_EQ(accounts::active(a.id), 1u);
  token.cancel();
  call.join();
  EXPECT_EQ(accounts::active(a.id), 0u);
}

TEST(AccountProviders, Build) {
  vok_test::EnvGuard env;
  // Both are cleared so that the first build uses the default address, whatever the machine
  // running the test has set.
  env.unset("OPENAI_BASE_URL").unset("VOK_ENDPOINTS");
  InstalledSource s;
  const auto o = account("openai", "66666666-1d2c-4a5b-8c7d-0123456789ab");
  const auto odd = account("nowhere", "77777777-1d2c-4a5b-8c7d-0123456789ab");
  const auto rc =
      account("anthropic", "88888888-1d2c-4a5b-8c7d-0123456789ab", 1, AccountState::Reconnecting);
  s.fake->accounts = {o, odd, rc};
  // Every listed account has a key, so the refusals below cannot be put down to a missing one.
  s.fake->account_keys = {{o.id, "k"}, {odd.id, "k"}, {rc.id, "k"}};
  auto built = build(o.id, "gpt-x").value();
  EXPECT_EQ(built->model_id(), o.id + ":gpt-x");
  // These casts are unchecked: they hold only while build returns an AccountProvider that wraps an
  // OpenAi. Change them together with build.
  EXPECT_EQ(static_cast<const openai::OpenAi&>(
                static_cast<const accounts::AccountProvider&>(*built).inner())
                .base(),
            "https://api.openai.com/v1");
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  built = build(o.id, "gpt-x").value();
  EXPECT_EQ(static_cast<const openai::OpenAi&>(
                static_cast<const accounts::AccountProvider&>(*built).inner())
                .base(),
            "http://127.0.0.1:9/v1");
  // A listed account that cannot be used, through an unknown provider or its state, gets the
  // unavailable error. An id that is not listed gets the missing credential error instead.
  EXPECT_EQ(build(odd.id, "m").error().message(), fmt::format("nowhere error: {}", kUnavailable));
  EXPECT_EQ(build(rc.id, "m").error().message(), fmt::format("anthropic error: {}", kUnavailable));
  EXPECT_EQ(build("openai~99999999-1d2c-4a5b-8c7d-0123456789ab", "m").error().message(),
            "missing credential: Choose an account in Models.");
}

TEST(AccountProviders, UnavailableSelection) {
  InstalledSource s;
  const std::string id = "openai~aaaaaaaa-1d2c-4a5b-8c7d-0123456789ab";
  // Yields a provider even though no such account exists; the error appears when it is called,
  // prefixed with the provider taken from the id.
  auto p = accounts::unavailable_selection(id, "gpt-x", "Choose an account in Models.");
  bool called = false;
  EXPECT_EQ(p->complete_streaming(
                 "", {}, {}, [&](std::string_view) { called = true; }, CancelToken::never())
                .error()
                .message(),
            "openai error: Choose an account in Models.");
  EXPECT_FALSE(called);
  EXPECT_EQ(p->context_window(), std::nullopt);
  // Zero marks that no account is bound; the accounts in these tests start at 1.
  EXPECT_EQ(p->connection_revision(), 0u);
  EXPECT_EQ(p->model_id(), id + ":gpt-x");
  EXPECT_FALSE(p->for_conversation("c"));  // still no such account
  // The helper builds the same id as above, so the existing selection can now find its account and
  // turn into a working provider without being created again.
  s.fake->accounts = {account("openai", "aaaaaaaa-1d2c-4a5b-8c7d-0123456789ab")};
  s.fake->account_keys[id] = "k";
  auto now = p->for_conversation("c").value();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->model_id(), id + ":gpt-x");
}

}  // namespace
}  // namespace vok_model
