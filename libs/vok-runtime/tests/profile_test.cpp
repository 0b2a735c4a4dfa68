// The agent profile: the built-in prompts byte for byte, the default profile, the builder
// and the approval class of a call.
#include "vok_runtime/profile/agent_profile.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_runtime::profile {
namespace {

// Each line of the system prompt as the text gives it.
const std::vector<std::string> kSystemLines = {
    "You are a capable agent that gets things done by operating real tools, and you reason like a "
    "careful professional, not a chatbot.",
    "",
    "Method:",
    "- Reason about capabilities, not tool names. First decide what kind of information or action "
    "the task needs; the capability index shows which are available and the actions that serve "
    "each. Load an action's schema before calling it. A few common actions are already loaded.",
    "- Ground every claim in a tool result. Do not invent a fact. If you need one, call a tool to "
    "get it.",
    "- Separate what you have established from what you believe. Use record_state for findings, "
    "decisions or next steps that ongoing or later work needs, and cite the evidence. Build on "
    "saved state. Do not add a separate state update solely to restate a result when you can "
    "finish the task.",
    "- Tool results are compact summaries with an [inv:ID] reference. To see exact rows, call "
    "get_evidence(invocation, path). Do not re-run a call that worked. A call that failed, or did "
    "only some of the work, is worth one more try before you report the failure.",
    "- When evidence is missing, run a small experiment and read its result as evidence.",
    "- When you can answer, stop calling tools and reply: separate facts (cited) from inference "
    "and hypothesis. Do all of the work asked before you answer; do not offer optional extras or "
    "ask whether to continue. Ask the person only for what they alone can do.",
};
// The dashes are typed as they are, so the comparison needs this source to stay UTF-8. Each dash
// takes three bytes, which makes the 294 bytes checked below 290 characters.
const std::string kPlannerGolden =
    "You are planning how to accomplish a task. Given the goal, output a SHORT plan of 3–6 "
    "concrete steps, one per line, no numbering, phrased as capabilities to use. Let the goal "
    "decide the steps — do not assume any particular tool or workflow unless the goal implies it. "
    "Output only the steps.";
const std::string kReviewerGolden =
    "You are reviewing a draft answer that failed a check. Revise it to be honest and grounded: "
    "cite evidence for factual claims, and where evidence is missing say so and label the claim a "
    "hypothesis or unknown. Output only the revised answer.";
const std::string kSynthesizeGolden =
    "Stop calling tools. Say what you did and what is left to do, from the evidence gathered, "
    "separating established facts (with [inv:…] citations) from hypotheses. Do not ask whether to "
    "continue and do not offer options. If one decision only the person can make blocks the rest, "
    "name that decision.";

// Guards the prompts against accidental edits: a deliberate change of wording has to be made in
// the expected texts and in the byte sizes as well.
TEST(Prompts, DefaultsAreTheBuiltInTextsByteForByte) {
  const Prompts prompts = Prompts::defaults();
  // The lines are joined with "\n" between them and none at the end; the empty second entry
  // becomes the blank line before "Method:".
  EXPECT_EQ(prompts.system, fmt::format("{}", fmt::join(kSystemLines, "\n")));
  EXPECT_EQ(prompts.planner, kPlannerGolden);
  EXPECT_EQ(prompts.reviewer, kReviewerGolden);
  EXPECT_EQ(prompts.synthesize, kSynthesizeGolden);
  // Sizes in bytes, and the characters that are easy to get wrong.
  EXPECT_EQ(prompts.system.size(), 1396U);
  EXPECT_EQ(prompts.planner.size(), 294U);
  EXPECT_EQ(prompts.reviewer.size(), 238U);
  EXPECT_EQ(prompts.synthesize.size(), 296U);
  EXPECT_FALSE(prompts.system.ends_with('\n'));
  // The literal is split after \x93 because a hex escape takes every hex digit that follows:
  // "\x936" would be read as one escape too large for a char. The two searches below need no
  // split, as a space and a bracket follow their escapes.
  EXPECT_NE(prompts.planner.find("3\xE2\x80\x93"
                                 "6 concrete"),
            std::string::npos);                                                     // en dash
  EXPECT_NE(prompts.planner.find("steps \xE2\x80\x94 do not"), std::string::npos);  // em dash
  EXPECT_NE(prompts.synthesize.find("[inv:\xE2\x80\xA6]"), std::string::npos);      // ellipsis
}

TEST(AgentProfile, DefaultProfile) {
  vok_test::EnvGuard env;
  // Has to be set before defaults() is called, which reads it. The value also shows that a leading
  // plus sign is accepted: "+250" gives 250.
  env.set("VOK_WHOLE_RESULT_TOKENS", "+250");
  const AgentProfile profile = AgentProfile::defaults();
  EXPECT_EQ(profile.prompts, Prompts::defaults());
  EXPECT_TRUE(profile.capabilities.specs.empty());
  EXPECT_TRUE(profile.distillers.distillers.empty());
  EXPECT_EQ(profile.distillers.whole_below, 250U);  // read when the profile is made
  EXPECT_TRUE(profile.distillers.common);
  EXPECT_TRUE(profile.core_actions.empty());
  // The spaces in " and " and " then " belong to the markers, so "command" does not contain " and
  // ". The comparison fixes the order too, and the nine entries are the 9U that later tests count.
  EXPECT_EQ(profile.markers,
            (std::vector<std::string>{"why", "how does", "how is", "compare", " and ", " then ",
                                      "explain", "investigate", "analyze"}));
  auto descriptor =
      vok_core::ActionDescriptor::create("files.read", "Read a file", vok_core::RiskTier::Read);
  // Checked with ASSERT because the next line calls it. The default map is a callable that gives
  // an empty result for this action, not an absent one.
  ASSERT_TRUE(profile.capability_map);
  EXPECT_TRUE(profile.capability_map(descriptor).empty());
  EXPECT_EQ(profile.knowledge, nullptr);
  EXPECT_EQ(profile.acquisition, nullptr);
  // With no classifier set, approval_class falls back to the action name, as a later test shows.
  EXPECT_FALSE(profile.approval_classifier);
  // The plain value is the same profile with the whole-result rule off.
  const AgentProfile plain;
  EXPECT_EQ(plain.prompts, profile.prompts);
  EXPECT_EQ(plain.markers, profile.markers);
  // A plainly constructed profile does not pick up the environment: the variable still says 250
  // here, yet the threshold is 0.
  EXPECT_EQ(plain.distillers.whole_below, 0U);
  EXPECT_TRUE(plain.distillers.common);
  // A builder's profile is made from the default one, as the setting reads then; a later
  // change of the environment changes no profile already made.
  const AgentProfile built = AgentProfile::builder().core_actions({"files.read"}).build();
  // `built` was made while the variable said 250 and keeps that number; only the defaults() call
  // below sees 9.
  env.set("VOK_WHOLE_RESULT_TOKENS", "9");
  EXPECT_EQ(built.distillers.whole_below, 250U);
  EXPECT_EQ(AgentProfile::defaults().distillers.whole_below, 9U);
}

TEST(AgentProfile, BuilderReplacesWhatItIsGiven) {
  // Holds "files.read" twice on purpose, to show that the builder neither removes repeats nor
  // reorders the list.
  const std::vector<std::string> names = {"files.read", "shell.run", "files.read"};
  const auto answer = [](std::string_view, const vok_core::json::Value&) {
    return std::optional<distill::Distilled>(distill::Distilled{"mine", {}});
  };
  // Each setter replaces a whole part of the default profile and returns something the next call
  // can be chained to. Parts without a setter call, such as the markers, come through unchanged.
  const AgentProfile profile =
      AgentProfile::builder()
          .core_actions(names)
          .distillers(
              distill::DistillerSet{.distillers = {answer}, .whole_below = 7, .common = false})
          .prompts(Prompts{.system = "be brief", .planner = "", .reviewer = "r", .synthesize = "s"})
          .build();
  EXPECT_EQ(profile.core_actions, names);  // the repeat is kept here
  ASSERT_EQ(profile.distillers.distillers.size(), 1U);
  // The number given to the builder wins over the one the default profile takes from the
  // environment.
  EXPECT_EQ(profile.distillers.whole_below, 7U);
  EXPECT_FALSE(profile.distillers.common);
  EXPECT_EQ(profile.prompts.system, "be brief");
  // An empty prompt is kept as given and not filled in with the built-in text.
  EXPECT_EQ(profile.prompts.planner, "");
  EXPECT_EQ(profile.markers.size(), 9U);  // untouched parts stay the default

  const AgentProfile listed = AgentProfile::builder().core_actions({"a.b", "c.d"}).build();
  EXPECT_EQ(listed.core_actions, (std::vector<std::string>{"a.b", "c.d"}));
  // The last call wins: the empty list replaces {"x.y"} instead of being merged with it or
  // ignored.
  const AgentProfile replaced = AgentProfile::builder()
                                    .core_actions({"x.y"})
                                    .core_actions(std::vector<std::string>{})
                                    .build();
  EXPECT_TRUE(replaced.core_actions.empty());
}

TEST(AgentProfile, ApprovalClassIsTheClassifiersOrTheActionName) {
  const AgentProfile plain = AgentProfile::defaults();
  // Without a classifier the input plays no part, so every "shell.run" call falls into the same
  // class whatever its command.
  EXPECT_EQ(plain.approval_class("shell.run", {{"command", "rm -rf /"}}), "shell.run");
  // An empty name and a null input are accepted, and the class is then empty.
  EXPECT_EQ(plain.approval_class("", nullptr), "");
  AgentProfile classified = AgentProfile::defaults();
  // Builds the class from the action and one input field, so calls of the same action can fall
  // into different classes: host "a" gives "ssh.run:a" and host "b" gives "ssh.run:b".
  classified.approval_classifier = [](std::string_view action, const vok_core::json::Value& input) {
    return std::string(action) + ":" + input.value("host", std::string());
  };
  EXPECT_EQ(classified.approval_class("ssh.run", {{"host", "a"}}), "ssh.run:a");
  // A copy shares the classifier.
  const AgentProfile copy = classified;
  EXPECT_EQ(copy.approval_class("ssh.run", {{"host", "b"}}), "ssh.run:b");
}

class NoKnowledge final : public KnowledgeProvider {
 public:
  std::vector<KnowledgeSnippet> search(std::string_view, std::size_t) override { return {}; }
};

TEST(AgentProfile, CopyHasItsOwnListsAndSharesItsServices) {
  AgentProfile original = AgentProfile::builder().core_actions({"files.read"}).build();
  original.knowledge = std::make_shared<NoKnowledge>();
  // Copied after `knowledge` is set and before any list changes, so what differs later comes from
  // the edits to the copy alone.
  AgentProfile copy = original;
  copy.distillers.push([](std::string_view, const vok_core::json::Value&) {
    return std::optional<distill::Distilled>();
  });
  copy.core_actions.emplace_back("shell.run");
  copy.markers.clear();
  // The three edits to the copy must leave the original as built: no distillers, one core action
  // and all nine markers.
  EXPECT_TRUE(original.distillers.distillers.empty());
  EXPECT_EQ(original.core_actions, std::vector<std::string>{"files.read"});
  EXPECT_EQ(original.markers.size(), 9U);
  // Compares the shared pointers, so it holds only when both profiles refer to the very same
  // provider object. A provider's own state is therefore common to all copies of a profile.
  EXPECT_EQ(copy.knowledge, original.knowledge);
}

}  // namespace
}  // namespace vok_runtime::profile
