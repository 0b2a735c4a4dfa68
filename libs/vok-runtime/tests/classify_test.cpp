// Trivial-turn classification, the planner reply's steps and drafting the plan through a
// scripted model.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_caller.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/harness/classify.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_runtime::harness {
namespace {

using events::HarnessEvent;

// The mock provider is built with an empty queue of completions and no delay, so the replies in
// these tests come from the ScriptedCaller passed to draft_plan and not from the router.
Harness harness(TurnSettings settings = {}) {
  return Harness(router::ModelRouter(std::make_shared<vok_model::mock::MockProvider>(
                     std::deque<vok_model::Completion>{}, std::chrono::milliseconds(0))),
                 std::move(settings));
}

// Two things make a request non-trivial here: its length, where fourteen words still pass and
// fifteen do not, and a marker word, whatever the case it is typed in. The letters "and" inside
// "android" or "Brandy" must not count, and an empty request is trivial.
TEST(ClassifyTrivial, ShortRequestsWithoutMarkersAreTrivial) {
  const std::vector<std::string> markers = profile::default_markers();
  const struct {
    const char* query;
    bool trivial;
  } cases[] = {
      {"fix the typo in the title", true},
      {"why does the build fail", false},
      {"WHY does the build fail", false},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen", true},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen",
       false},
      {"Summarise this and that", false},
      {"android apps", true},
      {"Brandy", true},
      {"build it then ship", false},
      {"Please Explain", false},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_trivial(c.query, markers), c.trivial) << c.query;

  // The query's case is ignored but a marker is compared as it is written, so an upper-case marker
  // misses even the identical word. Markers handed to classify_trivial therefore have to be lower
  // case.
  const std::vector<std::string> upper = {"WHY"};
  EXPECT_TRUE(classify_trivial("WHY not", upper));
}

TEST(PlanSteps, ListMarksAndNumberingComeOffAndShortLinesAreDropped) {
  // What counts is the length left after the mark comes off: "- ok" shrinks to two characters and
  // is dropped. The carriage return at the end of the first line must not stay in the step.
  EXPECT_EQ(plan_steps("1. Read the config\r\n2) Check logs\n- Fix it\n- ok\n"),
            (std::vector<std::string>{"Read the config", "Check logs", "Fix it"}));
  // Leading digits and points are all read as numbering, so "3.5 " goes and the step starts at
  // "GB".
  EXPECT_EQ(plan_steps("3.5 GB free"), std::vector<std::string>{"GB free"});
  // Marks are stripped repeatedly and in a mix: spaces, bullet, star and dash first, then the
  // number with both of its closing signs.
  EXPECT_EQ(plan_steps("  \u2022*- 12.) Trim both  \n"), std::vector<std::string>{"Trim both"});
  // Three characters after the mark are still too few, so "- ccc" goes the same way as "a" and
  // "bb".
  EXPECT_EQ(plan_steps("a\nbb\n\n- ccc"), std::vector<std::string>{});
  EXPECT_EQ(plan_steps("   "), std::vector<std::string>{});
  std::string eight;
  for (int i = 1; i <= 8; ++i) eight += "- step number " + std::to_string(i) + "\n";
  // Six steps are kept at most, taken from the front of the reply; numbers 7 and 8 are cut off.
  const auto six = plan_steps(eight);
  ASSERT_EQ(six.size(), 6U);
  EXPECT_EQ(six.front(), "step number 1");
  EXPECT_EQ(six.back(), "step number 6");
}

TEST(DraftPlan, AsksThePlannerAndReportsItsContext) {
  const Harness h = harness();
  const profile::AgentProfile profile = profile::AgentProfile::defaults();
  vok_test::ScriptedCaller script;
  script.reply("1. Read the config\n2) Check logs\n- Fix it");
  std::vector<HarnessEvent> events;
  // The sink lambda collects what draft_plan emits while it runs, so the context report can be
  // checked apart from the returned draft.
  const PlanDraft draft = draft_plan(h, profile, "find the leak", 6000, script.caller(),
                                     [&](HarnessEvent e) { events.push_back(std::move(e)); });
  EXPECT_FALSE(draft.stopped);
  EXPECT_EQ(draft.steps, (std::vector<std::string>{"Read the config", "Check logs", "Fix it"}));
  ASSERT_EQ(script.seen().size(), 1U);
  const vok_test::SeenCall& call = script.seen()[0];
  EXPECT_EQ(call.role, events::CallRole::Plan);
  EXPECT_EQ(call.system, profile.prompts.planner);
  ASSERT_EQ(call.messages.size(), 1U);
  // The person's request reaches the planner behind the "Goal: " prefix, which plan_report also
  // counts in its task tokens.
  EXPECT_EQ(call.messages[0].content, "Goal: find the leak");
  EXPECT_EQ(call.messages[0].role, vok_model::Role::User);
  EXPECT_EQ(call.tools, 0U);
  EXPECT_FALSE(call.stream);

  ASSERT_EQ(events.size(), 1U);
  const auto* context = std::get_if<HarnessEvent::Context>(&events[0].kind);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->report.role, "plan");
  // Planning happens before the first numbered step, so its report carries step 0.
  EXPECT_EQ(context->report.step, 0U);
  EXPECT_EQ(context->report.instructions, vok_model::estimate_tokens(profile.prompts.planner));
  EXPECT_EQ(context->report.budget, 6000U);
}

TEST(DraftPlan, FailuresGiveNoPlanAndStopsAreReported) {
  const profile::AgentProfile profile = profile::AgentProfile::defaults();
  const auto sink = [](HarnessEvent) {};
  {
    vok_test::ScriptedCaller script;
    // A failed call is not a stop: the draft comes back with no steps and stopped unset, so a
    // caller must test both to tell "no plan" from "stop now".
    script.fail(AgentError::not_allowed("down"));
    const PlanDraft d = draft_plan(harness(), profile, "x", 1, script.caller(), sink);
    EXPECT_FALSE(d.stopped);
    EXPECT_TRUE(d.steps.empty());
  }
  {
    vok_test::ScriptedCaller script;
    script.stopped();
    EXPECT_TRUE(draft_plan(harness(), profile, "x", 1, script.caller(), sink).stopped);
  }
  {
    cancel::CancelToken token;
    // The token is cancelled before the harness is built, and the empty seen() list below proves
    // that draft_plan checks it before it calls the model; the scripted reply stays unused.
    token.cancel();
    const Harness h = harness({.cancel = token});
    vok_test::ScriptedCaller script;
    script.reply("- a real step");
    EXPECT_TRUE(draft_plan(h, profile, "x", 1, script.caller(), sink).stopped);
    EXPECT_TRUE(script.seen().empty());
  }
}

TEST(AdoptPlan, StepsReplaceTheNextActionsAndAreAnnounced) {
  vok_core::research::ResearchState state;
  state.next_actions = {"old"};
  std::vector<HarnessEvent> events;
  const auto sink = [&](HarnessEvent e) { events.push_back(std::move(e)); };
  // With no steps nothing changes: the old next actions survive, no Plan event goes out and the
  // result is false.
  EXPECT_FALSE(adopt_plan(state, {}, sink));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(state.next_actions, std::vector<std::string>{"old"});

  const std::vector<std::string> steps = {"Read the config", "Check logs", "Fix it"};
  // The steps replace "old" instead of being added after it, and one Plan event carries the same
  // list.
  EXPECT_TRUE(adopt_plan(state, steps, sink));
  EXPECT_EQ(state.next_actions, steps);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0], HarnessEvent{HarnessEvent::Plan{.steps = steps}});
}

}  // namespace
}  // namespace vok_runtime::harness
