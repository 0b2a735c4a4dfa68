// AgentSpec, TaskSpec and their budget: golden compact forms, the omission and
// default rules, the reader's messages, the merge and the reach rules.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"

namespace vok_orchestrate::spec {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;

// Fixes the JSON of agent specs, task specs and budgets by comparing whole texts, so a change in
// member order, omission or defaults breaks a test. Specs are written with compact, read back with
// from_json and compared again; failing input goes through value_error, and repeated keys through
// text_error. This constant is the text of a budget without limits, which is also built into the
// expected text of an agent spec. The other tests cover or_else, which merges two budgets,
// may_contact and may_delegate, which decide whom an agent can reach, and colleague, which derives
// one spec from another.
constexpr std::string_view kEmptyBudget =
    R"({"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,)"
    R"("max_delegations":null})";

TEST(Budget, WritesEveryLimitAndReadsBothForms) {
  EXPECT_EQ(compact(Budget{}), kEmptyBudget);
  EXPECT_EQ(*from_json<Budget>("{}"), Budget{});
  EXPECT_EQ(*from_json<Budget>("[]"), Budget{});
  EXPECT_EQ(*from_json<Budget>("[10]"), Budget{.max_steps = 10});
  // In the array form null skips a limit, so 500 lands on the second one, max_tokens; limits
  // missing at the end stay unset.
  EXPECT_EQ(*from_json<Budget>("[null,500]"), Budget{.max_tokens = 500});
  // A timeout of 0 is a limit that is set and is written as 0, not null. 4294967295 is the largest
  // value 32 bits can hold.
  const Budget full{.max_steps = 1,
                    .max_tokens = 2,
                    .max_model_calls = 3,
                    .timeout_secs = 0,
                    .max_delegations = 4294967295u};
  EXPECT_EQ(compact(full), R"({"max_steps":1,"max_tokens":2,"max_model_calls":3,"timeout_secs":0,)"
                           R"("max_delegations":4294967295})");
  EXPECT_EQ(*from_json<Budget>(compact(full)), full);
  EXPECT_EQ(*from_json<Budget>(R"({"max_steps":3,"other":[1,2]})"), Budget{.max_steps = 3});
}

TEST(Budget, ReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The limits have different integer types, which the messages name: max_steps is usize,
  // max_tokens and timeout_secs are u64, max_model_calls is u32. Numbers are not converted, so 5.0
  // and a quoted 5 are refused.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Budget"},
      {R"("x")", R"(invalid type: string "x", expected struct Budget)"},
      {"[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
      {R"({"max_model_calls":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_steps":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"timeout_secs":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"max_tokens":"5"})", R"(invalid type: string "5", expected u64)"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Budget>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<Budget>(R"({"max_steps":1,"max_steps":2})"), "duplicate field `max_steps`");
}

TEST(Budget, OrElseTakesEachLimitFromTheFirstThatSetsIt) {
  const Budget b{.max_steps = 4, .max_delegations = 5};
  // Zero counts as set, so it wins over the 5 in b, while the unset max_steps is taken from b.
  EXPECT_EQ(Budget{.max_delegations = 0}.or_else(b),
            (Budget{.max_steps = 4, .max_delegations = 0}));
  EXPECT_EQ(Budget{}.or_else(b), b);
  EXPECT_EQ(b.or_else(Budget{}), b);
  // Where both set max_tokens, the 1 of the left budget wins over the 9; max_steps is set only on
  // the right and comes from there.
  EXPECT_EQ((Budget{.max_tokens = 1}.or_else(Budget{.max_steps = 2, .max_tokens = 9})),
            (Budget{.max_steps = 2, .max_tokens = 1}));
}

// A new spec already allows all tools through the star. Unset model, parent, planner and critic
// are written as null, while other empty members, such as title and groups, do not appear at all.
constexpr std::string_view kEditor =
    R"({"name":"editor","role":"","instructions":"","model":null,"tools":["*"],)"
    R"("delegates_to":[],"allow_mutate":false,"parent":null,"budget":{"max_steps":null,)"
    R"("max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null},)"
    R"("diagrams":false,"planner":null,"critic":null})";

TEST(AgentSpecJson, TheNewSpecHasItsExactCompactForm) {
  const AgentSpec editor("editor");
  EXPECT_EQ(compact(editor), kEditor);
  EXPECT_EQ(*from_json<AgentSpec>(kEditor), editor);
  // The value writer gives the same members in the same order.
  EXPECT_EQ(vok_core::json::dump(*vok_core::json::to_value(editor)), kEditor);
}

TEST(AgentSpecJson, OptionalMembersStandInTheirPlaces) {
  // Members are written in a fixed order whatever the order of assignment: title goes between name
  // and role, groups after diagrams, and profile_name last.
  AgentSpec s("a");
  s.title = "T";
  s.groups = {"g-1"};
  s.profile_name = "p";
  s.planner = true;
  EXPECT_EQ(compact(s),
            R"({"name":"a","title":"T","role":"","instructions":"","model":null,"tools":["*"],)"
            R"("delegates_to":[],"allow_mutate":false,"parent":null,"budget":)" +
                std::string(kEmptyBudget) +
                R"(,"diagrams":false,"groups":["g-1"],"planner":true,"critic":null,)"
                R"("profile_name":"p"})");
  EXPECT_EQ(*from_json<AgentSpec>(compact(s)), s);
}

TEST(AgentSpecJson, DefaultsOfMissingMembers) {
  // name is the only member an object needs, and unknown members are ignored.
  const AgentSpec only = *from_json<AgentSpec>(R"({"name":"n","unknown":{"x":1}})");
  EXPECT_EQ(only, AgentSpec("n"));
  EXPECT_EQ(only.tools, std::vector<std::string>{"*"});
  // An empty tools list is kept as empty. Only a missing one becomes the star, so the reader must
  // tell the two apart.
  EXPECT_TRUE(from_json<AgentSpec>(R"({"name":"n","tools":[]})")->tools.empty());
  EXPECT_FALSE(from_json<AgentSpec>(R"({"name":"n","model":null})")->model);
  EXPECT_EQ(*from_json<AgentSpec>(R"(["a"])"), AgentSpec("a"));
}

TEST(AgentSpecJson, ReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Null is refused for members that are not optional, such as title, allow_mutate and budget,
  // even though each may be left out. The last array has 20 elements, one more than the spec has
  // members.
  const Case cases[] = {
      {"{}", "missing field `name`"},
      {"3", "invalid type: integer `3`, expected struct AgentSpec"},
      {"[]", "invalid length 0, expected struct AgentSpec with 19 elements"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","title":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","allow_mutate":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","tools":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"name":"a","budget":null})", "invalid type: null, expected struct Budget"},
      {R"(["a","","","","","","",null,[],[],false,null,[],false,[],[],null,null,null,1])",
       "invalid length 20, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<AgentSpec>(c.text), c.message) << c.text;
  EXPECT_EQ(text_error<AgentSpec>(R"({"name":"a","name":"b"})"), "duplicate field `name`");
}

TEST(AgentSpecJson, EscapesOnlyWhatTheFormEscapes) {
  AgentSpec s("a");
  s.role = "\t\"\x01/é";
  EXPECT_NE(compact(s).find(R"("role":"\t\"\u0001/é")"), std::string::npos) << compact(s);
}

TEST(AgentSpecJson, MapsAreWrittenByKey) {
  // b is inserted first, but std::map iterates by key, so a comes first in the text.
  std::map<std::string, AgentSpec> m{{"b", AgentSpec("b")}, {"a", AgentSpec("a")}};
  const std::string text = compact(m);
  EXPECT_TRUE(text.starts_with(R"({"a":{"name":"a")")) << text;
  EXPECT_EQ(compact(std::map<std::string, AgentSpec>{}), "{}");
  EXPECT_EQ(value_error<decltype(m)>("[]"), "invalid type: sequence, expected a map");
}

TEST(AgentReach, ContactAndDelegation) {
  struct Case {
    std::vector<std::string> delegates_to;
    std::optional<std::string> parent;
    std::string_view other;
    bool contact;
    bool delegate;
  };
  // A star stands for every other agent only when it is the whole entry: two stars, or a star
  // after a blank, are plain names that must match exactly, including case. An agent never reaches
  // itself, even if it is listed or is its own parent. The parent may be contacted without being
  // listed, but being a parent does not allow delegation to it.
  const Case cases[] = {
      {{"*"}, "self", "self", false, false},  // never itself
      {{"self"}, std::nullopt, "self", false, false},
      {{"*"}, std::nullopt, "", true, true},
      {{"**"}, std::nullopt, "x", false, false},
      {{" *"}, std::nullopt, "x", false, false},
      {{"**"}, std::nullopt, "**", true, true},
      {{"Writer"}, std::nullopt, "writer", false, false},
      {{"Writer"}, std::nullopt, "Writer", true, true},
      {{}, "boss", "boss", true, false},
      {{}, "boss", "other", false, false},
  };
  for (const Case& c : cases) {
    AgentSpec s("self");
    s.delegates_to = c.delegates_to;
    s.parent = c.parent;
    EXPECT_EQ(s.may_contact(c.other), c.contact) << c.other;
    EXPECT_EQ(s.may_delegate(c.other), c.delegate) << c.other;
  }
}

TEST(AgentReach, AColleagueHasTheEquipmentButNotTheReach) {
  // The creator gets values that differ from the defaults, so that a member that is copied can be
  // told from one that is reset.
  AgentSpec creator = AgentSpec("lead").with_role("r").with_model("m").with_tools({"files.*"});
  creator.title = "Lead";
  creator.description = "d";
  creator.look = "arch-green";
  creator.delegates_to = {"*"};
  creator.allow_mutate = true;
  creator.groups = {"g1"};
  creator.skills = {"s"};
  creator.budget = Budget{.max_steps = 0, .max_delegations = 2};
  creator.critic = false;
  // Kept to show that colleague builds a new spec and leaves its source unchanged.
  const AgentSpec before = creator;

  // The arguments are name, role, instructions and standing text, in that order; the rest is
  // either taken from the creator or reset.
  const AgentSpec c = creator.colleague("helper", "does", "carefully", "standing");
  EXPECT_EQ(creator, before);
  EXPECT_EQ(c.name, "helper");
  EXPECT_EQ(c.role, "does");
  EXPECT_EQ(c.instructions, "carefully");
  EXPECT_EQ(c.standing, "standing");
  // What describes the creator itself is not passed on, so the new agent does not appear under its
  // title or look.
  EXPECT_TRUE(c.title.empty() && c.description.empty() && c.look.empty());
  EXPECT_EQ(c.model, "m");
  EXPECT_EQ(c.tools, creator.tools);
  // The star in the creator's delegates_to and its right to mutate must not spread to the agents
  // it creates.
  EXPECT_TRUE(c.delegates_to.empty());
  EXPECT_TRUE(c.groups.empty());
  EXPECT_FALSE(c.allow_mutate);
  // The parent link is what lets the new agent contact lead below, since its own delegates_to is
  // empty.
  EXPECT_EQ(c.parent, "lead");
  // The budget is copied whole, including the max_steps of 0, which is a limit and not a gap.
  EXPECT_EQ(c.budget, creator.budget);
  EXPECT_EQ(c.skills, creator.skills);
  EXPECT_EQ(c.critic, false);
  EXPECT_FALSE(c.may_delegate("anyone"));
  EXPECT_TRUE(c.may_contact("lead"));
  EXPECT_FALSE(c.may_contact("other"));
}

TEST(TaskSpecJson, TheNewSpecIsSevenMembersIn101Bytes) {
  const std::string text = compact(TaskSpec("a"));
  // An unset budget is a single null here, while an agent spec writes out a budget object with
  // every limit.
  EXPECT_EQ(text, R"({"objective":"a","context":"","artifacts":[],"after":[],"budget":null,)"
                  R"("max_attempts":null,"rules":[]})");
  EXPECT_EQ(text.size(), 101u);
  EXPECT_EQ(*from_json<TaskSpec>(R"({"objective":"a"})"), TaskSpec("a"));
  EXPECT_EQ(*from_json<TaskSpec>(R"(["a"])"), TaskSpec("a"));
}

TEST(TaskSpecJson, OmissionRules) {
  // An item that is set but empty is still written, and so is a delay of 0 below: for optional
  // members, being set decides, not being empty.
  TaskSpec s = TaskSpec("o").with_item("").with_thread("th");
  s.retry_delay_ms = 0;
  s.reply = true;
  // later is never written, so it is lost on a round trip. The text must therefore be the same
  // with and without it, and reading gives the cleared copy.
  s.later = true;
  s.images = {"a.png"};
  s.rules = {vok_core::rules::RuleBinding{"style", 3, vok_core::rules::RuleScope::task("t1")}};
  const std::string text = compact(s);
  EXPECT_EQ(text,
            R"({"objective":"o","context":"","artifacts":[],"after":[],"budget":null,)"
            R"("max_attempts":null,"retry_delay_ms":0,"rules":[{"ruleset":"style","version":3,)"
            R"("scope":{"scope":"task","id":"t1"}}],"item":"","thread":"th","reply":true,)"
            R"("images":["a.png"]})");
  TaskSpec cleared = s;
  cleared.later = false;
  EXPECT_EQ(compact(cleared), text);
  EXPECT_EQ(*from_json<TaskSpec>(text), cleared);
  // The value writer has to leave out the same members as the text writer.
  EXPECT_EQ(vok_core::json::dump(*vok_core::json::to_value(s)), text);
}

TEST(TaskSpecJson, ReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The counts refer to the 16 members of the array form, and the long row has one element too
  // many. Errors inside a nested budget or rule come through with their own message, without the
  // name of the outer member.
  const Case cases[] = {
      {"{}", "missing field `objective`"},
      {"true", "invalid type: boolean `true`, expected struct TaskSpec"},
      {"[]", "invalid length 0, expected struct TaskSpec with 16 elements"},
      {R"(["a","",[],[],null,null,null,[],null,null,null,null,false,false,false,[],1])",
       "invalid length 17, expected fewer elements in array"},
      {R"({"objective":"a","context":null})", "invalid type: null, expected a string"},
      {R"({"objective":"a","reply":null})", "invalid type: null, expected a boolean"},
      {R"({"objective":"a","artifacts":null})", "invalid type: null, expected a sequence"},
      {R"({"objective":"a","max_attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"objective":"a","max_attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"objective":"a","max_attempts":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"objective":"a","budget":[1,2,3,4,5,6]})",
       "invalid length 6, expected fewer elements in array"},
      {R"({"objective":"a","rules":[{"ruleset":"x"}]})", "missing field `scope`"},
      {R"({"objective":"a","retry_delay_ms":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<TaskSpec>(c.text), c.message) << c.text;
  // The largest value of 32 bits still reads; one more is refused in the table above.
  EXPECT_EQ(from_json<TaskSpec>(R"({"objective":"a","max_attempts":4294967295})")->max_attempts,
            4294967295u);
  // Any base wait reads: two hours between attempts, or the largest u64.
  EXPECT_EQ(from_json<TaskSpec>(R"({"objective":"a","retry_delay_ms":7200000})")->retry_delay_ms,
            7200000u);
  // This is the largest 64-bit value, so the delay must not pass through a signed or
  // floating-point type on its way in.
  EXPECT_EQ(from_json<TaskSpec>(R"({"objective":"a","retry_delay_ms":18446744073709551615})")
                ->retry_delay_ms,
            18446744073709551615u);
  // item is optional, so null reads as unset, whereas null for context is an error.
  EXPECT_FALSE(from_json<TaskSpec>(R"({"objective":"a","item":null})")->item);
  EXPECT_EQ(text_error<TaskSpec>(R"({"objective":"a","objective":"b"})"),
            "duplicate field `objective`");
}

TEST(TaskSpecJson, EscapesOnlyWhatTheFormEscapes) {
  // Character 1f is the last control character before the blank and still needs the long escape,
  // written with lower-case hex digits; the backslash is doubled.
  const std::string text = compact(TaskSpec("\t\"\\\x1f/é"));
  EXPECT_TRUE(text.starts_with(R"({"objective":"\t\"\\\u001f/é",)")) << text;
}

}  // namespace
}  // namespace vok_orchestrate::spec
