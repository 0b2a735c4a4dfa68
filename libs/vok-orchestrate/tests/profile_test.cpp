// The profile of an agent's turn: its base, the instructions in place of its system prompt,
// who it is, its contacts, the standing role and its core actions.
#include "vok_orchestrate/core/profile.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vok_orchestrate::core {
namespace {

using vok_runtime::profile::AgentProfile;

// Starts from the defaults and swaps in a short system prompt, so the tests can compare the
// finished prompt in full.
AgentProfile profile_with(std::string system) {
  AgentProfile p = AgentProfile::defaults();
  p.prompts.system = std::move(system);
  return p;
}

TEST(AgentProfile, InstructionsReplaceTheSystemPromptAndBlankOnesKeepIt) {
  spec::AgentSpec s =
      spec::AgentSpec("Ada").with_role(" research ").with_instructions(" Review the code.\n");
  // The instructions are used untrimmed: the leading space stays, and their own line feed plus the
  // two separating ones give three in a row. The role is trimmed, " research " becoming
  // "(research)".
  const AgentProfile p = agent_profile(profile_with("BASE PROMPT."), {}, s, {}, {});
  EXPECT_EQ(p.prompts.system,
            " Review the code.\n\n\nYou are the agent \"Ada\" (research). Each request is one "
            "task; its brief names the requester.");
  // Without contacts or diagrams the turn gets no core actions.
  EXPECT_TRUE(p.core_actions.empty());

  // Instructions of nothing but white space count as none, so the base prompt stays. The text
  // passed last is added on a line of its own after the sentence saying who the agent is.
  const AgentProfile blank =
      agent_profile(profile_with("BASE"), {}, spec::AgentSpec("Bo").with_instructions("  \n"), {},
                    std::string("Approvals go to the person."));
  EXPECT_EQ(blank.prompts.system,
            "BASE\n\nYou are the agent \"Bo\". Each request is one task; its brief names the "
            "requester.\nApprovals go to the person.");
}

TEST(AgentProfile, ContactsStandingAndCoreActions) {
  spec::AgentSpec s("Ada");
  s.standing = "  be brief  ";
  s.diagrams = true;
  // A contact with an empty description is listed with a dash, as Cy is. The standing role comes
  // last, trimmed, under its own heading.
  const AgentProfile p =
      agent_profile(profile_with("B"), {}, s, {{"Bo", "reviews"}, {"Cy", ""}}, std::nullopt);
  EXPECT_EQ(p.prompts.system,
            "B\n\nYou are the agent \"Ada\". Each request is one task; its brief names the "
            "requester.\nYour contacts:\n- Bo: reviews\n- Cy: -\nColleagues receive your brief "
            "and artifacts, never this conversation. Use agents.start for an independent "
            "conversation and return immediately. Use agents.delegate only when this turn needs "
            "its result; delegate independent subtasks together.\n\nThe person set your role:\n"
            "be brief");
  // Having contacts brings in agents.delegate and agents.wait, and the diagrams flag brings in
  // diagram.create; the comparison also fixes their order.
  EXPECT_EQ(p.core_actions,
            (std::vector<std::string>{"agents.delegate", "agents.wait", "diagram.create"}));
  // A blank standing role must leave out its heading as well, and with no contacts the two agents
  // actions go away.
  s.standing = " ";
  const AgentProfile alone = agent_profile(profile_with("B"), {}, s, {}, std::nullopt);
  EXPECT_EQ(alone.prompts.system.find("The person set your role"), std::string::npos);
  EXPECT_EQ(alone.core_actions, std::vector<std::string>{"diagram.create"});
}

TEST(AgentProfile, TheBaseIsTheSpecsOwnThenTheNamedOneThenTheDefault) {
  const std::vector<NamedProfile> named = {
      {"coordinator", "splits", std::make_shared<const AgentProfile>(profile_with("COORD"))}};
  // No instructions are set, so the base's own prompt opens the result and its first word tells
  // which base was picked.
  spec::AgentSpec s("Ada");
  s.profile_name = "coordinator";
  EXPECT_TRUE(
      agent_profile(profile_with("DEF"), named, s, {}, {}).prompts.system.starts_with("COORD"));
  // A name that matches no entry falls back to the default profile.
  s.profile_name = "none-such";
  EXPECT_TRUE(
      agent_profile(profile_with("DEF"), named, s, {}, {}).prompts.system.starts_with("DEF"));
  // The spec's own profile is taken although profile_name is still set.
  s.profile = std::make_shared<const AgentProfile>(profile_with("OWN"));
  EXPECT_TRUE(
      agent_profile(profile_with("DEF"), named, s, {}, {}).prompts.system.starts_with("OWN"));
}

}  // namespace
}  // namespace vok_orchestrate::core
