// The design tool source: availability set once, the adapter chosen per project with the last
// failure kept and cleared (a switch beside a listing is none), the lifecycles of point turns (one
// per turn and project, its lease held while it lives, started once, stopped or finished with the
// turn), the turn stopped, and the hooks' retry rule on a clock of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "design_fixture.hpp"
#include "source/retry.hpp"
#include "tools_fixture.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/engine/tools.hpp"

namespace design_tools_test {
namespace {

namespace vp = vok_design::project;
using vok_design_tools::DesignSource;
using vok_design_tools::SourceFailure;

TEST(DesignSource, AvailabilityIsSetOnce) {
  ToolProject f;
  DesignSource unbound;
  EXPECT_EQ(message_of(unbound.engine()), "Design Studio is unavailable");
  EXPECT_TRUE(unbound.adapters_for(f.p).empty());
  EXPECT_EQ(unbound.failure(), (SourceFailure{f.p, "Design Studio is unavailable"}));
  EXPECT_EQ(message_of(unbound.source(f.p)), "Design Studio is unavailable");
  EXPECT_TRUE(unbound.adapters().empty());
  EXPECT_EQ(unbound.reserved_names(), std::vector<std::string>{"design"});

  EXPECT_EQ(message_of(f.design.bind(f.engine)), "Design source is already bound");
  EXPECT_TRUE(f.design.engine());
  // A handle over the same state sees the same binding.
  EXPECT_EQ(DesignSource(f.design.state()).engine()->get(), f.engine.get());
  EXPECT_EQ(f.design.unavailable(), std::nullopt);
  EXPECT_EQ(message_of(f.design.mark_unavailable("the engine refused it")), "");
  EXPECT_EQ(f.design.unavailable(), "the engine refused it");
  EXPECT_EQ(message_of(f.design.mark_unavailable("again")), "Design availability was already set");
  EXPECT_EQ(message_of(f.design.engine()), "Design Studio is unavailable: the engine refused it");

  // An engine that is gone.
  DesignSource dropped;
  {
    auto engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(f.store, vok_runtime::engine::Registry{}));
    ASSERT_TRUE(dropped.bind(engine));
    EXPECT_TRUE(dropped.engine());
  }
  EXPECT_EQ(message_of(dropped.engine()), "Design Studio is unavailable");
}

TEST(DesignSource, OffersTheAdapterOfTheCatalogMode) {
  ToolProject f;
  // No design records: no tool, and no failure kept.
  EXPECT_TRUE(f.design.adapters_for(f.p).empty());
  EXPECT_EQ(f.design.failure(), std::nullopt);
  // A project that cannot be decided keeps its failure; the next decision clears it.
  EXPECT_TRUE(f.design.adapters_for("nothing").empty());
  ASSERT_TRUE(f.design.failure());
  EXPECT_EQ(f.design.failure()->project, "nothing");
  EXPECT_EQ(f.design.failure()->message, "Project is unavailable");
  f.publish(design_test::one_screen().doc);
  auto offered = f.design.adapters_for(f.p);
  EXPECT_EQ(f.design.failure(), std::nullopt);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_NE(dynamic_cast<vok_design_tools::PointDesignAdapter*>(offered[0].get()), nullptr);
  EXPECT_EQ(offered[0]->name(), "design");
  EXPECT_EQ(offered[0]->actions().size(), 8u);
  // Switched off: no tool again.
  ASSERT_TRUE(vp::set_v2_enabled_at(f.source, f.p, "off", false, std::nullopt));
  EXPECT_TRUE(f.design.adapters_for(f.p).empty());

  // The engine offers the tool through the source, as it lists a project's tools.
  ToolProject g;
  g.publish(design_test::one_screen().doc);
  auto engine = vok_runtime::engine::Engine::create(g.store, vok_runtime::engine::Registry{});
  auto source = std::make_shared<DesignSource>();
  ASSERT_TRUE(vok_runtime::engine::Registrar(engine).try_add_source(source));
  auto shared = std::make_shared<const vok_runtime::engine::Engine>(std::move(engine));
  ASSERT_TRUE(source->bind(shared));
  EXPECT_NE(vok_runtime::engine::tools_for(*shared, g.p).adapter_for("design.propose"), nullptr);
  EXPECT_EQ(vok_runtime::engine::tools_for(*shared, g.p).adapter_for("design.propose")->name(),
            "design");
  EXPECT_TRUE(vok_runtime::engine::source_conflicts_for(*shared, g.p).empty());
}

// The project switched on and off while its tools are listed beside: a decision whose two
// reads a switch fell between is made again, so no listing keeps the change as the project's
// failure (which the status call would then report until some later listing).
TEST(DesignSource, ASwitchBesideAListingIsNoFailure) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      EXPECT_TRUE(vp::set_v2_enabled_at(f.source, f.p, "switch-" + std::to_string(i), i % 2 == 1,
                                        std::nullopt));
    done = true;
  });
  std::size_t listings = 0;
  std::optional<SourceFailure> kept;
  while (!done && !kept) {
    f.design.adapters_for(f.p);
    ++listings;
    kept = f.design.failure();
  }
  writer.join();
  EXPECT_FALSE(kept) << "after " << listings << " listings: " << kept->message;
}

TEST(DesignSource, LifecycleKeysAndIdentities) {
  EXPECT_EQ(vok_design_tools::lifecycle_key(true, "P", "a"),
            "design-v2:P:ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_EQ(vok_design_tools::lifecycle_key(false, "P", "a"),
            "design:P:ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
  EXPECT_EQ(vok_design_tools::derived_identity("p-", "a"),
            "p-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

// The stored turn record of `turn` as text ("" when there is none).
std::string turn_record(const ToolProject& f, const std::string& turn) {
  auto stored = f.source.turns().read_v2(f.p, turn);
  return stored && *stored ? **stored : "";
}

TEST(DesignSource, PointTurnsRegisterOnceAndEndWithTheTurn) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto token = turn();
  const std::string t = token->turn_id();

  // Two changes of one turn: one lifecycle, one lease, started once.
  auto first = f.design.point_lifecycle(f.source, t);
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_EQ(first->lifecycle->identity, vok_design_tools::lifecycle_key(true, f.p, t));
  ASSERT_EQ(message_of(f.design.register_point_mutation(f.source, *token)), "");
  const std::string registered = turn_record(f, t);
  EXPECT_NE(registered, "");
  ASSERT_EQ(message_of(f.design.register_point_mutation(f.source, *token)), "");
  EXPECT_EQ(turn_record(f, t), registered);
  auto again = f.design.point_lifecycle(f.source, t);
  EXPECT_EQ(again->lifecycle.get(), first->lifecycle.get());
  EXPECT_NE(first->session->session, nullptr);
  // While the lifecycle lives its lease is held: the same turn's lease is busy elsewhere.
  EXPECT_FALSE(f.source.turns().lease(t));
  // Another turn of the project has a lifecycle and a lease of its own.
  auto other = f.design.point_lifecycle(f.source, "b");
  ASSERT_TRUE(other) << message_of(other);
  EXPECT_NE(other->lifecycle.get(), first->lifecycle.get());
  other = {};
  EXPECT_TRUE(f.source.turns().lease("b"));

  // The turn ends normally: finished, never stopped; the lease goes with the last holder.
  first = {};
  again = {};
  ASSERT_EQ(message_of(token->end()), "");
  EXPECT_NE(turn_record(f, t), registered);
  EXPECT_EQ(turn_record(f, t).find("stopped"), std::string::npos) << turn_record(f, t);
  token.reset();
  EXPECT_TRUE(f.source.turns().lease(t));
}

TEST(DesignSource, ACancelledTurnIsStopped) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto token = turn();
  const std::string t = token->turn_id();
  ASSERT_EQ(message_of(f.design.register_point_mutation(f.source, *token)), "");
  token->cancel();
  ASSERT_EQ(message_of(token->end()), "");
  EXPECT_NE(turn_record(f, t).find("stopped"), std::string::npos) << turn_record(f, t);

  // After its end, a change of the turn builds a new lifecycle, is refused and stores nothing.
  EXPECT_EQ(message_of(f.design.register_point_mutation(f.source, *token)),
            "The design turn stopped");
  vok_design::model::ProposalDraft draft{"doc-1", 0, {}, "Rename"};
  EXPECT_EQ(message_of(f.design.propose_point(f.source, f.p, t, "inv-1", draft, *token)),
            "The turn stopped");
  // The ended turn's token still holds its lifecycle, and with it the lease, until it goes.
  EXPECT_FALSE(f.source.turns().lease(t));
  token.reset();
  EXPECT_TRUE(f.source.turns().lease(t));
}

TEST(DesignSource, ALeaseHeldElsewhereRefusesTheLifecycle) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto held = f.source.turns().lease("a");
  ASSERT_TRUE(held);
  EXPECT_EQ(message_of(f.design.point_lifecycle(f.source, "a")), "Cannot hold turn lease: Busy");
  EXPECT_EQ(message_of(f.design.lifecycle(f.source, "a")), "Cannot hold turn lease: Busy");
  EXPECT_TRUE(f.design.state()->point_turns.empty());
  EXPECT_TRUE(f.design.state()->legacy_turns.empty());
}

TEST(DesignSource, AStartThatMeetsABusyProjectIsTriedAgainAtTheNextChange) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto token = turn();
  {
    // Another writer holds the project for longer than the hook waits.
    auto held = f.source.lock_project(f.p);
    ASSERT_TRUE(held);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of(f.design.register_point_mutation(f.source, *token)), "Project is busy");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(turn_record(f, token->turn_id()), "");
  }
  ASSERT_EQ(message_of(f.design.register_point_mutation(f.source, *token)), "");
  EXPECT_NE(turn_record(f, token->turn_id()), "");
  ASSERT_EQ(message_of(token->end()), "");
}

TEST(DesignSource, HookRetryRule) {
  using vok_design::core_source::RecordWriteError;
  using vok_design_tools::detail::EmptyOutcome;
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    EmptyOutcome empty;
    std::vector<std::optional<RecordWriteError>> answers;  // the write's answers in turn
    std::string expected;
    std::size_t calls;
    std::chrono::milliseconds slept;
  };
  const auto busy = RecordWriteError::busy();
  const auto unsettled = RecordWriteError::indeterminate("torn");
  const auto empty = RecordWriteError::indeterminate("");
  const auto refused = RecordWriteError::rejected("no");
  std::vector<std::optional<RecordWriteError>> always_busy(300, busy);
  const std::vector<Case> cases = {
      {"succeeds", EmptyOutcome::give_up, {std::nullopt}, "", 1, 0ms},
      {"busy then succeeds", EmptyOutcome::give_up, {busy, busy, std::nullopt}, "", 3, 20ms},
      // Busy for two seconds: 200 sleeps of 10 ms, then the 201st answer gives up.
      {"busy for two seconds", EmptyOutcome::give_up, always_busy, "Project is busy", 201, 2000ms},
      {"needs recovery twice",
       EmptyOutcome::give_up,
       {unsettled, unsettled, std::nullopt},
       "",
       3,
       20ms},
      {"needs recovery three times",
       EmptyOutcome::give_up,
       {unsettled, unsettled, unsettled, std::nullopt},
       "Record write outcome needs recovery: torn",
       3,
       20ms},
      {"no detail, giving up",
       EmptyOutcome::give_up,
       {empty, std::nullopt},
       "Record write outcome needs recovery: ",
       1,
       0ms},
      {"no detail, needing recovery",
       EmptyOutcome::needs_recovery,
       {empty, std::nullopt},
       "Design state needs recovery",
       1,
       10ms},
      {"refused",
       EmptyOutcome::needs_recovery,
       {refused, std::nullopt},
       "Record write rejected: no",
       1,
       0ms},
  };
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds slept{0};
    const vok_design_tools::detail::Pause pause{[&] { return now; },
                                                [&](std::chrono::milliseconds d) {
                                                  slept += d;
                                                  now += d;
                                                }};
    std::size_t calls = 0;
    const auto status = vok_design_tools::detail::retry_write(
        c.empty, [&] { return c.answers.at(calls++); }, pause);
    EXPECT_EQ(message_of(status), c.expected) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(slept, c.slept) << c.name;
  }
}

}  // namespace
}  // namespace design_tools_test
