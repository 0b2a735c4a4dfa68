// The turn's system prompt: its base text and rendering byte for byte, the tool index for an
// agent without capabilities, the capability block with healthy, unhealthy and missing
// capabilities, and health checks that run together under one deadline, so a tool whose
// check never returns does not hold up the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness_fakes.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/system_prompt.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/profile/coverage.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::harness {
namespace {

using testing::action;
using testing::DescribedAdapter;
using vok_core::RiskTier;
using vok_core::action::Capability;
using vok_core::action::CapabilitySpec;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeading =
    "Capabilities (reason about what information the task needs, then load the actions that "
    "serve it):\n";

profile::AgentProfile with_catalog(std::vector<std::pair<std::string, std::string>> specs) {
  auto profile = profile::AgentProfile::defaults();
  for (auto& [name, description] : specs)
    profile.capabilities.specs.push_back(
        CapabilitySpec{.name = Capability(name), .description = description, .details = {}});
  return profile;
}

std::shared_ptr<DescribedAdapter> adapter(std::string name,
                                          std::vector<vok_core::ActionDescriptor> actions,
                                          bool healthy = true) {
  return std::make_shared<DescribedAdapter>(std::move(name), std::move(actions), healthy);
}

// Lets a stuck check go at the end of a test and waits until it has returned.
struct Unstick {
  std::shared_ptr<DescribedAdapter> adapter;
  ~Unstick() {
    adapter->release.cancel();
    if (adapter->asked > 0) (void)vok_os::sync::wait_any({adapter->returned});
  }
};

TEST(SystemPrompt, BaseIsTheAgentsPromptAndTheToolUseParagraph) {
  EXPECT_EQ(std::string(kToolUseParagraph),
            "Reason from what tools return. Call the actions the task needs, including ones "
            "that change things: when one needs the person's approval, the host asks them "
            "before it runs. Never ask for permission in text, and never say you are "
            "read-only; call the action instead.");
  EXPECT_EQ(kToolUseParagraph.size(), 263U);

  auto files = adapter("files", {action("files.read", "reads a file")});
  const auto registry = vok_tools::Registry().with(files);
  const auto profile = profile::AgentProfile::defaults();
  const auto prompt = system_prompt(testing::plain_harness(), registry, profile);

  EXPECT_EQ(prompt.base, profile.prompts.system + "\n\n" + std::string(kToolUseParagraph));
  EXPECT_EQ(prompt.base.size(), 1396U + 2U + 263U);
  // No catalog: the tool index, and no tool is asked for its health.
  EXPECT_EQ(prompt.capability_text, catalog::capability_index(registry));
  EXPECT_TRUE(prompt.capability_text.starts_with(
      "Tools (use load_action(name) to get an action's schema before calling it):"));
  EXPECT_EQ(files->asked, 0);
}

TEST(SystemPrompt, RenderPutsOneEmptyLineBetweenTheParts) {
  const SystemPrompt prompt{.base = "base text", .capability_text = "caps\n"};
  EXPECT_EQ(prompt.render(), "base text\n\ncaps\n");
  EXPECT_EQ(prompt.render(), prompt.render());
  EXPECT_EQ((SystemPrompt{}).render(), "\n\n");
}

TEST(SystemPrompt, CapabilityBlockSplitsActionsByTheHealthOfTheirTools) {
  // Catalog order differs from the registry's; "shell" has no description.
  const auto profile = with_catalog({{"maps", "draw maps"},
                                     {"web", "browse"},
                                     {"shell", ""},
                                     {"draw", "make pictures"},
                                     {"files", "read and write files"}});
  const auto registry =
      vok_tools::Registry()
          .with(adapter("good", {action("good.zip", "", RiskTier::Read, {"files"}),
                                 action("good.read", "", RiskTier::Read, {"files", "web"})}))
          .with(adapter("bad",
                        {action("bad.read", "", RiskTier::Read, {"files"}),
                         action("bad.run", "", RiskTier::Mutate, {"shell"}),
                         action("bad.exec", "", RiskTier::Mutate, {"shell"})},
                        false))
          // good.read listed a second time; "loner" has no adapter of its name (healthy);
          // an undeclared action serves nothing; a capability the catalog lacks is dropped.
          .with(
              adapter("extra", {action("good.read", "", RiskTier::Read, {"files", "web"}),
                                action("loner", "", RiskTier::Read, {"web"}), action("extra.plain"),
                                action("extra.odd", "", RiskTier::Read, {"unlisted"})}))
          // Two tools of one name: the later answer stands.
          .with(adapter("twin", {action("twin.a", "", RiskTier::Read, {"draw"})}, true))
          .with(adapter("twin", {}, false));

  const auto prompt = system_prompt(testing::plain_harness(), registry, profile);
  EXPECT_EQ(prompt.capability_text,
            std::string(kHeading) +
                "- maps \u2014 draw maps: NOT AVAILABLE \u2014 call propose_capability(\"maps\") "
                "to see if it can be acquired\n"
                "- web \u2014 browse: good.read, loner\n"
                "- shell \u2014 : present but unavailable (bad.exec, bad.run); acquire or use "
                "another approach\n"
                "- draw \u2014 make pictures: present but unavailable (twin.a); acquire or use "
                "another approach\n"
                "- files \u2014 read and write files: good.read, good.zip\n");

  const auto cover = capability::coverage(registry, profile);
  ASSERT_EQ(cover.size(), 5U);
  EXPECT_EQ(cover[4].available, (std::vector<std::string>{"good.read", "good.zip"}));
  EXPECT_EQ(cover[4].unavailable, (std::vector<std::string>{"bad.read"}));

  // The same tools and health give the same bytes again.
  EXPECT_EQ(system_prompt(testing::plain_harness(), registry, profile).render(), prompt.render());
}

TEST(SystemPrompt, EveryCapabilityNoActionServesGetsItsOwnNotAvailableLine) {
  const auto profile = with_catalog({{"a", "first"}, {"b", "second"}});
  const auto prompt = system_prompt(testing::plain_harness(), vok_tools::Registry(), profile);
  EXPECT_EQ(prompt.capability_text,
            std::string(kHeading) +
                "- a \u2014 first: NOT AVAILABLE \u2014 call propose_capability(\"a\") to see if "
                "it can be acquired\n"
                "- b \u2014 second: NOT AVAILABLE \u2014 call propose_capability(\"b\") to see if "
                "it can be acquired\n");
}

TEST(SystemPrompt, HealthChecksRunTogether) {
  // Each check waits until all three have begun: checks made one after another would never
  // get there and count as not ready.
  auto barrier = std::make_shared<DescribedAdapter::Barrier>();
  barrier->expected = 3;
  vok_tools::Registry registry;
  for (const char* name : {"one", "two", "three"}) {
    auto a = adapter(name, {action(std::string(name) + ".go", "", RiskTier::Read, {"work"})});
    a->barrier = barrier;
    registry.register_adapter(a);
  }
  const auto profile = with_catalog({{"work", "do work"}});
  const auto prompt = system_prompt(testing::plain_harness(), registry, profile);
  EXPECT_EQ(prompt.capability_text,
            std::string(kHeading) + "- work \u2014 do work: one.go, three.go, two.go\n");
}

TEST(SystemPrompt, AToolWhoseHealthNeverReturnsCountsAsNotReadyAndTheTurnStarts) {
  auto stuck = adapter("stuck", {action("stuck.go", "", RiskTier::Read, {"files"}),
                                 action("stuck.only", "", RiskTier::Read, {"solo"})});
  stuck->hang = true;
  Unstick unstick{stuck};
  auto fine = adapter("fine", {action("fine.go", "", RiskTier::Read, {"files"})});
  const auto registry = vok_tools::Registry().with(stuck).with(fine);
  const auto profile = with_catalog({{"files", "files"}, {"solo", "alone"}});
  const std::string expected =
      std::string(kHeading) +
      "- files \u2014 files: fine.go\n"
      "- solo \u2014 alone: present but unavailable (stuck.only); acquire or use another "
      "approach\n";

  vok_os::log::Capture log;
  const auto start = Clock::now();
  const auto prompt = system_prompt(testing::plain_harness(), registry, profile);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(prompt.capability_text, expected);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, vok_os::log::Level::warn);
  EXPECT_EQ(events[0].target, "vok_runtime::harness");
  EXPECT_EQ(events[0].message, "tool health check did not answer in time");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"adapter", "stuck"}}));
  EXPECT_GE(waited, capability::kHealthWait - std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::seconds(4));  // the bound, with room for a loaded machine

  // The next turn does not ask the stuck tool again while its check still runs, and does
  // not wait for it.
  const auto again = Clock::now();
  EXPECT_EQ(system_prompt(testing::plain_harness(), registry, profile).capability_text, expected);
  EXPECT_LT(Clock::now() - again, capability::kHealthWait);
  EXPECT_EQ(stuck->asked, 1);
  EXPECT_EQ(fine->asked, 2);
}

TEST(SystemPrompt, AStoppedTurnStopsWaitingForHealthAtOnce) {
  auto stuck = adapter("stuck", {action("stuck.go", "", RiskTier::Read, {"files"})});
  stuck->hang = true;
  Unstick unstick{stuck};
  const auto registry = vok_tools::Registry().with(stuck);
  const auto profile = with_catalog({{"files", "files"}});

  cancel::CancelToken token;
  token.cancel();
  const auto harness = testing::plain_harness({.cancel = token});
  const auto start = Clock::now();
  const auto prompt = system_prompt(harness, registry, profile);
  EXPECT_LT(Clock::now() - start, capability::kHealthWait);
  EXPECT_EQ(prompt.capability_text,
            std::string(kHeading) +
                "- files \u2014 files: present but unavailable (stuck.go); acquire or use another "
                "approach\n");
}

}  // namespace
}  // namespace vok_runtime::harness
