// The tools offered at each step: the offer flags, the acquisition questions, the
// definitions in their order (plan mode included), the loaded list's growth, and acquired
// tools joining the turn through a scoped engine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_fakes.hpp"
#include "harness_fakes.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/tool_set.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {
namespace {

using testing::action;
using testing::DescribedAdapter;
using testing::plain_harness;
using vok_core::RiskTier;
using vok_core::action::ExecutionMode;

// Keeps the order of the tools, so comparing the names also checks the order in which they are
// offered.
std::vector<std::string> names_of(const std::vector<vok_model::ToolDef>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// A provider whose answers a test can change while a profile already holds it: is_active and
// offered are read anew at each call. The searching and acquiring methods return empty results, as
// these tests only ask what is offered and never acquire through it.
class Acquirer final : public acquire::AcquisitionProvider {
 public:
  bool is_active = true;
  std::optional<std::string> offered;

  std::string find(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
  std::string propose(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
  acquire::AcquisitionResult acquire(std::string_view, bool,
                                     const vok_os::sync::CancelToken&) override {
    return {};
  }
  bool active() override { return is_active; }
  std::optional<std::string> offer() override { return offered; }
  bool knows(std::string_view) override { return true; }
  bool asks_a_person(std::string_view) override { return false; }
};

// Finds nothing; its presence in the profile is all that offer_flags needs to turn knowledge on.
class Knows final : public profile::KnowledgeProvider {
 public:
  std::vector<profile::KnowledgeSnippet> search(std::string_view, std::size_t) override {
    return {};
  }
};

// These four lead every list the tests below compare in full, in this order, so the first loaded
// action sits at index 4.
const std::vector<std::string> kAlways = {"load_action", "get_evidence", "search_evidence",
                                          "record_state"};

TEST(ToolSet, MetaToolsFirstThenLoadedActionsTheTurnMayOffer) {
  const auto registry = vok_tools::Registry().with(std::make_shared<DescribedAdapter>(
      "files", std::vector{action("files.read", "reads a file"),
                           action("files.write", "writes a file", RiskTier::Mutate),
                           action("files.plan", "notes a plan", RiskTier::Mutate, {}, true),
                           action("files.watch", "watches", RiskTier::Observe)}));
  // The order differs from the registry's on purpose: the offered tools follow the loaded list.
  // "gone.away" is in no adapter and is left out without disturbing its neighbours.
  const std::vector<std::string> loaded = {"files.write", "gone.away", "files.read", "files.plan",
                                           "files.watch"};

  auto manual = plain_harness();
  const auto tools = tool_set(manual, registry, loaded, {});
  auto expected = kAlways;
  expected.insert(expected.end(), {"files.write", "files.read", "files.plan", "files.watch"});
  EXPECT_EQ(names_of(tools), expected);
  // The prefix comes from the action's risk tier: Mutate gives [changes-state], Read gives
  // [read-only] and Observe gives [observe].
  EXPECT_EQ(tools[4].description, "[changes-state] writes a file");
  EXPECT_EQ(tools[5].description, "[read-only] reads a file");
  EXPECT_EQ(tools[7].description, "[observe] watches");

  // Plan mode drops files.write but keeps files.plan. Both are Mutate; they differ in the last
  // argument given to action(), which is true for files.plan.
  const auto plan = plain_harness({.mode = ExecutionMode::Plan});
  expected = kAlways;
  expected.insert(expected.end(), {"files.read", "files.plan", "files.watch"});
  EXPECT_EQ(names_of(tool_set(plan, registry, loaded, {})), expected);

  expected = kAlways;
  expected.insert(expected.end(), {"present", "search_knowledge", "find_capability",
                                   "propose_capability", "acquire_capability"});
  // With an empty registry none of the loaded names can be resolved, so only the fixed tools and
  // those switched on by the flags remain. The flags are given directly, without a profile; the
  // acquisition flag alone adds three tools.
  EXPECT_EQ(names_of(tool_set(manual, vok_tools::Registry(), loaded,
                              {.knowledge = true, .acquisition = true, .present = true})),
            expected);
}

// The steps share one profile and one provider and build on each other, so their order matters:
// each changes a single condition and asks again.
TEST(ToolSet, OfferFlagsAndTheAcquisitionQuestions) {
  auto acquirer = std::make_shared<Acquirer>();
  auto profile = profile::AgentProfile::defaults();

  // Neither service: only the present switch of the harness.
  auto flags = offer_flags(plain_harness({.present = true}), profile);
  EXPECT_FALSE(flags.knowledge);
  EXPECT_FALSE(flags.acquisition);
  EXPECT_TRUE(flags.present);
  EXPECT_FALSE(acquisition_on(profile));
  EXPECT_EQ(can_add(profile), std::nullopt);

  profile.knowledge = std::make_shared<Knows>();
  // The profile shares this provider with the test, so later writes to offered and is_active show
  // up in the next question without setting the profile up again.
  profile.acquisition = acquirer;
  acquirer->offered = "- computer";
  flags = offer_flags(plain_harness(), profile);
  EXPECT_TRUE(flags.knowledge);
  EXPECT_TRUE(flags.acquisition);
  EXPECT_FALSE(flags.present);
  EXPECT_EQ(can_add(profile), "- computer");

  // Plan mode turns acquisition off even with an active provider.
  flags = offer_flags(plain_harness({.present = true, .mode = ExecutionMode::Plan}), profile);
  // The provider is still active here, so the mode alone turns the flag off. The present switch is
  // not affected by plan mode.
  EXPECT_FALSE(flags.acquisition);
  EXPECT_TRUE(flags.present);

  // A blank offer is none; an inactive provider offers nothing and switches nothing on.
  acquirer->offered = " \n\t ";
  EXPECT_EQ(can_add(profile), std::nullopt);
  // Puts a real offer back first, so that the empty answer below can only come from the provider
  // being inactive and not from a blank text.
  acquirer->offered = "- computer";
  acquirer->is_active = false;
  EXPECT_FALSE(acquisition_on(profile));
  EXPECT_EQ(can_add(profile), std::nullopt);
  EXPECT_FALSE(offer_flags(plain_harness(), profile).acquisition);
}

// Traced: b.y is already loaded and is skipped, the first c.z is appended, and the second then
// counts as a repeat. The existing entries keep their places.
TEST(ToolSet, DeferredNamesJoinWithoutRepeats) {
  std::vector<std::string> loaded = {"a.x", "b.y"};
  std::vector<std::string> deferred = {"b.y", "c.z", "c.z"};
  load_deferred(loaded, deferred);
  EXPECT_EQ(loaded, (std::vector<std::string>{"a.x", "b.y", "c.z"}));
  // The deferred list is emptied as part of the call, so the same names are not handled again at a
  // later step.
  EXPECT_TRUE(deferred.empty());
  // The result tells whether the name was added: false for one already in the list, true for a new
  // one, which goes to the end.
  EXPECT_FALSE(load_name(loaded, "a.x"));
  EXPECT_TRUE(load_name(loaded, "d.w"));
  EXPECT_EQ(loaded.back(), "d.w");
}

TEST(ToolSet, AcquiredToolsJoinThroughAScopedEngine) {
  // Declared before the engines that use its store, so it is destroyed after them.
  testing::StoreFolder folder;
  auto files = std::make_shared<DescribedAdapter>(
      "files", std::vector{action("files.read", "reads a file")});
  const auto engine = engine::Engine::create(folder.store, vok_tools::Registry().with(files));
  std::vector<std::string> loaded = {"files.read"};

  std::vector<std::shared_ptr<vok_tools::Adapter>> acquired;
  // With nothing acquired there is no new engine, and the caller goes on with the one it has.
  EXPECT_FALSE(join_acquired(engine, acquired, loaded));

  // The second action repeats a name that "files" already supplies, to check both the loaded list
  // and which supplier is used after the join.
  auto camera = std::make_shared<DescribedAdapter>(
      "camera", std::vector{action("camera.shot", "takes a picture"),
                            action("files.read", "the same name again")});
  auto screen =
      std::make_shared<DescribedAdapter>("screen", std::vector{action("screen.look", "looks")});
  acquired = {camera, screen};
  // Until the next step joins them, the step's tools are those of the turn's engine.
  EXPECT_EQ(names_of(tool_set(plain_harness(), engine.registry(), loaded, {})).back(),
            "files.read");

  auto scoped = join_acquired(engine, acquired, loaded);
  ASSERT_TRUE(scoped);
  // Joining empties the list, so the same adapters are not added a second time at the next step.
  EXPECT_TRUE(acquired.empty());
  // The new actions are appended in the order of the adapters. files.read appears once, although
  // the camera supplies it too.
  EXPECT_EQ(loaded, (std::vector<std::string>{"files.read", "camera.shot", "screen.look"}));
  EXPECT_EQ(testing::names(scoped->registry()),
            (std::vector<std::string>{"files", "camera", "screen"}));
  // The turn's own engine keeps its registry; the acquired tools exist only in the scoped one.
  // Both work on the same store.
  EXPECT_EQ(testing::names(engine.registry()), (std::vector<std::string>{"files"}));
  EXPECT_EQ(scoped->store(), engine.store());

  auto tools = tool_set(plain_harness(), scoped->registry(), loaded, {});
  auto expected = kAlways;
  expected.insert(expected.end(), {"files.read", "camera.shot", "screen.look"});
  EXPECT_EQ(names_of(tools), expected);
  EXPECT_EQ(tools[4].description, "[read-only] reads a file");  // the first supplier serves

  // A later acquisition builds on the scoped engine.
  acquired = {
      std::make_shared<DescribedAdapter>("audio", std::vector{action("audio.hear", "hears")})};
  // Starts from the scoped engine, not the first one, which would leave camera and screen out of
  // the new registry.
  auto again = join_acquired(*scoped, acquired, loaded);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::names(again->registry()),
            (std::vector<std::string>{"files", "camera", "screen", "audio"}));
  EXPECT_EQ(loaded.back(), "audio.hear");
}

}  // namespace
}  // namespace vok_runtime::harness
