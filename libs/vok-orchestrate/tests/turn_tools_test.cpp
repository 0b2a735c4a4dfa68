// The tools, rules, skills, contacts and mode of a task's turn, on a real store with an
// engine whose project tools are two small adapters.
#include "vok_orchestrate/drive/turn_tools.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/provider.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"

namespace vok_orchestrate::testing {
namespace {

using core::Attempt;
using core::TurnFor;
using core::TurnTools;
using record::AgentRecord;
using record::Origin;
using record::TaskRecord;

// An adapter that offers `actions` and runs none of them.
class TurnToolsAdapter final : public vok_tools::Adapter {
 public:
  // The adapter's name and its action names are given apart and not checked against each other, so
  // a caller must keep the prefix in step, as "fs" with "fs.read".
  TurnToolsAdapter(std::string name, std::vector<std::string> actions)
      : name_(std::move(name)), actions_(std::move(actions)) {}
  std::string name() override { return name_; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    std::vector<vok_tools::ActionDescriptor> out;
    // Every action is made with the Read tier, "fs.write" included, so what these tests see of
    // changing and asking does not come from a higher tier on a descriptor.
    for (const std::string& a : actions_)
      out.push_back(vok_tools::ActionDescriptor::create(a, "does " + a, vok_core::RiskTier::Read));
    return out;
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    // Even a listed action ends as UnknownAction. Tests with this adapter can check what is
    // registered and who serves it, not what a call returns.
    return std::unexpected(vok_tools::error::AdapterError(
        vok_tools::error::AdapterError::UnknownAction{std::string(action)}));
  }

 private:
  std::string name_;
  std::vector<std::string> actions_;
};

// Denies each request at once. The mode test needs a gate to be present in the core's settings,
// and this is the approver that gate is made with.
class TurnToolsApprover final : public vok_runtime::approval::Approver {
 public:
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&, const vok_os::sync::CancelToken&) override {
    return vok_runtime::approval::ApprovalDecision::Deny;
  }
};

// A core of project "p" whose engine offers "fs.read", "fs.write" and "agents.create", and
// what `more` offers after them.
struct TurnToolsCore {
  CoreFolder folder;
  TestDriver driver;
  std::shared_ptr<AgentsResolver> resolver = std::make_shared<AgentsResolver>();
  core::Handle core;

  explicit TurnToolsCore(bool gate = false,
                         const std::vector<std::shared_ptr<vok_tools::Adapter>>& more = {}) {
    vok_tools::Registry tools;
    // The order of registration is part of what the tests compare: "fs", then "agents", then
    // `more` in the order given.
    tools.register_adapter(
        std::make_shared<TurnToolsAdapter>("fs", std::vector<std::string>{"fs.read", "fs.write"}));
    tools.register_adapter(
        std::make_shared<TurnToolsAdapter>("agents", std::vector<std::string>{"agents.create"}));
    for (const auto& adapter : more) tools.register_adapter(adapter);
    // The engine is replaced before the settings are filled, because they take folder.engine. It
    // is built on the folder's own store, so records a test puts there are the ones the core's
    // engine works on.
    folder.engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(folder.store, std::move(tools)));
    core::CoreSettings settings{
        .engine = folder.engine, .project = "p", .driver = driver.driver(), .models = resolver};
    // Without `gate` the setting keeps its default, which is the case where an agent allowed to
    // change things acts alone.
    if (gate)
      settings.gate = std::make_shared<vok_runtime::approval::ApprovalGate>(
          std::make_shared<TurnToolsApprover>());
    auto made = core::Inner::make(std::move(settings));
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
  }
  ~TurnToolsCore() {
    // Waits while the driver, the resolver and the folder still exist. The check covers a handle
    // that was never set.
    if (core) core->waits().wait_drivers();
  }

  AgentRecord spawn(spec::AgentSpec spec) {
    auto made = core->agents().spawn_record(std::move(spec), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
    // Returns a copy of the record. A test may edit it, as with `spec.diagrams`, without changing
    // the agent the core holds; the edit counts because tools() is handed that copy.
    return made ? *made : AgentRecord{};
  }
  // `person`: the person's own message to the agent, its chat's turn.
  TaskRecord task(const std::string& id, const AgentRecord& owner,
                  Origin origin = Origin::external(), bool person = false) {
    TaskRecord t = core_task(id);
    t.owner = owner.name;
    t.origin = std::move(origin);
    t.person = person;
    // Saved in the store and added to the live tasks in the same state. The returned copy is the
    // caller's: later edits to its thread, run or submission reach neither of the two, only the
    // turn built from it.
    folder.save(t);
    EXPECT_TRUE(core->tasks().add_task(t));
    return t;
  }
  // Makes the task a step of a stored automation run (one without agents of its own).
  void make_step(TaskRecord& task) const {
    // Changes only the caller's copy, so it has to come before tools(). The ids are fixed, and the
    // run is stored under the same "run-1" the task names; without the stored run the turn would
    // fail as in AnAutomationStepNeedsItsRunAndItsStep.
    task.run = "run-1";
    task.execution_step = "s1";
    ASSERT_TRUE(folder.store->records().put(
        "automation_run", "run-1", "p",
        *vok_core::json::to_value(automation::Run{.id = "run-1", .project = "p"})));
  }
  std::expected<TurnTools, Attempt> tools(const TaskRecord& task, const AgentRecord& agent) {
    // Hands over the very records given, not ones looked up by id, and leaves `models` out. A test
    // that needs models has to call core::turn_tools itself.
    return core::turn_tools(*core, TurnFor{.task = task, .agent = agent, .scope = agent.scope});
  }
};

std::vector<std::string> turn_tools_actions(const TurnTools& tools) {
  std::vector<std::string> out;
  // Names come in registration order, so comparing the whole list checks the order and any
  // duplicates as well as the set.
  for (const auto& d : tools.registry.actions()) out.push_back(d.name);
  return out;
}

// The scheduling actions come only with a chat's turn (the person's message to the agent) of
// an agent that may hand work to later: a task the agent was handed, a schedule's run, or a
// chat's turn without "work.later" sets up no schedules.
TEST(TurnTools, OnlyAllowedActionsAreRegisteredAndAnAutomationStepGetsNoAgentActions) {
  struct Case {
    std::vector<std::string> patterns;
    bool step;
    bool diagrams;
    bool chat;
    std::vector<std::string> expected;
  };
  // The rows naming "agents.unschedule" show the rule. Alone it yields nothing, in a chat's turn
  // or not; with "work.*" in a chat's turn it yields "work.later" and "agents.unschedule", but not
  // "agents.schedule", which no pattern names. In the row with "agents.*" but no "work.later",
  // both scheduling actions stay out although the pattern covers them.
  const std::vector<Case> cases{
      {{"*"},
       false,
       false,
       false,
       {"fs.read", "fs.write", "agents.create", "agents.start", "agents.message"}},
      {{"fs.read", "agents.*"},
       false,
       false,
       false,
       {"fs.read", "agents.create", "agents.start", "agents.message"}},
      {{"fs.read", "agents.unschedule"}, false, false, false, {"fs.read"}},
      {{"fs.read", "agents.*"},
       false,
       false,
       true,
       {"fs.read", "agents.create", "agents.start", "agents.message"}},
      {{"fs.read", "work.later", "agents.*"},
       false,
       false,
       true,
       {"fs.read", "work.later", "agents.create", "agents.start", "agents.message",
        "agents.schedule", "agents.unschedule"}},
      {{"fs.read", "agents.unschedule"}, false, false, true, {"fs.read"}},
      {{"fs.read", "work.*", "agents.unschedule"},
       false,
       false,
       true,
       {"fs.read", "work.later", "agents.unschedule"}},
      {{"*"}, true, false, false, {"fs.read", "fs.write"}},
      {{"agents.*"}, true, false, false, {}},
      {{}, false, true, false, {"diagram.create", "diagram.read"}},
  };
  for (const Case& c : cases) {
    // A new core for each case, since every case uses the same agent name, task id and run id.
    TurnToolsCore t;
    AgentRecord a = t.spawn(spec::AgentSpec("writer").with_tools(c.patterns));
    // Set after the spawn, on the test's own copy. It takes effect because the same copy is passed
    // to tools() below.
    a.spec.diagrams = c.diagrams;
    TaskRecord task = t.task("t1", a, Origin::external(), c.chat);
    if (c.step) t.make_step(task);
    auto tools = t.tools(task, a);
    ASSERT_TRUE(tools);
    EXPECT_EQ(turn_tools_actions(*tools), c.expected)
        << ::testing::PrintToString(c.patterns) << " step " << c.step << " chat " << c.chat;
  }
}

// The engine's actions of the namespaces the orchestrator serves reach a turn that gets no
// orchestration tool of that name; where the turn gets its own, the engine's adapter of the name
// is left out, so that every call of the turn's own tool reaches it.
TEST(TurnTools, TheEnginesToolsAreLeftOutOnlyWhereTheTurnsOwnToolOfTheirNameIsRegistered) {
  // These share their adapter names with the orchestrator's own tools but offer other actions, so
  // a listed name tells whose adapter was kept: "work.note" is the engine's, "work.later" the
  // turn's.
  const std::vector<std::shared_ptr<vok_tools::Adapter>> more = {
      std::make_shared<TurnToolsAdapter>("work", std::vector<std::string>{"work.note"}),
      std::make_shared<TurnToolsAdapter>("role", std::vector<std::string>{"role.note"}),
      std::make_shared<TurnToolsAdapter>("groups", std::vector<std::string>{"groups.list"})};
  struct Case {
    const char* name;
    bool chat;  // the person's own message, its chat's turn
    bool step;
    std::vector<std::string> expected;
  };
  // The engine registers its "agents" adapter before the three of `more`, yet "agents.create" is
  // expected after "groups.list": the one listed is the turn's own. In the automation step it is
  // missing altogether, so the engine's "agents" adapter is left out there too, while "work",
  // "role" and "groups" stay.
  const std::vector<Case> cases{
      {"a task it was handed",
       false,
       false,
       {"fs.read", "fs.write", "work.note", "role.note", "groups.list", "agents.create",
        "agents.start", "agents.message"}},
      {"its chat's turn",
       true,
       false,
       {"fs.read", "fs.write", "role.set", "groups.set", "work.later", "agents.create",
        "agents.start", "agents.message", "agents.schedule", "agents.unschedule"}},
      {"an automation step",
       false,
       true,
       {"fs.read", "fs.write", "work.note", "role.note", "groups.list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnToolsCore t(false, more);
    const AgentRecord a = t.spawn(spec::AgentSpec("writer").with_tools({"*"}));
    TaskRecord task = t.task("t1", a, Origin::external(), c.chat);
    if (c.step) t.make_step(task);
    auto tools = t.tools(task, a);
    ASSERT_TRUE(tools);
    EXPECT_EQ(turn_tools_actions(*tools), c.expected);
    // Each action is served by the adapter that offers it.
    for (const std::string& action : c.expected) {
      // A listing alone would not show a misrouted call. If the engine's "work" adapter were kept
      // beside the turn's own, "work.later" could reach the one that lists only "work.note";
      // asking the adapter found for its own list catches that.
      const auto adapter = tools->registry.adapter_for(action);
      ASSERT_TRUE(adapter) << action;
      const vok_tools::ActionList listed = adapter->action_list();
      ASSERT_TRUE(listed) << action;
      EXPECT_TRUE(std::ranges::any_of(*listed, [&](const auto& d) { return d.name == action; }))
          << action << " reaches " << adapter->name();
    }
  }
}

// A per-agent service as the facade holds one: a listing, an adapter for each owner (noted),
// a distiller, and an acquisition that hands out `acquired`.
class TurnToolsLending final : public vok_runtime::agent::PerAgent {
 public:
  class Offer final : public vok_runtime::acquire::AcquisitionProvider {
   public:
    std::string find(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
    std::string propose(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
    // Ignores the need and the flag and hands out both browser actions every time. If the test
    // sees fewer, the narrowing was done by the turn's provider around this one.
    vok_runtime::acquire::AcquisitionResult acquire(std::string_view, bool,
                                                    const vok_os::sync::CancelToken&) override {
      return vok_runtime::acquire::AcquisitionResult{
          .message = "here",
          .tools = {std::make_shared<TurnToolsAdapter>(
              "browser", std::vector<std::string>{"browser.open", "browser.click"})},
          .acquired = true};
    }
    bool active() override { return true; }
    std::optional<std::string> offer() override { return "a browser"; }
    // Knows the single need "browser", the one the test asks for.
    bool knows(std::string_view need) override { return need == "browser"; }
    bool asks_a_person(std::string_view) override { return false; }
  };

  // Ids in the order for_owner was called, one entry per call, so both the number of lendings and
  // the last owner can be checked.
  std::vector<std::string> owners;
  std::shared_ptr<vok_tools::Adapter> listing() override {
    // Two actions, of which the test's agent is allowed one, so that lending the whole adapter
    // unfiltered would show.
    return std::make_shared<TurnToolsAdapter>("web",
                                              std::vector<std::string>{"web.fetch", "web.search"});
  }
  std::shared_ptr<vok_tools::Adapter> for_owner(const vok_runtime::agent::Owner& owner) override {
    owners.push_back(owner.id);
    return listing();
  }
  vok_runtime::distill::Distiller distiller() override {
    return [](std::string_view,
              const vok_core::json::Value&) -> std::optional<vok_runtime::distill::Distilled> {
      // Distils nothing, whatever the output.
      return std::nullopt;
    };
  }
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition() override {
    return std::make_shared<Offer>();
  }
  // Nothing to give back: for_owner keeps no more than the owner's id.
  void release(const vok_runtime::agent::Owner&, const vok_os::sync::CancelToken&) override {}
};

// A task's turn gets the per-agent services' tools for its owner as the person's chat gets
// them, within the agent's tool patterns, and their acquisition kept within those patterns too.
TEST(TurnTools, PerAgentToolsAreLentToTheTurnsOwnerWithinTheSpecsPatterns) {
  TurnToolsCore t;
  // Held by the test as well as by the core, so that `owners` can be read after the turns are
  // built.
  auto lending = std::make_shared<TurnToolsLending>();
  {
    // The fixture's constructor takes no per-agent services, so a second core is made on the same
    // engine, driver and resolver. It replaces the first before any agent or task is added, and
    // both then live in the core that has the service.
    auto made = core::Inner::make(core::CoreSettings{.engine = t.folder.engine,
                                                     .project = "p",
                                                     .driver = t.driver.driver(),
                                                     .models = t.resolver,
                                                     .per_agent = {lending}});
    ASSERT_TRUE(made) << made.error().message();
    // The old core's drivers are waited for here because the fixture's destructor will see only
    // the new core.
    t.core->waits().wait_drivers();
    t.core = std::move(*made);
  }
  // One action from each of three sources: the engine's "fs", the lent "web" and the acquired
  // "browser". Each source offers a second one that must not come through.
  AgentRecord a =
      t.spawn(spec::AgentSpec("writer").with_tools({"fs.read", "web.fetch", "browser.open"}));
  TaskRecord task = t.task("t1", a);
  auto tools = t.tools(task, a);
  ASSERT_TRUE(tools);
  const std::vector<std::string> actions = turn_tools_actions(*tools);
  EXPECT_NE(std::ranges::find(actions, "web.fetch"), actions.end());
  EXPECT_EQ(std::ranges::find(actions, "web.search"), actions.end());
  EXPECT_NE(std::ranges::find(tools->profile.core_actions, "web.fetch"),
            tools->profile.core_actions.end());
  // The whole list is compared, so building one turn must lend exactly once. The id is the
  // project, a slash and the agent's name.
  EXPECT_EQ(lending->owners, std::vector<std::string>{"p/writer"});
  // What the turn acquires stays within the patterns.
  ASSERT_TRUE(tools->profile.acquisition);
  // Goes through the profile's provider, not the Offer directly. The Offer returns "browser.open"
  // and "browser.click", and the second must be gone from the result.
  const auto got =
      tools->profile.acquisition->acquire("browser", true, vok_os::sync::CancelToken::never());
  ASSERT_EQ(got.tools.size(), 1U);
  std::vector<std::string> acquired;
  // The list is named before the loop so that it outlives the iteration; looping over the contents
  // of a temporary could leave the range dangling.
  const vok_tools::ActionList listed = got.tools[0]->action_list();
  for (const auto& d : *listed) acquired.push_back(d.name);
  EXPECT_EQ(acquired, std::vector<std::string>{"browser.open"});

  // A turn in a thread of the agent is lent to the thread's lane; an agent allowed none of
  // the service's actions gets neither its tools nor its acquisition.
  TaskRecord side = t.task("t2", a);
  // The stored task has no thread; setting it on the copy is enough, since the owner's lane is
  // taken from the task handed to tools().
  side.thread = "side";
  ASSERT_TRUE(t.tools(side, a));
  EXPECT_EQ(lending->owners.back(), "p/writer/thread/side");
  // "fs.read" matches none of the "web" actions, so the service has nothing to lend this agent.
  AgentRecord plain = t.spawn(spec::AgentSpec("reader").with_tools({"fs.read"}));
  auto none = t.tools(t.task("t3", plain), plain);
  ASSERT_TRUE(none);
  EXPECT_EQ(turn_tools_actions(*none), std::vector<std::string>{"fs.read"});
  EXPECT_FALSE(none->profile.acquisition);
}

TEST(TurnTools, AnAutomationStepNeedsItsRunAndItsStep) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer"));
  TaskRecord task = t.task("t1", a);
  task.run = "run-1";
  task.execution_step = "s1";
  // Both ids are set but no run is stored yet, so the missing run is what ends the attempt.
  auto missing = t.tools(task, a);
  ASSERT_FALSE(missing);
  // std::get also checks the kind of outcome: an attempt that ended as anything but Failed would
  // throw here and fail the test.
  EXPECT_EQ(std::get<core::attempt::Failed>(missing.error()).error, "the execution is missing");

  ASSERT_TRUE(t.folder.store->records().put(
      "automation_run", "run-1", "p",
      *vok_core::json::to_value(automation::Run{.id = "run-1", .project = "p"})));
  // The run can now be found, which leaves the missing step as the only reason to fail. The two
  // messages tell the cases apart.
  task.execution_step.reset();
  auto stepless = t.tools(task, a);
  ASSERT_FALSE(stepless);
  EXPECT_EQ(std::get<core::attempt::Failed>(stepless.error()).error,
            "the task has no execution step");
}

// A stored run that cannot be read as a run fails the attempt with the read's own words: the
// step's turn never goes on without the run's tools.
TEST(TurnTools, AStepWhoseRunCannotBeReadFailsWithTheReadsError) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer"));
  TaskRecord task = t.task("t1", a);
  task.run = "run-1";
  task.execution_step = "s1";
  // The id is a number where a run's id is text, so the record exists but cannot be turned into a
  // run. That is a different case from the missing run above.
  ASSERT_TRUE(t.folder.store->records().put("automation_run", "run-1", "p",
                                            vok_core::json::Value{{"id", 7}}));
  // Reads the same record directly to get the expected message, so the test follows the wording of
  // the read instead of repeating it.
  const auto unread = runs::stored_run(*t.core, "run-1");
  ASSERT_FALSE(unread);
  auto tools = t.tools(task, a);
  ASSERT_FALSE(tools);
  EXPECT_EQ(std::get<core::attempt::Failed>(tools.error()).error, unread.error().message());
}

TEST(TurnTools, AStepOfARunWithFrozenAgentsDelegatesOnlyThroughTheRun) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer"));
  TaskRecord task = t.task("t1", a);
  task.run = "run-1";
  task.execution_step = "s1";
  automation::Run run{.id = "run-1", .project = "p"};
  // An agent in the run's own table is what sets this run apart from the one make_step stores.
  // There a step gets no agent actions; here it gets the ones that go through the run.
  run.agents["editor"] = spec::AgentSpec("editor").with_model("mock:fast");
  // The id has to match the task's execution_step, which names the step within this run.
  run.steps.push_back(automation::StepExecution{.id = "s1", .scope = "x", .conversation = "c"});
  ASSERT_TRUE(t.folder.store->records().put("automation_run", "run-1", "p",
                                            *vok_core::json::to_value(run)));
  auto tools = t.tools(task, a);
  ASSERT_TRUE(tools);
  const auto actions = turn_tools_actions(*tools);
  // All four checks are needed: delegating and waiting are there, while starting or creating
  // agents of the project is not, although the agent's spec sets no tool patterns to exclude them.
  EXPECT_NE(std::ranges::find(actions, "agents.delegate"), actions.end());
  EXPECT_NE(std::ranges::find(actions, "agents.wait"), actions.end());
  EXPECT_EQ(std::ranges::find(actions, "agents.start"), actions.end());
  EXPECT_EQ(std::ranges::find(actions, "agents.create"), actions.end());
}

TEST(TurnTools, ContactsLeaveOutTheAgentItselfAndTerminatedAgentsAndAreSorted) {
  TurnToolsCore t;
  const AgentRecord me = t.spawn(spec::AgentSpec("me").with_delegates_to({"*"}));
  // "zed" is spawned before "amy", so the expected order can come only from sorting and not from
  // the order of creation.
  t.spawn(spec::AgentSpec("zed").with_role("checks"));
  t.spawn(spec::AgentSpec("amy").with_role("writes"));
  t.spawn(spec::AgentSpec("gone"));
  // Terminated after an ordinary spawn: the core still knows the agent by name, and the state
  // alone must keep it off the lists.
  t.core->agents().set_agent_state("gone", record::AgentState::Terminated);
  const TaskRecord task = t.task("t1", me);
  auto tools = t.tools(task, me);
  ASSERT_TRUE(tools);
  // A contact pairs the agent's name with its role. "me" is missing although the pattern "*" would
  // match it as well.
  const std::vector<core::Contact> delegates{{"amy", "writes"}, {"zed", "checks"}};
  EXPECT_EQ(tools->delegates, delegates);
  std::vector<std::string> reached;
  for (const auto& [name, title] : tools->reach) reached.push_back(name);
  EXPECT_EQ(reached, (std::vector<std::string>{"amy", "zed"}));

  // Named delegates only; a name that is no agent adds nothing.
  const AgentRecord picky = t.spawn(spec::AgentSpec("picky").with_delegates_to({"zed", "nobody"}));
  auto narrow = t.tools(t.task("t2", picky), picky);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->delegates, (std::vector<core::Contact>{{"zed", "checks"}}));
}

TEST(TurnTools, TheModeSaysWhetherChangesAskFirst) {
  struct Case {
    bool gate;
    bool mutate;
    bool step;
    std::optional<std::string_view> mode;
    bool alone;
  };
  // In these rows acts_alone equals `mutate`, while the mode also depends on the gate and the
  // step. Without a gate, no `mutate` gives no mode and `mutate` gives kActsAlone; a gate gives
  // kAsksFirst either way. In the last row, being a step turns kActsAlone into kAsksFirst even
  // with no gate.
  const std::vector<Case> cases{
      {false, false, false, std::nullopt, false},  {false, true, false, core::kActsAlone, true},
      {true, true, false, core::kAsksFirst, true}, {true, false, false, core::kAsksFirst, false},
      {false, true, true, core::kAsksFirst, true},
  };
  for (const Case& c : cases) {
    TurnToolsCore t(c.gate);
    spec::AgentSpec s("writer");
    // Set explicitly in both directions, so the rows do not rest on the default of the spec.
    s.allow_mutate = c.mutate;
    const AgentRecord a = t.spawn(std::move(s));
    TaskRecord task = t.task("t1", a);
    if (c.step) t.make_step(task);
    auto tools = t.tools(task, a);
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->mode, c.mode) << c.gate << c.mutate << c.step;
    EXPECT_EQ(tools->acts_alone, c.alone) << c.gate << c.mutate << c.step;
    // With no mode there is no text to look for, so the prompt is checked only where a mode is
    // expected.
    if (c.mode) {
      EXPECT_NE(tools->profile.prompts.system.find(*c.mode), std::string::npos)
          << "the profile carries the mode text";
    }
  }
}

TEST(TurnTools, WorkSentOnlyThroughAGroupNeverChangesWithoutAsking) {
  TurnToolsCore t;
  spec::AgentSpec sender("lead");
  sender.groups = {"g1"};
  const AgentRecord lead = t.spawn(std::move(sender));
  spec::AgentSpec member("writer");
  member.groups = {"g1"};
  // The writer may change things on its own, so a false acts_alone below must come from the way
  // the work was sent.
  member.allow_mutate = true;
  const AgentRecord writer = t.spawn(std::move(member));
  // The start of the chain, asked from outside; the tasks below name its id in their origin.
  const TaskRecord asked = t.task("t0", lead);
  // Sent by a colleague of the group: asks first.
  auto grouped = t.tools(t.task("t1", writer, Origin::by_agent("lead", asked.id)), writer);
  ASSERT_TRUE(grouped);
  EXPECT_FALSE(grouped->acts_alone);
  // The same outcome as an agent without the permission on a core without a gate: no mode at all.
  EXPECT_EQ(grouped->mode, std::nullopt);
  // Passed on by a direct contact from a turn the group member started: still through the
  // group.
  const AgentRecord relay = t.spawn(spec::AgentSpec("relay").with_delegates_to({"writer"}));
  const TaskRecord relayed = t.task("t2", relay, Origin::by_agent("lead", asked.id));
  // The chain is followed past the direct sender: t3 came from "relay" in t2, and t2 from "lead"
  // in t0. "relay" names the writer as a delegate and shares no group with it, so looking only at
  // t3's sender would miss the group.
  auto chained = t.tools(t.task("t3", writer, Origin::by_agent("relay", relayed.id)), writer);
  ASSERT_TRUE(chained);
  EXPECT_FALSE(chained->acts_alone);
  // Asked from outside: its own permission holds.
  auto direct = t.tools(t.task("t4", writer), writer);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->acts_alone);
}

TEST(TurnTools, SentThroughGroupEndsOnALoopOfRequesters) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("a").with_delegates_to({"b"}));
  const AgentRecord b = t.spawn(spec::AgentSpec("b").with_delegates_to({"a"}));
  // Two tasks that name each other as their requester.
  t.task("x", a, Origin::by_agent("b", "y"));
  t.task("y", b, Origin::by_agent("a", "x"));
  // The call has to end, and such a loop counts as sent through a group, though neither agent has
  // one and each names the other as a delegate. An origin from outside does not count.
  EXPECT_TRUE(t.core->runs().sent_through_group(Origin::by_agent("b", "y"), "a"));
  EXPECT_FALSE(t.core->runs().sent_through_group(Origin::external(), "a"));
}

TEST(TurnTools, RulesOfTheTaskItsAgentTheProjectAndItsGroupsAreSelectedAndLookedUp) {
  TurnToolsCore t;
  spec::AgentSpec s("writer");
  s.groups = {"g1"};
  const AgentRecord a = t.spawn(std::move(s));
  const TaskRecord task = t.task("t1", a);
  // A book on the folder's store, the same store the core's engine was built on, so what is put
  // and bound here is what the turn finds.
  const vok_runtime::rules::RuleBook book(t.folder.store);
  using vok_core::rules::Rule;
  using vok_core::rules::RuleBinding;
  using vok_core::rules::RuleScope;
  using vok_core::rules::RuleSet;
  // Three scopes fit the task: its id, its owner and the core's project "p". The fourth belongs to
  // project "q" and must appear neither in the sets nor in the text.
  for (const auto& [name, scope] :
       std::vector<std::pair<std::string, RuleScope>>{{"for-task", RuleScope::task("t1")},
                                                      {"for-agent", RuleScope::agent("writer")},
                                                      {"for-project", RuleScope::project("p")},
                                                      {"elsewhere", RuleScope::project("q")}}) {
    // `always` makes the text part of the selection without depending on what the task is about,
    // so its presence can be checked directly.
    ASSERT_TRUE(book.put(
        RuleSet{.name = name, .rules = {Rule{.id = "r", .text = "keep " + name, .always = true}}}));
    ASSERT_TRUE(book.bind(RuleBinding{.ruleset = name, .scope = scope}));
  }
  // Put but never bound: the set is expected for the task all the same, through its name, "group-"
  // followed by the agent's group "g1".
  ASSERT_TRUE(book.put(RuleSet{.name = "group-g1", .rules = {Rule{.id = "g", .text = "team"}}}));

  std::vector<std::string> names;
  for (const auto& set : t.core->runs().rules_for(task)) names.push_back(set.name);
  // The order is checked too: the task's own set, the agent's, the project's, then the group's.
  EXPECT_EQ(names, (std::vector<std::string>{"for-task", "for-agent", "for-project", "group-g1"}));

  auto tools = t.tools(task, a);
  ASSERT_TRUE(tools);
  ASSERT_TRUE(tools->rules);
  EXPECT_NE(tools->rules->text.find("keep for-task"), std::string::npos);
  EXPECT_EQ(tools->rules->text.find("keep elsewhere"), std::string::npos);
  const auto actions = turn_tools_actions(*tools);
  // The agent spec sets no rule tool; having rule sets is what brings the lookup, as the next test
  // shows from the other side.
  EXPECT_NE(std::ranges::find(actions, "rules.lookup"), actions.end());
}

TEST(TurnTools, WithoutBoundRulesThereIsNoSelectionAndNoRulesTool) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer"));
  auto tools = t.tools(t.task("t1", a), a);
  ASSERT_TRUE(tools);
  // The turn is still built; having no rules is an ordinary case and not a failure.
  EXPECT_FALSE(tools->rules);
  EXPECT_TRUE(tools->rule_sets.empty());
  const auto actions = turn_tools_actions(*tools);
  EXPECT_EQ(std::ranges::find(actions, "rules.lookup"), actions.end());
}

TEST(TurnTools, OnlyATurnStartedFromOutsideMayRememberOrRecall) {
  TurnToolsCore t;
  // No tool patterns at all, and yet "memory.suggest" is expected for the first task: that tool
  // does not depend on the agent's patterns.
  const AgentRecord a = t.spawn(spec::AgentSpec("writer").with_tools({}));
  const AgentRecord lead = t.spawn(spec::AgentSpec("lead").with_delegates_to({"writer"}));
  const auto with_memory = [&](TaskRecord task) {
    // All three tasks get the same objective, one that asks to remember something, so only where
    // the task came from can change the answer.
    task.objective = "remember that the build uses ninja";
    auto tools = t.tools(task, a);
    // EXPECT and an early return instead of ASSERT, which cannot be used in a lambda that returns
    // a value.
    EXPECT_TRUE(tools);
    if (!tools) return false;
    const auto actions = turn_tools_actions(*tools);
    return std::ranges::find(actions, "memory.suggest") != actions.end();
  };
  EXPECT_TRUE(with_memory(t.task("t1", a)));
  const TaskRecord asked = t.task("t0", lead);
  EXPECT_FALSE(with_memory(t.task("t2", a, Origin::by_agent("lead", asked.id))));
  TaskRecord admitted = t.task("t3", a);
  // The origin is still from outside here; the submission alone is enough to withhold the memory
  // tool.
  admitted.submission = "sub-1";
  EXPECT_FALSE(with_memory(admitted));
}

// The person's other chats are recalled from the agent's conversation whatever it runs for: one
// that runs in the background or is managed for an execution as well as a plain one.
TEST(TurnTools, TheAgentsConversationRecallsTheOtherChatsWhateverItRunsFor) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer").with_tools({}));
  const auto stored_chat =
      [&](const std::function<void(vok_runtime::session::SessionRecord&)>& edit) {
        auto r = vok_runtime::session::SessionRecord::empty(
            vok_core::SessionId::create(), vok_core::ProjectId(a.scope),
            vok_runtime::session::CarryPolicy{}, std::nullopt);
        // An empty function means an unedited chat, as `stored_chat({})` passes below; calling it
        // unchecked would throw.
        if (edit) edit(r);
        // Stored under the agent's scope, which is also the project in the record, so that the
        // chat belongs to the same project as the agent.
        EXPECT_TRUE(
            t.folder.store->sessions().create(r.id.str(), a.scope, *vok_core::json::to_value(r)));
        return r.id.str();
      };
  (void)stored_chat([](vok_runtime::session::SessionRecord& r) {
    r.turn_count = 1;  // the chat there is to recall
  });
  const auto recalls = [&](const std::string& id, const std::string& chat) {
    TaskRecord task = t.task(id, a);
    // The task's thread is the id of the stored chat, so the turn runs in that conversation. The
    // copy is edited before the turn is built.
    task.thread = chat;
    auto tools = t.tools(task, a);
    EXPECT_TRUE(tools);
    return tools && tools->conversations;
  };
  // The three chats differ only in the flag set by the edit, and none of them has a turn yet; the
  // chat with one turn stored above is there for all three to recall.
  EXPECT_TRUE(recalls("t1", stored_chat({})));
  EXPECT_TRUE(recalls(
      "t2", stored_chat([](vok_runtime::session::SessionRecord& r) { r.background = true; })));
  EXPECT_TRUE(recalls("t3", stored_chat([](vok_runtime::session::SessionRecord& r) {
                        r.execution_managed = true;
                      })));
}

// A model that makes pictures and answers nothing else.
class TurnToolsPainter final : public vok_model::Provider {
 public:
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const vok_model::CancelToken&) const override {
    // Each request for an answer fails, so the turn's tools have to be built without one.
    return std::unexpected(vok_model::ProviderError(
        vok_model::ProviderError::Api{.provider = "painter", .detail = "pictures only"}));
  }
  // Says that the model can make pictures, so a missing image tool cannot be put down to a model
  // unable to make them.
  bool generates_images() const override { return true; }
  std::string describe() const override { return "painter"; }
  std::string model_id() const override { return "painter"; }
};

// A task's turn is offered no picture making of its own, even on a model that makes pictures
// for an agent allowed everything.
TEST(TurnTools, ATurnGetsNoImageToolOfItsOwn) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer"));
  const TaskRecord task = t.task("t1", a);
  // The models are handed in through TurnFor, so the painter is the turn's model without going
  // through the resolver. The fixture's tools() leaves this field out, hence the direct call
  // below.
  const auto models = std::make_shared<const core::AgentModels>(core::AgentModels{
      .account = "acct",
      .model = "painter",
      .router = vok_runtime::router::ModelRouter(std::make_shared<TurnToolsPainter>()),
      .capacity = {},
      .session = nullptr});
  auto tools = core::turn_tools(
      *t.core, TurnFor{.task = task, .agent = a, .scope = a.scope, .models = models});
  ASSERT_TRUE(tools);
  const auto actions = turn_tools_actions(*tools);
  // Checked in two places, the registry and the profile's core actions, since either could bring
  // the action to the model.
  EXPECT_EQ(std::ranges::find(actions, "image.generate"), actions.end());
  EXPECT_EQ(std::ranges::find(tools->profile.core_actions, "image.generate"),
            tools->profile.core_actions.end());
}

// The orchestration tools come in their order, after the project's tools: role, groups, later,
// agents, then the diagrams.
TEST(TurnTools, TheOrchestrationToolsAreRegisteredInTheirOrder) {
  TurnToolsCore t;
  spec::AgentSpec spec("writer");
  // Off unless asked for, so it is set here to have the last tool of the order present.
  spec.diagrams = true;
  const AgentRecord a = t.spawn(std::move(spec));
  TaskRecord task = t.task("t1", a);
  // Makes the copy a chat's turn, the kind that gets role, groups and work as well. The ASSERT
  // below checks this first, so that a wrong list points to the order and not to the wrong kind of
  // turn.
  task.person = true;
  ASSERT_TRUE(task.is_chat_turn());
  auto tools = t.tools(task, a);
  ASSERT_TRUE(tools);
  std::vector<std::string> names;
  // Other adapters, such as "fs", are passed over. The engine has an "agents" adapter of its own,
  // so if it were kept beside the turn's, "agents" would come twice and the comparison would fail.
  for (const auto& adapter : tools->registry.adapters())
    if (const std::string n = adapter->name();
        n == "role" || n == "groups" || n == "work" || n == "agents" || n == "diagram")
      names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"role", "groups", "work", "agents", "diagram"}));
}

TEST(TurnTools, IsChildAsksTheLiveTaskForItsParent) {
  TurnToolsCore t;
  const AgentRecord a = t.spawn(spec::AgentSpec("writer"));
  TaskRecord child = core_task("c1");
  child.owner = a.name;
  child.parent = "t1";
  // Added to the live tasks only, never saved, so the answers below cannot come from the store.
  // The parent "t1" is not added either: the child's own `parent` field decides.
  ASSERT_TRUE(t.core->tasks().add_task(child));
  EXPECT_TRUE(t.core->tasks().is_child("t1", "c1"));
  EXPECT_FALSE(t.core->tasks().is_child("t2", "c1"));
  // An unknown child is simply no child, not an error.
  EXPECT_FALSE(t.core->tasks().is_child("t1", "missing"));
}

}  // namespace
}  // namespace vok_orchestrate::testing
