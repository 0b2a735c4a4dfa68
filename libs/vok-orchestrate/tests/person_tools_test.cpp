// The role and groups tools of the person's turn: what they accept, that they act only as the
// turn's first call, and the group they make, whose rules its members follow.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/tools/person_tools.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_tools::Value;

TEST(PersonTools, RoleSetKeepsTheStandingInstructionsOnlyAsTheFirstCall) {
  using record::ToolCallRecord;
  struct Case {
    Value input;
    std::vector<ToolCallRecord> before;
    std::string answer;  // the result text, or the error's
    // Left empty when the call must be refused; the check then expects the text "earlier", seeded
    // before the call, to have survived.
    std::optional<std::string> kept;
  };
  // Exactly the limit. The first case pads it with two spaces on each side, 4004 characters in
  // all, and is still accepted, so the length counts after trimming; 4001 characters without
  // padding are refused.
  const std::string full(4000, 's');
  const std::string long_text(500, 'l');
  // The answer echoes at most 300 characters of the new text and then an ellipsis, while the full
  // text is what gets stored. Among the earlier calls, a successful groups.set does not block
  // role.set, but a successful files.read does. The two cases with a pair of role.set records
  // differ in the first one's ok flag: true refuses the new call, false lets it through.
  const std::vector<Case> cases{
      {Value{{"instructions", "  " + full + "  "}},
       {},
       "Standing instructions kept from the person's next message (this turn keeps its prompt): " +
           std::string(300, 's') + "\u2026",
       full},
      {Value{{"instructions", std::string(4001, 's')}},
       {},
       tools_fixture_bad("role.set", "instructions: at most 4000 characters"),
       std::nullopt},
      {Value{{"instructions", nullptr}},
       {},
       tools_fixture_bad("role.set", "instructions is text"),
       std::nullopt},
      {Value{{"instructions", 4}},
       {},
       tools_fixture_bad("role.set", "instructions is text"),
       std::nullopt},
      {Value{{"instructions", "You are Ada."}},
       {{.id = "1", .action = "groups.set", .ok = true}},
       "Standing instructions kept from the person's next message (this turn keeps its prompt): "
       "You are Ada.",
       "You are Ada."},
      {Value{{"instructions", "You are Ada."}},
       {{.id = "1", .action = "files.read", .ok = true}},
       "tool error: Set your role only from the person's own message, before reading anything "
       "else.",
       std::nullopt},
      {Value{{"instructions", "again"}},
       {{.id = "1", .action = "role.set", .ok = true}, {.id = "2", .action = "role.set"}},
       "tool error: Set your role only from the person's own message, before reading anything "
       "else.",
       std::nullopt},
      {Value{{"instructions", "after a failure"}},
       {{.id = "1", .action = "role.set", .ok = false}, {.id = "2", .action = "role.set"}},
       "Standing instructions kept from the person's next message (this turn keeps its prompt): "
       "after a failure",
       "after a failure"},
  };
  for (const Case& k : cases) {
    ToolsCore c;
    // Seeding a known text makes a refused call that still overwrote or cleared the role show up
    // in the last check of the loop.
    ASSERT_TRUE(c.core->agents().set_standing("lead", "earlier"));
    // The earlier calls go on the lead's task t-lead before the tool runs, since the tool decides
    // from them whether it may still act.
    c.calls_before("t-lead", k.before);
    auto out = c.call("role.set", k.input);
    // Success and failure are folded into one string, so a case that succeeds where it should fail
    // shows up as a text mismatch, with the input printed beside it.
    EXPECT_EQ(out ? std::string((*out)["result"]) : out.error().message(), k.answer)
        << k.input.dump();
    EXPECT_EQ(c.core->agents().agent("lead")->spec.standing, k.kept.value_or("earlier"))
        << k.input.dump();
  }
  // Empty text is a valid request that clears the role, unlike null or a number, which the cases
  // above refuse. It needs a core of its own with a role already set, or the cleared state would
  // prove nothing.
  ToolsCore c;
  ASSERT_TRUE(c.core->agents().set_standing("lead", "earlier"));
  auto cleared = c.call("role.set", Value{{"instructions", ""}});
  ASSERT_TRUE(cleared) << tools_fixture_error(cleared);
  EXPECT_EQ((*cleared)["result"], "Standing instructions cleared from the person's next message.");
  EXPECT_EQ(c.core->agents().agent("lead")->spec.standing, "");
}

// Calls the request reader directly, without a core, so what is checked here is the shape of the
// input and the exact wording of each refusal.
TEST(PersonTools, AGroupRequestIsReadStrictly) {
  const auto member = [](std::string name) { return Value{{"name", std::move(name)}}; };
  struct Case {
    Value input;
    std::string detail;  // empty: accepted
  };
  // Limits are probed just past their edge: 81 characters for a name, 301 for a rule, nine
  // members, 501 for a role. A rule of three spaces is accepted although an empty one is refused,
  // and an empty rules list is fine while an empty members list is not. "Data Analyst" and
  // "data-analyst" count as the same agent because names are normalised before duplicates are
  // looked for.
  const std::vector<Case> cases{
      {Value{{"name", " "}, {"members", Value::array({member("a")})}}, "name: 1 to 80 characters"},
      {Value{{"name", std::string(81, 'n')}, {"members", Value::array({member("a")})}},
       "name: 1 to 80 characters"},
      {Value{{"name", "T"}, {"rules", "be brief"}, {"members", Value::array({member("a")})}},
       "rules is a list of texts"},
      {Value{{"name", "T"},
             {"rules", Value::array({"ok", 3})},
             {"members", Value::array({member("a")})}},
       "rules is a list of texts"},
      {Value{{"name", "T"},
             {"rules", Value::array({std::string(301, 'r')})},
             {"members", Value::array({member("a")})}},
       "rules: at most 20 rules of 1 to 300 characters"},
      {Value{
           {"name", "T"}, {"rules", Value::array({""})}, {"members", Value::array({member("a")})}},
       "rules: at most 20 rules of 1 to 300 characters"},
      {Value{{"name", "T"},
             {"rules", Value::array({"   "})},
             {"members", Value::array({member("a")})}},
       ""},
      {Value{{"name", "T"}, {"rules", Value::array()}, {"members", Value::array({member("a")})}},
       ""},
      {Value{{"name", "T"}, {"members", Value::object()}}, "members is a list"},
      {Value{{"name", "T"}, {"members", Value::array()}}, "members: 1 to 8 agents"},
      {Value{{"name", "T"},
             {"members",
              Value::array({member("a"), member("b"), member("c"), member("d"), member("e"),
                            member("f"), member("g"), member("h"), member("i")})}},
       "members: 1 to 8 agents"},
      {Value{{"name", "T"}, {"members", Value::array({member("other/ada")})}},
       "`other/ada`: only agents of this folder can join"},
      {Value{{"name", "T"}, {"members", Value::array({member("ad*a")})}},
       "`ad*a` is not a valid agent name"},
      {Value{{"name", "T"}, {"members", Value::array({member("")})}},
       "`` is not a valid agent name"},
      {Value{{"name", "T"},
             {"members", Value::array({member("Data Analyst"), member("data-analyst")})}},
       "`data-analyst` is listed twice"},
      {Value{{"name", "T"},
             {"members", Value::array({Value{{"name", "a"}, {"role", std::string(501, 'r')}}})}},
       "role: at most 500 characters; personality: at most 4000"},
      {Value{{"name", "T"}, {"members", Value::array({Value{{"name", "a"}, {"model", ""}}})}},
       "model must be a non-empty string"},
  };
  for (const Case& k : cases) {
    auto r = tools::GroupTools::request(k.input);
    // A good request yields an empty string here, which is why an empty detail stands for
    // acceptance.
    EXPECT_EQ(r ? std::string() : r.error(), k.detail) << k.input.dump();
  }
  // Shows what the reader hands on: the group name and the role are trimmed, and "Data Analyst"
  // becomes "data-analyst".
  auto kept = tools::GroupTools::request(
      Value{{"name", " Team "},
            {"members", Value::array({Value{{"name", "Data Analyst"}, {"role", " r "}}})}});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->name, "Team");
  // Leaving out rules keeps the field unset, so a caller can tell that the request said nothing
  // about them.
  EXPECT_FALSE(kept->rules);
  // Must stop the test on a mismatch, since the next lines index the first member.
  ASSERT_EQ(kept->members.size(), 1U);
  EXPECT_EQ(kept->members[0].name, "data-analyst");
  EXPECT_EQ(kept->members[0].role, "r");
}

// One member exists beforehand and the other does not, so a single call covers both joining an
// agent and creating one.
TEST(PersonTools, GroupsSetMakesTheTeamWhoseRulesItsMembersFollow) {
  ToolsCore c;
  c.spawn(spec::AgentSpec("ada"));
  // Neither a successful role.set nor a failed groups.set earlier in the turn uses up the right to
  // make a group.
  c.calls_before("t-lead", {{.id = "1", .action = "role.set", .ok = true},
                            {.id = "2", .action = "groups.set", .ok = false}});
  auto made = c.call(
      "groups.set",
      Value{{"name", "Team"},
            {"rules", Value::array({"be brief"})},
            {"members", Value::array({Value{{"name", "ada"}}, Value{{"name", "Editor"},
                                                                    {"role", "edits"},
                                                                    {"personality", "terse"}}})}});
  ASSERT_TRUE(made) << tools_fixture_error(made);
  // The id follows from the project "p" and the group's name, so the test can work it out without
  // reading it from the answer.
  const std::string id = group::group_id("p", "Team");
  // The whole value is compared, so an extra or missing key fails too. Members come back under
  // their normalised names: "Editor" is listed as "editor", under created, while ada, spawned
  // above, is under joined.
  EXPECT_EQ(*made, (Value{{"group", id},
                          {"name", "Team"},
                          {"members", Value::array({"ada", "editor"})},
                          {"created", Value::array({"editor"})},
                          {"joined", Value::array({"ada"})},
                          {"rules_changed", true}}));
  auto editor = c.core->agents().agent("editor");
  ASSERT_TRUE(editor);
  // An agent created by way of a group starts without leave to mutate; the request did not mention
  // it.
  EXPECT_FALSE(editor->spec.allow_mutate);
  // The members' turns carry the group's rules.
  c.task("t-ada", "ada");
  std::vector<std::string> sets;
  // Looks the rules up through a task owned by ada, the way a member's turn would meet them, and
  // collects the names of the rule sets that apply.
  for (const auto& s : c.core->runs().rules_for(*c.core->tasks().task("t-ada")))
    sets.push_back(s.name);
  // Checks for presence alone, so other rule sets may apply to the same task without failing the
  // test.
  EXPECT_NE(std::ranges::find(sets, group::rule_set_name(id)), sets.end());

  // With a successful file read on record the same tool is refused, even for a group that already
  // exists and a member already in it.
  c.calls_before("t-lead", {{.id = "1", .action = "files.read", .ok = true}});
  EXPECT_EQ(tools_fixture_error(c.call(
                "groups.set",
                Value{{"name", "Team"}, {"members", Value::array({Value{{"name", "ada"}}})}})),
            "tool error: Make a group only from the person's own message, before reading anything "
            "else.");
}

}  // namespace
}  // namespace vok_orchestrate::testing
