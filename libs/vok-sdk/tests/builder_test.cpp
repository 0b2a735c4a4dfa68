// The facade builder on real store roots: its defaults, the model router it chooses, the
// Settings record and its JSON form, the facade's error texts, given engines, tool sources
// and subscription runtimes, the profile's acquisition provider, the features switched on,
// copies and exclusive engine access.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "vok_browser/service.hpp"
#include "vok_computer/computers.hpp"
#include "vok_computer/service.hpp"
#include "vok_exec/exec.hpp"
#include "vok_exec/runtime.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_files/access.hpp"
#include "vok_proc/install/installs.hpp"
#include "vok_proc/processes.hpp"

#include "sdk_fixtures.hpp"
#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/keychain.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/engine/recovery.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_services/connected.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_sdk {
namespace {

using testing::Acquirer;
using testing::Named;
using testing::Recorded;
using testing::Source;
namespace json = vok_core::json;

// Checks `VokError` against a table: a row holds an error built from a lower-level error or from
// one of the facade's own kinds, with the message and source expected of it. Texts of the lower
// layers must pass through unchanged, except that a result that could not be stored gets a prefix:
// reason "store: disk full" reads "the answer could not be saved: store: disk full".
TEST(VokError, TextsAndSources) {
  // An HTTP provider error wraps a transport error, so the row below expects two texts: the
  // provider error's own message and, as the source, the message of the transport error inside it.
  const auto transport = vok_model::ProviderError(
      vok_model::ProviderError::Http(vok_net::http::TransportError::cancelled()));
  // The expected texts for this error are taken from the error itself, so the row does not depend
  // on how the system words ENOSPC.
  const vok_runtime::AgentError store_error(vok_os::IoError::from_errno(ENOSPC));
  struct Case {
    VokError error;
    std::string message;
    std::optional<std::string> source;
  };
  // Rows that expect `nullopt` are errors with nothing beneath them. `ResultNotStored` also
  // carries the answer "42", which must not appear in the message.
  const std::vector<Case> cases = {
      {VokError(vok_model::ProviderError::api("openai", "bad key")), "openai error: bad key",
       std::nullopt},
      {VokError(transport), transport.message(),
       std::get<vok_model::ProviderError::Http>(transport.kind()).error.message},
      {VokError(vok_runtime::AgentError::not_allowed("the conversation was deleted")),
       "the conversation was deleted", std::nullopt},
      {VokError(store_error), store_error.message(), store_error.source()},
      {VokError(VokError::ResultNotStored{.answer = "42", .reason = "store: disk full"}),
       "the answer could not be saved: store: disk full", std::nullopt},
      {VokError(VokError::AdmissionRejected{.reason = "too many turns at once"}),
       "too many turns at once", std::nullopt},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the message printed
  // with the source check tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source(), c.source) << c.message;
  }
  // The store row compares two optionals, and two empty ones would compare equal. This makes sure
  // that a real source was compared there.
  ASSERT_TRUE(store_error.source());
}

// Builds with nothing but a store root and checks what the builder fills in by itself: the router
// from the environment, no tools, sources or per-agent services, no acquisition provider, and the
// default lists of skills and instruction files.
TEST(Builder, DefaultsAskTheEnvironmentForTheModelsAndOfferNoTools) {
  vok_test::TempDir root;
  const Vok vok = VOK_MUST(testing::builder().store_root(root.path()).build());
  // Provider "ollama" on both tiers, as the environment's router without any variable.
  EXPECT_TRUE(vok.parts().router.single_tier());
  // The label is compared with that of a router made from an empty environment, so the test
  // follows the router's own defaults; the next check then pins the provider's name in either
  // spelling.
  EXPECT_EQ(vok.parts().router.label(),
            VOK_MUST(ModelRouter::from(vok_os::env::Vars::of({}))).label());
  EXPECT_TRUE(vok.parts().router.label().starts_with("Ollama") ||
              vok.parts().router.label().starts_with("ollama"))
      << vok.parts().router.label();
  EXPECT_TRUE(vok_runtime::engine::tools(*vok.engine()).adapters().empty());
  EXPECT_TRUE(vok.engine()->sources().empty());
  EXPECT_TRUE(vok.parts().per_agent.empty());
  EXPECT_EQ(vok.parts().profile.acquisition, nullptr);
  EXPECT_EQ(vok.parts().allowed_skills, (std::vector<std::string>{"*"}));
  EXPECT_EQ(vok.parts().instruction_files, (std::vector<std::string>{"AGENTS.md"}));
  // The selection of the current model starts with the same provider object as the facade's
  // router, and its version stays 0 until a router is set.
  EXPECT_EQ(vok.parts().current->get().strong(), vok.parts().router.strong());
  EXPECT_EQ(vok.parts().current->version(), 0u);
  EXPECT_TRUE(vok.parts().subscriptions.policy().reuse);
}

// Pins the exact JSON text of a default build's settings while the context budget from the
// environment varies. A value that cannot be used must not fail the build; it leaves the budget
// unset.
TEST(Builder, SettingsOfADefaultBuildInTheirJsonForm) {
  struct Case {
    std::optional<std::string> budget;  // VOK_CTX_BUDGET
    std::string json;                   // "context_budget" as written
  };
  // Blanks and a plus sign are accepted, so " +6000 " gives 6000. Words give null, and so does
  // 4294967296: it is 2^32, one more than a 32-bit budget can hold, and must not wrap round to 0.
  for (const Case& c : {Case{std::nullopt, "null"}, Case{" +6000 ", "6000"}, Case{"lots", "null"},
                        Case{"4294967296", "null"}}) {
    vok_os::env::Vars::Map vars;
    if (c.budget) vars.emplace("VOK_CTX_BUDGET", *c.budget);
    vok_test::TempDir root;
    const Vok vok = VOK_MUST(testing::builder(std::move(vars)).store_root(root.path()).build());
    const Settings settings = vok.settings();
    // The expected root is the one the opened store reports, not the path handed to the builder,
    // so both sides use the same form of the path.
    EXPECT_EQ(settings.store_root, vok.engine()->store()->root());
    // The whole text is compared, so key names, their order and the lack of spaces count as part
    // of the format. Settings such as `preload` or `retry` are not among the written keys. The
    // path is pasted in without escaping, which works as long as the temporary folder's name needs
    // none.
    EXPECT_EQ(VOK_MUST(json::to_text(settings)),
              R"({"store_root":")" + settings.store_root.string() + R"(","context_budget":)" +
                  c.json +
                  R"(,"max_steps":40,"planner":false,"critic":true,"allow_mutate":false})");
  }
}

// Follows values from the builder into the settings record, through JSON and back, and then into a
// harness built as a turn builds its own. Values that differ from the defaults show that they were
// carried over and not filled in again.
TEST(Builder, SettingsFollowTheOptionsAndReadBack) {
  vok_test::TempDir root;
  // The critic has a builder call of its own, while the other four values come in together through
  // the turn rules.
  const Vok vok = VOK_MUST(
      testing::builder()
          .store_root(root.path())
          .turn_rules(
              {.context_budget = 12000, .max_steps = 7, .planner = true, .allow_mutate = true})
          .critic(false)
          .build());
  const Settings settings = vok.settings();
  EXPECT_EQ(settings, (Settings{.store_root = vok.engine()->store()->root(),
                                .context_budget = 12000,
                                .max_steps = 7,
                                .planner = true,
                                .critic = false,
                                .allow_mutate = true}));
  // Writing and reading back must lose nothing for this build: the six written keys are enough to
  // rebuild an equal record.
  EXPECT_EQ(VOK_MUST(json::from_text<Settings>(VOK_MUST(json::to_text(settings)))), settings);
  // `wiring::turn_settings` is the function `ask_session` and the context preview also start from,
  // so what this harness holds is what a turn gets before its own options are applied.
  const Harness harness(vok.parts().router, wiring::turn_settings(vok));
  EXPECT_EQ(harness.settings().max_steps, 7u);
  EXPECT_EQ(harness.settings().context_budget, std::optional<std::uint32_t>(12000));
  EXPECT_TRUE(harness.settings().planner);
  EXPECT_FALSE(harness.settings().critic);
  EXPECT_TRUE(harness.settings().allow_mutate);
  // The turn settings carry a link to the engine's stop. It has to be there before the
  // cancellation checks below can say anything about it.
  ASSERT_TRUE(harness.settings().stopping);
  // Checked before the stop as well, so that the later true can be put down to the stop and not to
  // a harness that was cancelled from the start.
  EXPECT_FALSE(harness.is_cancelled());
  vok_runtime::engine::stop_soon(*vok.engine());
  EXPECT_TRUE(harness.is_cancelled());  // a stop of the engine ends the turn
}

// The settings the environment holds are read once, by `build`, and reach the turns from
// there: the harness, the default profile's distillers.
TEST(Builder, SettingsReadFromTheEnvironmentReachTheTurns) {
  // One build with seven variables set, each read back from the settings record; some are then
  // followed further, into the profile's distillers and into a harness. The "0" values switch the
  // two flags off, and " 3 " shows that blanks round a number are dropped.
  vok_test::TempDir root;
  const Vok vok = VOK_MUST(testing::builder({{"VOK_PRELOAD_ACTIONS", "5"},
                                             {"VOK_READY_LIST", "0"},
                                             {"VOK_INLINE_ROWS", "0"},
                                             {"VOK_WHOLE_RESULT_TOKENS", "300"},
                                             {"VOK_MODEL_RETRIES", "1"},
                                             {"VOK_MODEL_OFFLINE_S", "9"},
                                             {"VOK_STOP_GRACE_SECS", " 3 "}})
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .build());
  const Settings& settings = vok.settings();
  EXPECT_EQ(settings.preload, 5u);
  EXPECT_FALSE(settings.ready_list);
  EXPECT_FALSE(settings.inline_rows);
  EXPECT_EQ(settings.whole_result_tokens, 300u);
  EXPECT_EQ(settings.retry.max_retries, 1u);
  EXPECT_EQ(settings.retry.offline_window, std::chrono::seconds(9));
  EXPECT_EQ(settings.stop_grace, std::chrono::seconds(3));
  // The token limit for whole results has a second home: the build copies it into the default
  // profile's distillers as `whole_below`, next to the flag for inline rows.
  EXPECT_EQ(vok.parts().profile.distillers.whole_below, 300u);
  EXPECT_FALSE(vok.parts().profile.distillers.inline_rows);
  const Harness harness(vok.parts().router, wiring::turn_settings(vok));
  EXPECT_EQ(harness.settings().preload, 5u);
  EXPECT_FALSE(harness.settings().ready_list);
  EXPECT_EQ(harness.settings().retry, settings.retry);

  // A profile the application gives takes the setting when it has no threshold of its own,
  // and keeps the one it has.
  for (const auto& [own, kept] : {std::pair{0u, 300u}, std::pair{7u, 7u}}) {
    // A threshold of 0 counts as not set. With the setting at 300, a profile holding 0 ends up
    // with 300 and one holding 7 keeps 7. The store gets a fresh folder in each round.
    vok_test::TempDir other;
    AgentProfile custom;
    custom.distillers.whole_below = own;
    const Vok given = VOK_MUST(testing::builder({{"VOK_WHOLE_RESULT_TOKENS", "300"}})
                                   .store_root(other.path())
                                   .provider(std::make_shared<Recorded>("[]"))
                                   .profile(std::move(custom))
                                   .build());
    EXPECT_EQ(given.parts().profile.distillers.whole_below, kept) << own;
    // The settings still report 300 when the profile keeps its own 7: the profile's threshold
    // overrides the setting where it is used and does not change it.
    EXPECT_EQ(given.settings().whole_result_tokens, 300u);
  }
}

// A path on Linux may hold bytes that JSON text cannot. The bytes 0xff and 0xfe occur nowhere in
// UTF-8, so writing the settings has to return an error instead of text that would name another
// folder. No file is touched, so the path need not exist.
TEST(Builder, ASettingsPathThatIsNotUtf8CannotBeWritten) {
  const Settings settings{.store_root = std::filesystem::path("/tmp/\xff\xfe"),
                          .context_budget = std::nullopt,
                          .max_steps = 40};
  const auto text = json::to_text(settings);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "invalid UTF-8 in string");
}

// When both a router and a provider are given, the router decides both tiers; a provider alone
// serves as the fast and the strong one. The comparisons are of pointers, so the very objects
// given must be in use.
TEST(Builder, AGivenRouterWinsOverAGivenProvider) {
  vok_test::TempDir root;
  auto fast = std::make_shared<Recorded>("[]", "fast-1");
  auto strong = std::make_shared<Recorded>("[]", "strong-1");
  auto single = std::make_shared<Recorded>("[]", "single-1");
  // The provider is given after the router on purpose: if the last call won, this build would
  // answer with `single`.
  const Vok both = VOK_MUST(testing::builder()
                                .store_root(root / "a")
                                .router(ModelRouter(fast, strong))
                                .provider(single)
                                .build());
  EXPECT_EQ(both.parts().router.fast(), fast);
  EXPECT_EQ(both.parts().router.strong(), strong);
  const Vok one = VOK_MUST(testing::builder().store_root(root / "b").provider(single).build());
  EXPECT_EQ(one.parts().router.fast(), single);
  EXPECT_EQ(one.parts().router.strong(), single);
}

// Covers two places where a build can fail and the error kind that belongs to each, because
// callers tell them apart by kind: choosing the model gives `Provider`, opening the engine gives
// `Runtime`.
TEST(Builder, FailuresOfTheEnvironmentRouterAndOfTheEngine) {
  vok_test::TempDir root;
  auto unknown =
      testing::builder({{"VOK_PROVIDER", "no-such-provider"}}).store_root(root.path()).build();
  // No router or provider was given, so the builder had to read the provider's name from the
  // environment, where it is unknown.
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<VokError::Provider>()) << unknown.error().message();

  // A store root that is a file cannot hold a store.
  const auto file = root.write("plain-file", "not a folder");
  auto opened =
      testing::builder().store_root(file).provider(std::make_shared<Recorded>("[]")).build();
  // Here a provider was given, so the choice of model cannot fail first and the error must come
  // from opening the store.
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<VokError::Runtime>()) << opened.error().message();
}

// The engine opened on the store root recovers the changes a process that is gone left
// awaiting approval: those `pending_kept` leaves to their work stay pending, the others fail.
TEST(Builder, TheOpenedEnginesRecoveryLeavesTheChangesPendingKeptKeeps) {
  vok_test::TempDir root;
  // The two calls are stored under this scope, and the callback and the lookups below must use the
  // same one to find them.
  constexpr std::string_view kScope = "0d9c5b1e-2a47-4f0e-9c3b-7e6a5d4c3b2a";
  vok_core::Invocation kept = vok_core::Invocation::create(
      "files.write", vok_core::RiskTier::Mutate, vok_core::json::Value::object());
  // Setting `work` is what tells the two calls apart: the callback below keeps a pending call that
  // belongs to some work, so `kept` stays and `lost` does not.
  kept.work = "ar-1/think";
  vok_core::Invocation lost = vok_core::Invocation::create(
      "files.write", vok_core::RiskTier::Mutate, vok_core::json::Value::object());
  {
    // No asking process is recorded: nobody is left to answer either.
    const auto store = VOK_MUST(vok_store::Store::open(root.path()));
    ASSERT_TRUE(store.invocations().create(kScope, kept));
    ASSERT_TRUE(store.invocations().create(kScope, lost));
  }
  // The callback captures this list by reference and runs while the engine is being opened inside
  // `build`, so the list is declared before the facade.
  std::vector<std::string> asked;
  const Vok vok =
      VOK_MUST(testing::builder()
                   .store_root(root.path())
                   .pending_kept([&](const vok_runtime::engine::Engine&, std::string_view scope,
                                     const vok_core::Invocation& pending) {
                     EXPECT_EQ(scope, kScope);
                     asked.push_back(pending.id.str());
                     return pending.work.has_value();
                   })
                   .build());
  // Both stranded calls were put to the callback, including the one it let go.
  EXPECT_EQ(asked.size(), 2u);
  const auto& calls = vok.engine()->store()->invocations();
  // The kept record is compared as a whole with the one created above, so recovery may not have
  // changed its status or any other compared field.
  EXPECT_EQ(VOK_MUST(calls.get(kScope, kept.id.str())), kept);
  // A lookup can fail or find nothing. `VOK_MUST` deals with the failure, and the ASSERT below
  // makes sure a record was found before it is read.
  const auto failed = VOK_MUST(calls.get(kScope, lost.id.str()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, vok_core::InvocationStatus::Failed);
  EXPECT_EQ(failed->error, std::string(vok_runtime::engine::kApprovalLost));
}

// A namespace may have one owner across the builder's own tools and its sources. The source "beta"
// fits beside the tool "alpha"; the second source offers "alpha" again, and the build must fail
// instead of letting one of them hide the other.
TEST(Builder, AClashingToolSourceEndsTheBuild) {
  vok_test::TempDir root;
  auto built = testing::builder()
                   .store_root(root.path())
                   .provider(std::make_shared<Recorded>("[]"))
                   .tool(Named::of("alpha"))
                   .source(std::make_shared<Source>(std::vector<std::string>{"beta"}))
                   .source(std::make_shared<Source>(std::vector<std::string>{"alpha"}))
                   .build();
  ASSERT_FALSE(built);
  ASSERT_TRUE(built.error().is<VokError::Runtime>());
  EXPECT_EQ(built.error().message(), "Tool namespace `alpha` is already in use");
}

// Two builds: the first combines a tool and a source on a fresh engine, the second is handed a
// finished engine and a subscription runtime, which replace what the builder would have made.
TEST(Builder, GivenToolsSourcesEngineAndRuntimeAreUsed) {
  vok_test::TempDir root;
  auto beta = Named::of("beta");
  const Vok vok = VOK_MUST(
      testing::builder()
          .store_root(root / "store")
          .provider(std::make_shared<Recorded>("[]"))
          .tool(Named::of("alpha"))
          .source(std::make_shared<Source>(std::vector<std::string>{"beta"},
                                           std::vector<std::shared_ptr<vok_tools::Adapter>>{beta}))
          .build());
  // The engine's tools cover both kinds of origin, the tool registered directly and the adapter
  // the source brings. The next check asks for the tools offered to one project and expects the
  // same two.
  EXPECT_EQ(testing::adapter_names(vok_runtime::engine::tools(*vok.engine())),
            (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(testing::adapter_names(offered_tools_for(vok, "p1")),
            (std::vector<std::string>{"alpha", "beta"}));

  // A ready engine replaces the store root and the builder's tools.
  auto engine = VOK_MUST(vok_runtime::engine::Engine::open_with(root / "other", {}));
  // Reuse is switched off here because a default build has it on, so the policy shows whose
  // runtime the facade took.
  auto runtime = SubscriptionRuntime::builder()
                     .policy(vok_model::session::SessionPolicy{.reuse = false})
                     .build();
  const Vok given = VOK_MUST(testing::builder()
                                 .store_root(root / "ignored")
                                 .tool(Named::of("gamma"))
                                 .engine(std::move(engine))
                                 .subscriptions(runtime)
                                 .provider(std::make_shared<Recorded>("[]"))
                                 .build());
  // The settings report the root of the engine that was given. The root named on the builder is
  // not even created, and the tool "gamma" does not reach the given engine.
  EXPECT_EQ(given.settings().store_root, std::filesystem::path(root / "other"));
  EXPECT_FALSE(std::filesystem::exists(root / "ignored"));
  EXPECT_TRUE(vok_runtime::engine::tools(*given.engine()).adapters().empty());
  EXPECT_FALSE(given.parts().subscriptions.policy().reuse);
}

// Processes and connections would each bring an acquisition provider of their own. A profile that
// already has one must keep exactly that object, and its list of core actions must stay as given.
TEST(Builder, TheProfilesOwnAcquisitionProviderStays) {
  vok_test::TempDir root;
  auto own = std::make_shared<Acquirer>();
  AgentProfile profile = AgentProfile::defaults();
  profile.acquisition = own;
  profile.core_actions = {"alpha.do"};
  const Vok vok = VOK_MUST(testing::builder()
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .profile(profile)
                               .features({.processes = {.on = true}, .connections = {.on = true}})
                               .build());
  EXPECT_EQ(vok.parts().profile.acquisition, own);
  EXPECT_EQ(vok.parts().profile.core_actions, (std::vector<std::string>{"alpha.do"}));
}

// Computer use the facade makes itself is the native worker with its switch in the store's
// computer.json, without message safety: that comes with a service the caller hands over.
TEST(Builder, TheComputerItMakesHasItsSwitchButNoMessageSafety) {
  // The computer service is not a direct field of the facade's parts, so the test looks through
  // the per-agent services for the one of type `Computers` and takes the service from it.
  vok_test::TempDir root;
  const Vok vok = VOK_MUST(testing::builder()
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .features({.computer = {.on = true}})
                               .build());
  std::shared_ptr<vok_computer::ComputerService> service;
  for (const auto& part : vok.parts().per_agent)
    if (const auto* computers = dynamic_cast<const vok_computer::Computers*>(part.get()))
      service = computers->service();
  // An ASSERT, because the checks below go through this pointer: had no such service been made,
  // the loop would have left it null.
  ASSERT_NE(service, nullptr);
  // The switch is there, while message safety has neither evidence nor a hazard, and no hazard
  // file may have been created in the store's folder.
  EXPECT_TRUE(service->has_switch_file());
  EXPECT_FALSE(service->safety().has_evidence());
  EXPECT_FALSE(service->safety().message_hazard().has_value());
  EXPECT_FALSE(std::filesystem::exists(root / "computer-hazard.json"));
}

// Uses the lock file as the trace of an opened secret store and compares three builds: without
// connections there is none, with connections it lies in the store root, and with a given secret
// store the root stays without one.
TEST(Builder, ConnectionsChooseTheStoresOwnSecretFileUnlessGivenOne) {
  vok_test::TempDir root;
  const auto plain = VOK_MUST(testing::builder()
                                  .store_root(root / "plain")
                                  .provider(std::make_shared<Recorded>("[]"))
                                  .build());
  // The secret store opens in its folder with its lock; its key file waits for the first
  // secret kept.
  EXPECT_FALSE(std::filesystem::exists(root / "plain" / "secrets.lock"));
  const auto own = VOK_MUST(testing::builder()
                                .store_root(root / "own")
                                .provider(std::make_shared<Recorded>("[]"))
                                .features({.connections = {.on = true}})
                                .build());
  EXPECT_TRUE(std::filesystem::exists(root / "own" / "secrets.lock"));

  // This store is opened in a folder outside the facade's root, so a lock file in the root could
  // have come from nowhere but the facade itself.
  auto given = VOK_MUST(vok_connect::secrets::FileSecrets::in_store(root / "elsewhere"));
  const auto with_given = VOK_MUST(testing::builder()
                                       .store_root(root / "given")
                                       .provider(std::make_shared<Recorded>("[]"))
                                       .features({.connections = {.on = true}})
                                       .secrets(given)
                                       .build());
  EXPECT_FALSE(std::filesystem::exists(root / "given" / "secrets.lock"));
}

// Run inside the session the test below makes; on its own it does nothing. A facade built
// without a secret store keeps the saved keys as items of the Secret Service there, the values
// of the store's earlier sealed file moved into them, and reads them back from there.
TEST(Builder, InsideASessionWithASecretService) {
  // The outer test below sets this variable to a store folder when it starts this program again.
  // Without it the test returns at once, so an ordinary run does not touch the person's own secret
  // service.
  const char* work = std::getenv("VOK_SDK_SECRET_SERVICE_TEST");
  if (!work) return;  // only inside that session
  const std::filesystem::path root(work);
  {
    // Prepares the earlier state: a sealed file holding one key. The inner block drops the handle
    // before the facade opens the same folder.
    auto file = VOK_MUST(vok_connect::secrets::FileSecrets::in_store(
        root, std::nullopt, vok_connect::secrets::KeyHome::desktop));
    ASSERT_TRUE(file->set("api-key:openai", "sk-saved"));
  }
  // The sealed file holds the value, while this list names the providers whose keys were saved.
  // Both are laid down as the facade would find them from before.
  std::ofstream(root / "api-keys.json") << R"(["openai"])";
  // Makes the later absence check mean something: the sealed file was there, so its disappearance
  // is the facade's doing.
  ASSERT_TRUE(std::filesystem::exists(root / "secrets.enc"));
  // The source of model keys belongs to the whole process, not to one facade. It is remembered
  // here and put back at the end so that later tests do not read this store's keys.
  const auto before = vok_model::keys::source();
  {
    const Vok vok = VOK_MUST(testing::builder()
                                 .store_root(root)
                                 .provider(std::make_shared<Recorded>("[]"))
                                 .features({.saved_keys = true})
                                 .build());
    // The move is checked from both ends: the sealed file is gone, and a keychain handle opened
    // apart from the facade finds the value under the same name.
    EXPECT_FALSE(std::filesystem::exists(root / "secrets.enc"));
    auto item = vok_connect::secrets::Keychain::open()->get("api-key:openai");
    ASSERT_TRUE(item) << item.error().message();
    EXPECT_EQ(*item, "sk-saved");
    const auto source = vok_model::keys::source();
    ASSERT_NE(source, nullptr);
    // Providers ask for a key by its variable name, while the store keeps it under the provider's
    // name. This lookup goes through that translation: `OPENAI_API_KEY` must find what was saved
    // as `api-key:openai`.
    EXPECT_EQ(source->key("OPENAI_API_KEY"), "sk-saved");
  }
  vok_model::keys::set_source(before);
}

// Starts this test program again inside a private D-Bus session with a real keyring daemon and
// lets it run just the test above. The result comes back as an exit status and as output collected
// in a file.
TEST(Builder, WithoutASecretStoreTheFacadeKeepsItemsOfARealSecretService) {
  vok_test::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  // Unlocks the keyring with a throwaway password and then polls the bus for the service's name,
  // up to 200 times with 0.05 seconds between, about 10 seconds in all. `exec` replaces the shell
  // with the test program, so the program's exit status becomes the script's.
  const std::string script =
      "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || "
      "exit 1; "
      // The daemon's starter returns before the service owns its name on the bus: wait for it.
      "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
      "string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
      "n=$((n+1)); [ $n -ge 200 ] && break; sleep 0.05; done; "
      "exec \"$0\" --gtest_filter=Builder.InsideASessionWithASecretService";
  vok_test::EnvGuard env{"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "VOK_SDK_SECRET_SERVICE_TEST",
                         "VOK_SECRETS_KEY"};
  // Home, data and runtime folders all point into the temporary folder, so the daemon works with
  // files there and not with the keyring of whoever runs the tests.
  env.set("HOME", (dir / "home").string())
      .set("XDG_DATA_HOME", (dir / "home/data").string())
      .set("XDG_RUNTIME_DIR", (dir / "home").string())
      .set("VOK_SDK_SECRET_SERVICE_TEST", (dir / "store").string())
      .unset("VOK_SECRETS_KEY");
  // Resolved here because inside the started shell the same link would name the shell. The path is
  // passed after the script and reaches it as `$0`.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The script stands between single quotes on this command line, so it must not contain a single
  // quote itself; that is why it uses double quotes throughout.
  const std::string command = "dbus-run-session -- sh -c '" + script + "' '" + self + "' > '" +
                              (dir / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir / "out.txt");
  const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // The exit status has a meaning only if the command ended by itself, hence this check before it
  // is read. The collected output goes into each failure text, since nothing else shows what
  // happened inside the session.
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  // GoogleTest can also exit with 0 when a filter matches nothing, for example after the inner
  // test is renamed. Looking for one passed test rules that out.
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// With connections the keys saved in the store's secret store are the model key source: a
// provider made after the facade calls with the saved key, and an environment key wins.
TEST(Builder, SavedApiKeysReachProvidersMadeAfterTheFacade) {
  namespace fake = vok_test::fake;
  // The same key goes to the handle that saves the secret and, through the environment, to the
  // facade. With two different keys the facade could not open what the handle had sealed.
  constexpr const char* kSecretsKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  vok_test::EnvGuard env;
  vok_test::TempDir root;
  fake::Server vendor;
  // Model calls go to the local fake server, and the environment's own key is removed so that at
  // first the saved key is the one there is to use.
  env.set("OPENAI_BASE_URL", vendor.base("/v1")).unset("OPENAI_API_KEY");
  const auto before = vok_model::keys::source();
  {
    // Saved by another handle on the same store, before the facade exists.
    auto secrets = VOK_MUST(vok_connect::secrets::FileSecrets::in_store(root.path(), kSecretsKey));
    const auto saved = vok_connect::api_keys::ApiKeys::open(root.path(), std::move(secrets),
                                                            &vok_model::endpoints::base_of);
    // The reply is queued before saving, so that a request made while the key is saved finds an
    // answer. The key is given with blanks on both sides, and the header checked below must carry
    // it without them.
    vendor.reply(fake::whole(200, "application/json", R"({"data":[]})"));
    ASSERT_TRUE(saved.save("openai", " sk-saved "));
  }
  const Vok vok = VOK_MUST(testing::builder({{"VOK_SECRETS_KEY", kSecretsKey}})
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .features({.connections = {.on = true}})
                               .build());

  // Builds a new provider, makes one call and returns the authorization header of the server's
  // latest request. Building anew each time matters: the second call must see the environment as
  // it is by then.
  const auto bearer = [&] {
    vendor.reply(
        fake::whole(200, "application/json", R"({"choices":[{"message":{"content":"hi"}}]})"));
    auto openai = VOK_MUST(vok_model::build("openai", "gpt-x"));
    const std::vector<vok_model::Message> hello{vok_model::Message::user("hello")};
    EXPECT_TRUE(openai->complete("", hello, {}, vok_os::sync::CancelToken::never()));
    return vendor.requests().back().headers.at("authorization");
  };
  // The same steps run twice with one change between them. The saved key is used while the
  // variable is missing; once it is set, the variable's key is used although the saved one is
  // still there.
  EXPECT_EQ(bearer(), "Bearer sk-saved");
  env.set("OPENAI_API_KEY", "sk-from-env");
  EXPECT_EQ(bearer(), "Bearer sk-from-env");
  vok_model::keys::set_source(before);
}

// Saved keys alone install the store's key store as the key source and log nothing left out:
// the program asks for them at every start.
TEST(Builder, SavedKeysInstallTheKeySourceWithoutAWarning) {
  // Switches on saved keys without connections. The lock file shows that the secret store was
  // opened, and the type of the installed source shows that it reads from the store's saved keys.
  vok_test::TempDir root;
  const auto before = vok_model::keys::source();
  // Capturing has to begin before the build, since the messages in question would be logged during
  // it.
  vok_os::log::Capture capture;
  const Vok vok = VOK_MUST(testing::builder()
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .features({.saved_keys = true})
                               .build());
  EXPECT_NE(
      std::dynamic_pointer_cast<const vok_connect::api_keys::ApiKeys>(vok_model::keys::source()),
      nullptr);
  EXPECT_TRUE(std::filesystem::exists(root / "secrets.lock"));
  // Events of every component count here, not just the facade's own; the test with all features
  // switched on looks at the facade's alone.
  for (const auto& e : capture.events()) EXPECT_LT(e.level, vok_os::log::Level::warn) << e.message;
  vok_model::keys::set_source(before);
}

// Switches on six features together and checks which part each ends up in: web and browser among
// the per-agent services, files, processes and, where a sandbox works, code among the engine's
// tools.
TEST(Builder, EveryFeatureSwitchedOnIsMadeWithoutAWarning) {
  vok_test::TempDir root;
  vok_os::log::Capture capture;
  const Vok vok = VOK_MUST(testing::builder()
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .features({.web = true,
                                          .files = true,
                                          .code = {.on = true},
                                          .browser = {.on = true},
                                          .processes = {.on = true},
                                          .connections = {.on = true}})
                               .build());
  // The web and the browser are the per-agent services, in this order.
  ASSERT_EQ(vok.parts().per_agent.size(), 2u);
  EXPECT_EQ(vok.parts().per_agent[0]->listing()->name(), "web");
  EXPECT_EQ(vok.parts().per_agent[1]->listing()->name(), "browser");
  // The code tool is there where the computer can contain a run.
  EXPECT_EQ(testing::adapter_names(vok_runtime::engine::tools(*vok.engine())),
            (vok_exec::Sandbox::native() ? std::vector<std::string>{"code", "files", "process"}
                                         : std::vector<std::string>{"files", "process"}));
  // The catalog of agent programs is off, as it is by default.
  EXPECT_EQ(vok.parts().workers, nullptr);
  // Just the facade's own messages are held to this level. What the services log about the
  // computer they run on does not fail the test.
  for (const auto& e : capture.events())
    if (e.target == "vok_sdk") {
      EXPECT_LT(e.level, vok_os::log::Level::warn) << e.message;
    }
}

// Gives the facade a connections catalog and base addresses through the environment, then checks
// where connections end up: ahead of the installer among the acquisition providers, among the
// engine's tool sources, and with a distiller in the profile.
TEST(Builder, ConnectionsAreTheFirstAcquisitionProviderAndAToolSource) {
  vok_test::TempDir root;
  std::ofstream(root / "catalog.json")
      << R"({"providers":[{"id":"lab","label":"Lab","oauth":{"auth_url":"http://127.0.0.1:9/a",)"
         R"("token_url":"http://127.0.0.1:9/t","client_id":"c"}}],"capabilities":[{"id":"mail",)"
         R"("label":"Mail","says":"send","tools":["mail"],"provider":"lab","service":"google.mail"}]})";
  // Counted before the build, so the later checks name how many distillers the features add and
  // keep holding when the defaults grow.
  const auto before = AgentProfile::defaults().distillers.distillers.size();
  const Vok vok =
      VOK_MUST(Vok::builder()
                   .environment(vok_os::env::Vars::of(
                       {{"VOK_SECRETS_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="},
                        {"VOK_CONNECTIONS_CATALOG", (root / "catalog.json").string()},
                        {"VOK_CONNECTIONS_BASES",
                         "google.mail=http://127.0.0.1:7/gmail,google.calendar=http://"
                         "calendar.example/v3"}}))
                   .store_root(root / "store")
                   .provider(std::make_shared<Recorded>("[]"))
                   .features({.processes = {.on = true}, .connections = {.on = true}})
                   .build());
  const auto& connections = vok.parts().connections;
  ASSERT_NE(connections, nullptr);
  // The label comes from the file written above, which shows that the catalog named in the
  // environment is the one in use.
  EXPECT_EQ(connections->catalog().providers.at(0).label, "Lab");
  // The two bases come from one variable as a comma-separated list. Both use plain http, which is
  // accepted for an address on this computer and dropped for another host.
  EXPECT_EQ(connections->base("google.mail"), "http://127.0.0.1:7/gmail");
  EXPECT_EQ(connections->base("google.calendar"), std::nullopt)
      << "tokens never go to plain http elsewhere";
  EXPECT_EQ(connections->folder(), root / "store");
  auto sources =
      std::dynamic_pointer_cast<vok_runtime::acquire::Sources>(vok.parts().profile.acquisition);
  ASSERT_NE(sources, nullptr);
  // The order is part of the contract: a connection the person can make comes first, the installer
  // of programs second. The size is asserted before the two entries are read.
  ASSERT_EQ(sources->providers().size(), 2u);
  EXPECT_NE(std::dynamic_pointer_cast<vok_services::ConnectedTools>(sources->providers()[0]),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<vok_proc::install::Installs>(sources->providers()[1]),
            nullptr);
  // The engine's sources are searched by type, because their number and order are not what this
  // test is about.
  bool sourced = false;
  for (const auto& source : vok.engine()->sources())
    sourced = sourced || std::dynamic_pointer_cast<vok_services::ConnectedTools>(source) != nullptr;
  EXPECT_TRUE(sourced);
  // One distiller comes from connections and one from processes.
  EXPECT_EQ(vok.parts().profile.distillers.distillers.size(), before + 2);

  // A catalog that sends tokens over plain http to another computer is not used.
  std::ofstream(root / "wide.json")
      << R"({"providers":[{"id":"lab","label":"Lab","oauth":{"auth_url":"https://a.example/a",)"
         R"("token_url":"http://a.example/t"}}]})";
  const Vok wide =
      VOK_MUST(Vok::builder()
                   .environment(vok_os::env::Vars::of(
                       {{"VOK_SECRETS_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="},
                        {"VOK_CONNECTIONS_CATALOG", (root / "wide.json").string()}}))
                   .store_root(root / "wide")
                   .provider(std::make_shared<Recorded>("[]"))
                   .features({.connections = {.on = true}})
                   .build());
  // The refused catalog does not fail the build; the facade falls back to the built-in one. What
  // rules this file out is its token address, since its sign-in address uses https.
  EXPECT_EQ(wide.parts().connections->catalog(), vok_connect::catalog::Catalog::builtin());
  EXPECT_EQ(
      wide.parts().profile.acquisition,
      std::dynamic_pointer_cast<vok_services::ConnectedTools>(wide.parts().profile.acquisition))
      << "one provider is used directly";
}

// Follows two features onto the disk and into the engine. What is expected of code runs depends on
// whether this computer's sandbox works, so the test checks the parts that hold either way first
// and then splits.
TEST(Builder, CodeRunsAndProcessesAreAssembledOnTheStoreRoot) {
  vok_test::TempDir root;
  const auto before = AgentProfile::defaults().distillers.distillers.size();
  const Vok vok = VOK_MUST(testing::builder()
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .features({.code = {.on = true}, .processes = {.on = true}})
                               .build());
  // The code tool, made in the build, has written its skills there already.
  const auto dirs = vok.engine()->skill_dirs();
  // The process service is optional in the parts; this guards the access to it below.
  ASSERT_TRUE(vok.parts().processes.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root / "processes"));
  EXPECT_TRUE(vok.parts().processes->list().empty());
  // The installer is the one acquisition provider, used directly.
  EXPECT_NE(std::dynamic_pointer_cast<vok_proc::install::Installs>(vok.parts().profile.acquisition),
            nullptr);
  const auto names = testing::action_names(vok_runtime::engine::tools(*vok.engine()));
  for (auto action : {"process.start", "process.list", "process.stop"})
    EXPECT_NE(std::ranges::find(names, action), names.end()) << action;
  // Without a working sandbox the tool must be missing everywhere at once: no distiller, no action
  // and no skills folder. These are real checks, and the skip after them reports that the rest
  // could not be tested here.
  if (!vok_exec::Sandbox::native()) {
    EXPECT_EQ(vok.parts().profile.distillers.distillers.size(), before + 1);
    EXPECT_EQ(std::ranges::find(names, "code.run"), names.end());
    EXPECT_EQ(std::ranges::find(dirs, root / "exec/skills"), dirs.end());
    GTEST_SKIP() << "bubblewrap does not work here: there is no code tool, as it should be";
  }
  // One distiller for processes and one for code runs, against the single one expected in the
  // branch above.
  EXPECT_EQ(vok.parts().profile.distillers.distillers.size(), before + 2);
  EXPECT_NE(std::ranges::find(names, "code.run"), names.end());
  EXPECT_NE(std::ranges::find(dirs, root / "exec/skills"), dirs.end());
  EXPECT_TRUE(std::filesystem::exists(root / "exec/skills/data-analysis/SKILL.md"));

  // A given service is used as it is.
  auto given = vok_proc::Processes::open(root / "elsewhere");
  const Vok with_given = VOK_MUST(testing::builder()
                                      .store_root(root / "second")
                                      .provider(std::make_shared<Recorded>("[]"))
                                      .features({.processes = {.on = true, .given = given}})
                                      .build());
  // The facade's store lies in "second", so this folder shows that the given service was not
  // replaced by one made on the store root.
  EXPECT_EQ(with_given.parts().processes->folder(), root / "elsewhere");
}

// The browser service is made by the caller and lives longer than the facade, which connects it
// with the project processes through a callback. That callback must not own the process service,
// or its processes would run on after the facade is gone.
TEST(Builder, AGivenBrowserServiceDoesNotKeepTheProjectProcessesAlive) {
  vok_test::TempDir root;
  auto browser = vok_browser::BrowserService::create(
      vok_browser::ServiceOptions::from(root / "browser", vok_os::env::Vars::of({})));
  // A weak handle watches the process service from outside without keeping it alive itself.
  std::optional<vok_proc::WeakProcesses> weak;
  {
    const Vok vok = VOK_MUST(
        testing::builder()
            .store_root(root / "store")
            .provider(std::make_shared<Recorded>("[]"))
            .features({.browser = {.on = true, .given = browser}, .processes = {.on = true}})
            .build());
    ASSERT_TRUE(vok.parts().processes.has_value());
    weak = vok.parts().processes->downgrade();
    // Shows that the build did install the callback; without it the checks after the block would
    // say nothing about ownership.
    ASSERT_TRUE(browser->local_pages().has_value());
  }
  // The facade is gone while the browser service lives on: so is the process service, which
  // ends its groups with its last handle.
  EXPECT_FALSE(weak->upgrade().has_value());
  // The callback is still installed and can still be called. With the process service gone it must
  // report no pages instead of failing.
  EXPECT_TRUE((*browser->local_pages())(root.path()).empty());
}

// A runtime the caller made (the desktop's Python over the uv beside the program), run in
// the sandbox the computer is asked for during the build.
class GivenRuntime final : public vok_exec::Runtime {
 public:
  // The name and the description both show up in the summary of `code.run`, as "given (the
  // caller's own runtime)".
  std::string name() const override { return "given"; }
  std::string says() const override { return "the caller's own runtime"; }
  std::optional<std::string> available() const override { return std::nullopt; }
  // Refuses to prepare a run. The tests using this runtime look at how the tool is put together
  // and do not start any code.
  vok_exec::Result<vok_exec::Launch> ready(const vok_os::sync::CancelToken&) override {
    return std::unexpected(vok_exec::ExecError::setup("nothing runs in this test"));
  }
  // The build writes this text to `SKILL.md` in a folder named after the skill, which the next
  // test looks for under the store's `exec/skills`.
  std::vector<vok_exec::Skill> skills() const override {
    return {{"given-skill", "---\nname: given-skill\ndescription: Runs the given way\n---\n"}};
  }
};

TEST(Builder, CodeRunsOverGivenRuntimesAreMadeInTheBuild) {
  vok_test::TempDir root;
  const Vok vok =
      VOK_MUST(testing::builder()
                   .store_root(root.path())
                   .provider(std::make_shared<Recorded>("[]"))
                   .features({.code = {.on = true, .runtimes = {std::make_shared<GivenRuntime>()}}})
                   .build());
  // Read before the skip below, so collecting the folders and names is exercised even where no
  // sandbox works.
  const auto dirs = vok.engine()->skill_dirs();
  const auto names = testing::adapter_names(vok_runtime::engine::tools(*vok.engine()));
  if (!vok_exec::Sandbox::native()) GTEST_SKIP() << "bubblewrap does not work here";
  EXPECT_NE(std::ranges::find(names, "code"), names.end());
  EXPECT_NE(std::ranges::find(dirs, root / "exec/skills"), dirs.end());
  EXPECT_TRUE(std::filesystem::exists(root / "exec/skills/given-skill/SKILL.md"));
  // Given runtimes take the place of the default ones and are not added to them: the skill that a
  // default build writes must be missing.
  EXPECT_FALSE(std::filesystem::exists(root / "exec/skills/data-analysis"));
  std::string described;
  for (const auto& a : vok_runtime::engine::tools(*vok.engine()).actions())
    if (a.name == "code.run") described = a.summary;
  // The model learns which runtimes exist from the action's summary, so the wording around the
  // name and description is checked too.
  EXPECT_NE(described.find("Runtimes: given (the caller's own runtime)."), std::string::npos)
      << described;
  EXPECT_NE(described.find(" Files it writes are shown to the person: " + vok_files::shown()),
            std::string::npos)
      << described;
}

// A computer whose sandbox does not work: the probe is made to find a bubblewrap that fails
// every run, in a process of its own, since the answer is kept for the process's life.
TEST(Builder, WithoutASandboxTheCodeToolIsLeftOut) {
  // In this style GoogleTest starts the test program afresh for the child instead of continuing
  // from a fork, so a sandbox answer kept by an earlier test in this process cannot reach it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Does the whole build and returns 0 when everything is as expected and 1 otherwise. The parent
  // sees just the exit code, so checks are gathered into one value instead of being made with
  // EXPECT.
  const auto built = [] {
    vok_test::TempDir root;
    std::filesystem::create_directories(root / "bin");
    std::ofstream(root / "bin" / "bwrap") << "#!/bin/sh\nexit 1\n";
    // A freshly written file is not executable, and without this permission the search through
    // PATH would pass over it and could find a real bubblewrap.
    std::filesystem::permissions(root / "bin" / "bwrap", std::filesystem::perms::owner_all);
    vok_test::EnvGuard env;
    // The folder with the failing program goes in front, so it is found first; the rest of PATH
    // stays for whatever else the build looks up.
    env.set("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
    const auto before = AgentProfile::defaults().distillers.distillers.size();
    const Vok vok = VOK_MUST(testing::builder()
                                 .store_root(root / "store")
                                 .provider(std::make_shared<Recorded>("[]"))
                                 .features({.files = true, .code = {.on = true}})
                                 .build());
    const auto names = testing::adapter_names(vok_runtime::engine::tools(*vok.engine()));
    const auto dirs = vok.engine()->skill_dirs();
    // The registry is compared as well as the tools on offer, so a code tool that is registered
    // but hidden would also be noticed.
    const auto registered = testing::adapter_names(vok.engine()->registry());
    // The files tool is switched on alongside, which shows that the missing sandbox removes one
    // tool and not the rest. It also accounts for the one distiller added to the defaults.
    const bool ok = names == std::vector<std::string>{"files"} && registered == names &&
                    std::ranges::find(dirs, root / "store/exec/skills") == dirs.end() &&
                    vok.parts().profile.distillers.distillers.size() == before + 1;
    // Written to the error output, which GoogleTest shows when the child does not exit as
    // expected; that tells which part of the combined condition failed.
    for (const auto& n : registered) std::cerr << "registered " << n << "\n";
    std::cerr << "distillers " << vok.parts().profile.distillers.distillers.size() - before << "\n";
    return ok ? 0 : 1;
  };
  // The lambda returns before `std::exit` is called, so the facade and the temporary folder inside
  // it are destroyed in the normal way; `std::exit` would not run the destructors of local
  // objects.
  EXPECT_EXIT(std::exit(built()), ::testing::ExitedWithCode(0), "");
}

// A code tool made by the caller does not yet know which files the person can see. The build has
// to write that into the given object and into the action's summary.
TEST(Builder, AGivenCodeToolIsToldWhatTheFilesViewShows) {
  vok_test::TempDir root;
  // The sandbox is named directly and nothing is run in it, so this test needs no working
  // bubblewrap and has no branch that skips.
  auto exec = vok_exec::Exec::with_sandbox(
      vok_exec::Sandbox{.program = "/bin/false", .pids_cgroups = std::nullopt},
      root.path() / "runs", {std::make_shared<GivenRuntime>()});
  const Vok vok = VOK_MUST(testing::builder()
                               .store_root(root.path())
                               .provider(std::make_shared<Recorded>("[]"))
                               .features({.code = {.on = true, .given = exec}})
                               .build());
  // Were this text empty, the comparison and the search below could succeed without the build
  // having told the tool anything.
  ASSERT_FALSE(vok_files::shown().empty());
  EXPECT_EQ(exec->shown, vok_files::shown());
  std::string described;
  for (const auto& a : vok_runtime::engine::tools(*vok.engine()).actions())
    if (a.name == "code.run") described = a.summary;
  EXPECT_NE(described.find(" Files it writes are shown to the person: " + vok_files::shown() + "."),
            std::string::npos)
      << described;
}

TEST(Builder, TheFilesToolAndItsKindSniffer) {
  vok_test::TempDir root;
  // The two builds differ in nothing but the files feature and its store folder, so differences in
  // tools and distillers come from that feature.
  const auto build = [&](bool files) {
    return VOK_MUST(testing::builder()
                        .store_root(root.path() / (files ? "on" : "off"))
                        .provider(std::make_shared<Recorded>("[]"))
                        .features({.files = files})
                        .build());
  };
  const Vok off = build(false);
  const Vok on = build(true);
  EXPECT_TRUE(vok_runtime::engine::tools(*off.engine()).adapters().empty());
  EXPECT_EQ(testing::action_names(vok_runtime::engine::tools(*on.engine())),
            (std::vector<std::string>{"files.list", "files.read", "files.search", "files.write",
                                      "files.edit"}));
  // Compared with the build without files rather than with a fixed number, so other distillers may
  // be added to the defaults.
  EXPECT_EQ(on.parts().profile.distillers.distillers.size(),
            off.parts().profile.distillers.distillers.size() + 1);
  // The files distiller is the last one in the list because the feature appends it. It is called
  // directly with a made-up result of a write.
  const auto distilled = on.parts().profile.distillers.distillers.back()(
      "files.write",
      vok_core::json::Value{
          {"path", "a.md"}, {"summary", "created a.md (1 lines)"}, {"version", "v"}});
  ASSERT_TRUE(distilled);
  // The distilled text joins the summary and the version: "created a.md (1 lines)" with version
  // "v" becomes "created a.md (1 lines) (version v)".
  EXPECT_EQ(distilled->first, "created a.md (1 lines) (version v)");
  // The kind sniffer is registered whether or not the tool is offered.
  for (const Vok* vok : {&off, &on}) {
    ASSERT_EQ(vok->engine()->sniffers().size(), 1u);
    EXPECT_EQ(vok->engine()->sniffers()[0]->sniff("plan.xlsx", "")->as_tag(), "sheet");
  }
}

// Separates what copies of a facade share from what belongs to each: the engine and the selection
// of the current model are shared, while the profile and the list of allowed skills are copied and
// can be changed alone.
TEST(Builder, ClonesShareTheEngineAndKeepTheirOwnProfile) {
  vok_test::TempDir root;
  Vok vok = VOK_MUST(testing::builder()
                         .store_root(root.path())
                         .provider(std::make_shared<Recorded>("[]"))
                         .build());
  // Alone, the facade may still change its engine.
  vok_runtime::engine::Registrar(vok.engine_mut()).register_adapter(Named::of("late"));
  EXPECT_EQ(testing::adapter_names(vok_runtime::engine::tools(*vok.engine())),
            (std::vector<std::string>{"late"}));

  // From here on the engine has two holders, so the registration above had to come first;
  // `engine_mut` ends the program once the engine is shared.
  Vok copy = vok;
  copy.parts_mut().profile.core_actions.push_back("late.do");
  copy.parts_mut().allowed_skills.clear();
  EXPECT_EQ(copy.engine(), vok.engine());
  EXPECT_EQ(copy.parts().current, vok.parts().current);
  // Both changes were made through the copy, and the original must show neither.
  EXPECT_TRUE(vok.parts().profile.core_actions.empty());
  EXPECT_EQ(vok.parts().allowed_skills, (std::vector<std::string>{"*"}));
}

// `engine_mut` promises exclusive access. Calling it while a copy holds the same engine is a
// programming error that ends the process with a message, not an error the caller can handle.
TEST(BuilderDeathTest, EngineMutAfterTheEngineWasShared) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vok_test::TempDir root;
  Vok vok = VOK_MUST(testing::builder()
                         .store_root(root.path())
                         .provider(std::make_shared<Recorded>("[]"))
                         .build());
  // Not used again; its existence alone makes the engine shared.
  const Vok copy = vok;
  EXPECT_DEATH(vok.engine_mut(), "engine_mut after the engine was shared");
}

// Two ways to change the model. `set_router` changes the facade's own router and the shared
// selection together. A change made on the selection by another holder reaches the facade's router
// when `follow_current_model` is called.
TEST(Builder, TheRouterSwitches) {
  vok_test::TempDir root;
  auto first = std::make_shared<Recorded>("[]", "first");
  auto second = std::make_shared<Recorded>("[]", "second");
  auto third = std::make_shared<Recorded>("[]", "third");
  Vok vok = VOK_MUST(testing::builder().store_root(root.path()).provider(first).build());
  vok.set_router(ModelRouter(second));
  EXPECT_EQ(vok.parts().router.strong(), second);
  EXPECT_EQ(vok.parts().current->get().strong(), second);
  // A single call of `set_router` moves the version from 0 to 1.
  EXPECT_EQ(vok.parts().current->version(), 1u);

  // Another holder of the selection switches it; the facade follows when asked.
  Vok other = vok;
  // The selection is shared between copies, so this sets it for both facades, while `vok` goes on
  // using "second" for its turns until it is told to follow.
  other.parts().current->set(ModelRouter(third));
  EXPECT_EQ(vok.parts().router.strong(), second);
  vok.follow_current_model();
  EXPECT_EQ(vok.parts().router.strong(), third);
}

}  // namespace
}  // namespace vok_sdk
