// What the core answers about one task's rules and one agent's scope.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_driver.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/rules/rule_book.hpp"

namespace vok_orchestrate::testing {
namespace {

using vok_core::rules::Rule;
using vok_core::rules::RuleBinding;
using vok_core::rules::RuleScope;
using vok_core::rules::RuleSet;

// Runs a driven core and checks two of its answers: which rule sets apply to a task, and which
// scope belongs to an agent name. The helper builds an agent record whose scope p-a1 differs from
// its project p, so a test can tell which of the two comes back. Rule sets are written and bound
// through a RuleBook on the driver's own store, after the agent and the task that owns them have
// been added.
record::AgentRecord scope_agent(std::vector<std::string> groups) {
  record::AgentRecord a;
  a.name = "a1";
  a.project = "p";
  a.scope = "p-a1";
  a.spec = spec::AgentSpec("a1");
  a.spec.groups = std::move(groups);
  return a;
}

TEST(Scope, ARuleSetBoundTwiceComesOnceThenTheGroupsThatHaveOne) {
  DrivenCore c;
  ASSERT_TRUE(c.core->agents().add_agent(scope_agent({"g1", "g2"})));
  record::TaskRecord task = core_task("t1");
  task.owner = "a1";
  ASSERT_TRUE(c.core->tasks().add_task(task));
  const vok_runtime::rules::RuleBook book(c.folder.store);
  ASSERT_TRUE(book.put(RuleSet{.name = "R", .rules = {Rule{.id = "r", .text = "keep R"}}}));
  ASSERT_TRUE(book.bind(RuleBinding{.ruleset = "R", .scope = RuleScope::project("p")}));
  // R now applies through the project and through the task, which without removal of duplicates
  // would list it twice.
  ASSERT_TRUE(book.bind(RuleBinding{.ruleset = "R", .scope = RuleScope::task("t1")}));
  // This set is never bound. It is found by its name, group- followed by the owner's group g2; g1
  // has no such set and adds nothing.
  ASSERT_TRUE(book.put(RuleSet{.name = "group-g2", .rules = {Rule{.id = "g", .text = "team"}}}));

  std::vector<std::string> names;
  for (const auto& set : c.core->runs().rules_for(task)) names.push_back(set.name);
  EXPECT_EQ(names, (std::vector<std::string>{"R", "group-g2"}));
}

TEST(Scope, AnAgentsScopeIsItsOwnProjectAndNoneForAnUnknownAgent) {
  DrivenCore c;
  ASSERT_TRUE(c.core->agents().add_agent(scope_agent({})));
  EXPECT_EQ(c.core->agents().scope_of("a1"), "p-a1");
  EXPECT_FALSE(c.core->agents().scope_of("nobody"));
}

}  // namespace
}  // namespace vok_orchestrate::testing
