// The frozen choices of an automation revision: the draft's issues first, the agents a run may
// reach (with and without delegation, the limit of 32), one frozen model per agent and per
// General step on lanes that are closed again, the granted action descriptors, the digest; and
// a manual start carrying them into its run, refused when an agent changes meanwhile.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation_fixture.hpp"
#include "core_fixture.hpp"
#include "schedule_fixture.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/automation/draft_issues.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/runs/choices.hpp"
#include "vok_orchestrate/runs/manual.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "worker_fixture.hpp"

namespace vok_orchestrate::testing {
namespace {

using automation::Draft;
using vok_core::ActionDescriptor;
using vok_core::RiskTier;
using vok_os::sync::CancelToken;

// The ledger's actions, one of each kind a grant is judged by.
class LedgerTools final : public vok_tools::Adapter {
 public:
  std::string name() override { return "ledger"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    ActionDescriptor read = ActionDescriptor::create("ledger.read", "reads", RiskTier::Read);
    read.ask_each_time = true;
    ActionDescriptor post = ActionDescriptor::create("ledger.post", "posts", RiskTier::Mutate);
    post.auto_eligible = true;
    ActionDescriptor ask = post;
    ask.name = "ledger.ask";
    ask.ask_each_time = true;
    ActionDescriptor once = post;
    once.name = "ledger.once";
    once.once_a_turn = true;
    ActionDescriptor unchecked = post;
    unchecked.name = "ledger.unchecked";
    unchecked.auto_eligible = false;
    ActionDescriptor person = ActionDescriptor::create("ledger.sign", "signs", RiskTier::Read);
    person.person_only = true;
    return {read, post, ask, once, unchecked, person};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const CancelToken&) override {
    return std::unexpected(vok_tools::error::AdapterError(
        vok_tools::error::AdapterError::UnknownAction{std::string(action)}));
  }
};

// A per-agent service's actions: one that observes and one that changes.
class NotesTools final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    ActionDescriptor post =
        ActionDescriptor::create("notes.post", "posts a note", RiskTier::Mutate);
    post.auto_eligible = true;
    return {ActionDescriptor::create("notes.find", "finds notes", RiskTier::Observe), post};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const CancelToken&) override {
    return std::unexpected(vok_tools::error::AdapterError(
        vok_tools::error::AdapterError::UnknownAction{std::string(action)}));
  }
};

// A per-agent service that lends the notes tools: listed without an owner, and to each owner.
class NotesService final : public core::PerAgent {
 public:
  std::shared_ptr<vok_tools::Adapter> listing() override { return std::make_shared<NotesTools>(); }
  std::shared_ptr<vok_tools::Adapter> for_owner(const vok_runtime::agent::Owner&) override {
    return std::make_shared<NotesTools>();
  }
  vok_runtime::distill::Distiller distiller() override { return {}; }
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition() override {
    return nullptr;
  }
  void release(const vok_runtime::agent::Owner&, const CancelToken&) override {}
};

// What a core offers besides its tools: the agent profiles, the external programs and the
// per-agent services.
struct Offered {
  std::vector<core::NamedProfile> profiles{};
  std::shared_ptr<const core::worker::Workers> workers{};
  std::vector<std::shared_ptr<core::PerAgent>> per_agent{};
};

// A core of project "p" whose engine offers the ledger and whose models keep every tool call
// to this program, with an automation "a-1" saved from each draft the test gives it.
struct Choosing {
  CoreFolder folder;
  TestDriver driver;
  std::shared_ptr<AgentsResolver> resolver = std::make_shared<AgentsResolver>();
  core::Handle core;
  std::uint64_t revision = 0;

  explicit Choosing(Offered offered = {}) {
    vok_tools::Registry tools;
    tools.register_adapter(std::make_shared<LedgerTools>());
    folder.engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(folder.store, std::move(tools)));
    resolver->provider = VOK_MUST(vok_model::mock::MockProvider::from_script_text("[]"));
    reopen(std::move(offered));
  }
  ~Choosing() { close(); }
  void close() {
    if (!core) return;
    core->run_drivers().stop();
    core->waits().wait_drivers();
    core.reset();
  }
  // The core made again over the same store, as after a restart, offering `offered`.
  void reopen(Offered offered) {
    close();
    core = VOK_MUST(core::Inner::make(core::CoreSettings{.engine = folder.engine,
                                                         .project = "p",
                                                         .driver = driver.driver(),
                                                         .models = resolver,
                                                         .profiles = std::move(offered.profiles),
                                                         .per_agent = std::move(offered.per_agent),
                                                         .workers = std::move(offered.workers)}));
  }
  void agent(const std::string& name, std::vector<std::string> delegates = {},
             std::optional<std::string> model = std::nullopt,
             std::optional<std::string> profile = std::nullopt) {
    spec::AgentSpec s = spec::AgentSpec(name).with_delegates_to(std::move(delegates));
    s.model = std::move(model);
    s.profile_name = std::move(profile);
    s.role = "does " + name;
    ASSERT_TRUE(core->agents().spawn_record(std::move(s), std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt));
    // Making the agent opened its own lane; the tests count the lanes of the freeze.
    std::lock_guard held(resolver->mutex);
    resolver->resolved.clear();
    resolver->closed.clear();
  }
  automation::Revision save(Draft draft) {
    save_automation(*folder.store, "p", "a-1", ++revision, std::move(draft), false, kStart);
    return VOK_MUST(
        folder.store->records().transact("p", [&](vok_store::records::RecordTransaction& tx) {
          return automation::read_revision(tx, "a-1", revision);
        }));
  }
  Result<automation::PreparedActivation> prepare(Draft draft) {
    return runs::prepare_choices(*core, save(std::move(draft)), CancelToken::never());
  }
};

automation::Step agent_step(std::string id, spec::WorkTarget target) {
  return automation::Step{
      .id = id,
      .name = "Step " + id,
      .action = automation::action::Agent{.target = std::move(target), .prompt = "do " + id}};
}

// A draft of the given agent steps, then a result step.
Draft steps_draft(std::vector<automation::Step> steps,
                  std::vector<automation::AllowedAction> grants = {}) {
  Draft d;
  d.name = "Steps";
  d.trigger = automation::trigger::Manual{};
  d.steps = std::move(steps);
  d.steps.push_back(automation::Step{
      .id = "end",
      .name = "End",
      .action = automation::action::Result{.inputs = {automation::binding::Literal{"done"}}}});
  d.authority.actions = std::move(grants);
  return d;
}

automation::AllowedAction grant(std::string action, bool unattended = false) {
  return automation::AllowedAction{.action = std::move(action),
                                   .unattended = unattended,
                                   .per_run = 1,
                                   .quota = {.count = 1, .window_ms = 60'000}};
}

std::string choice_refusal(const Result<automation::PreparedActivation>& got) {
  return got ? std::string("(prepared)") : got.error().message();
}

std::set<std::string> agent_names(const std::map<std::string, spec::AgentSpec>& agents) {
  std::set<std::string> out;
  for (const auto& [name, spec] : agents) out.insert(name);
  return out;
}

TEST(FrozenChoices, AGeneralStepAloneFreezesItsModelOnALaneClosedAgain) {
  Choosing c;
  c.agent("writer");
  const automation::Revision revision =
      c.save(steps_draft({agent_step("think", spec::WorkTarget::general())}));
  const auto made = runs::prepare_choices(*c.core, revision, CancelToken::never());
  ASSERT_TRUE(made) << made.error().message();
  const automation::Activation& a = made->value;
  EXPECT_TRUE(a.id.starts_with("ag-"));
  EXPECT_EQ(a.id.size(), 35u);
  EXPECT_EQ(a.automation, "a-1");
  EXPECT_EQ(a.revision, 1u);
  EXPECT_EQ(a.phase, automation::ActivationPhase::prepared);
  // Without a grant to delegate, General reaches nobody.
  EXPECT_TRUE(a.agents.empty());
  EXPECT_TRUE(made->observed.empty());
  ASSERT_EQ(a.selections.size(), 1u);
  EXPECT_EQ(a.selections.at("think"),
            (automation::FrozenSelection{.model = "default-model", .agent = std::nullopt}));
  const std::string lane = "p/automation/preflight/" + a.id + "/step/think";
  EXPECT_EQ(c.resolver->resolved, std::vector<std::string>{lane});
  EXPECT_EQ(c.resolver->closed_lanes(), std::vector<std::string>{lane});
  // The digest binds the revision and the choices, not the activation's own id or time.
  EXPECT_TRUE(a.digest.starts_with("v2:"));
  EXPECT_EQ(a.digest.size(), 67u);
  EXPECT_EQ(VOK_MUST(a.computed_digest(revision.digest)), a.digest);
  automation::Activation other = a;
  other.id = "ag-other";
  other.created_ms += 1;
  EXPECT_EQ(VOK_MUST(other.computed_digest(revision.digest)), a.digest);
  EXPECT_NE(VOK_MUST(other.computed_digest("v1:another")), a.digest);
  other.selections.at("think").model = "other-model";
  EXPECT_NE(VOK_MUST(other.computed_digest(revision.digest)), a.digest);
}

TEST(FrozenChoices, NamedAgentsAndTheirDelegatesAreReachedAndShareTheirFrozenModel) {
  Choosing c;
  c.agent("lead", {"*"}, "fast-model");
  c.agent("helper", {"helper"});
  c.agent("gone");
  ASSERT_TRUE(c.core->agents().terminate("gone"));
  // Two steps of one agent share its frozen model; the agent as read is kept apart.
  const auto plain = c.prepare(steps_draft({agent_step("a", spec::WorkTarget::agent("lead")),
                                            agent_step("b", spec::WorkTarget::agent("lead"))}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(agent_names(plain->value.agents), std::set<std::string>{"lead"});
  EXPECT_EQ(plain->value.selections.at("a"), plain->value.selections.at("b"));
  EXPECT_EQ(plain->value.selections.at("a").model, "fast-model");
  EXPECT_EQ(plain->value.selections.at("a").agent, plain->value.agents.at("lead"));
  EXPECT_EQ(plain->observed.at("lead").model, "fast-model");

  // With "agents.delegate" the lead reaches every live agent ("*"); the terminated one never.
  const auto delegating = c.prepare(
      steps_draft({agent_step("a", spec::WorkTarget::agent("lead"))}, {grant("agents.delegate")}));
  ASSERT_TRUE(delegating) << delegating.error().message();
  EXPECT_EQ(agent_names(delegating->value.agents), (std::set<std::string>{"helper", "lead"}));
  EXPECT_EQ(delegating->value.agents.at("helper").model, "default-model");
  EXPECT_FALSE(delegating->observed.at("helper").model);  // as read: none named
  // The delegation is granted as a run offers it: it always waits for the delegated task.
  const auto& delegate = delegating->value.descriptors.at("agents.delegate");
  const vok_core::json::Value& schema = *delegate.input_schema;
  EXPECT_EQ(schema.at("properties").at("wait").at("const"), true);
  // A helper that delegates only to itself reaches nobody else.
  const auto alone = c.prepare(steps_draft({agent_step("a", spec::WorkTarget::agent("helper"))},
                                           {grant("agents.delegate")}));
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(agent_names(alone->value.agents), std::set<std::string>{"helper"});
  // Two General steps each freeze on a lane of their own.
  c.resolver->resolved.clear();
  const auto general = c.prepare(steps_draft({agent_step("x", spec::WorkTarget::general("m-1")),
                                              agent_step("y", spec::WorkTarget::general("m-1"))}));
  ASSERT_TRUE(general) << general.error().message();
  EXPECT_EQ(c.resolver->resolved.size(), 2u);
  EXPECT_NE(c.resolver->resolved[0], c.resolver->resolved[1]);
}

TEST(FrozenChoices, AtMost32AgentsAreReachable) {
  Choosing c;
  for (int i = 0; i < 32; ++i) c.agent(fmt::format("a{:02}", i));
  const Draft everyone =
      steps_draft({agent_step("think", spec::WorkTarget::general())}, {grant("agents.delegate")});
  const auto thirty_two = c.prepare(everyone);
  ASSERT_TRUE(thirty_two) << thirty_two.error().message();
  EXPECT_EQ(thirty_two->value.agents.size(), 32u);
  c.agent("a32");
  EXPECT_EQ(choice_refusal(c.prepare(everyone)),
            "one automation can authorize at most 32 reachable agents");
}

TEST(FrozenChoices, TheGrantedActionsAreJudgedByTheirDescriptors) {
  Choosing c;
  const auto with = [&](automation::AllowedAction allowed) {
    return choice_refusal(c.prepare(steps_draft({}, {std::move(allowed)})));
  };
  automation::AllowedAction folder = grant("ledger.post");
  folder.inputs.emplace("path", automation::bound::WorkspacePath{"notes"});
  struct Case {
    automation::AllowedAction allowed;
    std::string message;
  };
  const Case cases[] = {
      {grant("ledger.read", true), "(prepared)"},  // an unattended read, whatever it asks
      {grant("ledger.post", true), "(prepared)"},
      {grant("ledger.ask"), "(prepared)"},  // attended, asked each time
      {grant("ledger.ask", true), "ledger.ask requires a live approval"},
      {grant("ledger.once", true), "ledger.once requires a live approval"},
      {grant("ledger.unchecked", true), "ledger.unchecked requires a live approval"},
      {grant("ledger.sign"), "a person-only action cannot be granted to an automation"},
      {grant("ledger.burn"), "ledger.burn is not an available action"},
      {folder, "ledger.post has no verified contract for the requested folder bound"},
      {grant("agents.message"), "this agent operation cannot yet preserve automation authority"},
      {grant("agents.start"), "this agent operation cannot yet preserve automation authority"},
  };
  for (const Case& c2 : cases) EXPECT_EQ(with(c2.allowed), c2.message) << c2.allowed.action;
  const auto made = c.prepare(steps_draft({}, {grant("ledger.read"), grant("ledger.post", true)}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->value.descriptors.at("ledger.post").risk, RiskTier::Mutate);
  EXPECT_EQ(made->value.descriptors.size(), 2u);
}

// A per-agent service's actions are offered to a run's turns, so they can be granted as the
// engine's own can, judged by the descriptors the service lists.
TEST(FrozenChoices, APerAgentServicesActionsCanBeGranted) {
  Choosing c(Offered{.per_agent = {std::make_shared<NotesService>()}});
  const auto made = c.prepare(steps_draft(
      {}, {grant("notes.find", true), grant("notes.post", true), grant("ledger.post")}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->value.descriptors.at("notes.find").risk, RiskTier::Observe);
  EXPECT_EQ(made->value.descriptors.at("notes.post").summary, "posts a note");
  EXPECT_EQ(made->value.descriptors.size(), 3u);
  EXPECT_EQ(choice_refusal(c.prepare(steps_draft({}, {grant("notes.burn")}))),
            "notes.burn is not an available action");
}

// An agent whose profile is no longer offered, or which runs on an external program, cannot
// be frozen, nor can General be replaced by a program; the checks come before its lane opens.
TEST(FrozenChoices, AnAgentsProfileAndProgramAreJudgedBeforeItsModelIsFrozen) {
  const core::NamedProfile careful{
      .name = "careful",
      .summary = "asks first",
      .profile = std::make_shared<const vok_runtime::profile::AgentProfile>(
          vok_runtime::profile::AgentProfile::defaults())};
  const auto programs = std::make_shared<FakeCatalog>(std::make_shared<FakeProgram>());
  const Offered all{.profiles = {careful}, .workers = programs};
  Choosing c(all);
  c.agent("careful", {}, std::nullopt, "careful");
  c.agent("coder", {}, "agent:fake:m1");
  struct Case {
    const char* name;
    Offered offered;
    Draft draft;
    std::string message;
    std::size_t lanes;  // opened (and closed again) before the answer
  };
  const auto on = [](const char* agent) {
    return steps_draft({agent_step("a", spec::WorkTarget::agent(agent))});
  };
  const Case cases[] = {
      {"offered profile", all, on("careful"), "(prepared)", 1},
      {"profile gone",
       {.profiles = {}, .workers = programs},
       on("careful"),
       "the agent profile is unavailable",
       0},
      {"program agent", all, on("coder"),
       "this agent program has no verified automation containment contract", 0},
      {"program reached by delegation", all,
       steps_draft({agent_step("a", spec::WorkTarget::general())}, {grant("agents.delegate")}),
       "this agent program has no verified automation containment contract", 1},
      {"program gone",
       {.profiles = {careful},
        .workers = std::make_shared<FakeCatalog>(std::make_shared<FakeProgram>(), "other")},
       on("coder"),
       "`agent:fake` names nothing this app can run",
       0},
      {"program in place of General", all,
       steps_draft({agent_step("a", spec::WorkTarget::general("agent:fake:m1"))}),
       "an external program cannot replace General in an automation", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.reopen(k.offered);
    c.resolver->resolved.clear();
    c.resolver->closed.clear();
    EXPECT_EQ(choice_refusal(c.prepare(k.draft)), k.message);
    EXPECT_EQ(c.resolver->resolved.size(), k.lanes);
    EXPECT_EQ(c.resolver->closed_lanes(), c.resolver->resolved);
  }
}

TEST(FrozenChoices, TheDraftsIssuesAndTheModelsRefusalsComeFirstAndLeaveNoLaneOpen) {
  Choosing c;
  c.agent("writer");
  // An agent step naming nobody fails before any lane is opened.
  EXPECT_EQ(
      choice_refusal(c.prepare(steps_draft({agent_step("a", spec::WorkTarget::agent("ghost"))}))),
      "Choose an available agent");
  EXPECT_TRUE(c.resolver->resolved.empty());
  // A refused resolution, and a model that keeps its tool calls to itself: each lane closed.
  c.resolver->refuse = "that model is unavailable";
  EXPECT_EQ(choice_refusal(c.prepare(steps_draft({agent_step("a", spec::WorkTarget::general())}))),
            "that model is unavailable");
  c.resolver->refuse.reset();
  c.resolver->provider.reset();
  EXPECT_EQ(
      choice_refusal(c.prepare(steps_draft({agent_step("a", spec::WorkTarget::agent("writer"))}))),
      "the selected model cannot verify that all actions pass through this execution's "
      "approvals");
  EXPECT_EQ(c.resolver->closed_lanes(), c.resolver->resolved);
  EXPECT_EQ(c.resolver->resolved.size(), 2u);
}

TEST(FrozenChoices, ADraftsIssuesNameEachStepOfAGoneAgentAndOneMissingFileAStep) {
  Choosing c;
  c.agent("gone");
  ASSERT_TRUE(c.core->agents().terminate("gone"));
  automation::Step files = agent_step("c", spec::WorkTarget::general());
  std::get<automation::action::Agent>(files.action).inputs = {
      automation::binding::Artifact{"missing-1"}, automation::binding::Artifact{"missing-2"}};
  const Draft d = steps_draft({agent_step("a", spec::WorkTarget::agent("gone")),
                               agent_step("b", spec::WorkTarget::agent("gone")), files});
  const auto issues =
      c.folder.store->records().transact("p", [&](vok_store::records::RecordTransaction& tx) {
        return automation::draft_issues(tx, "p", d);
      });
  ASSERT_TRUE(issues) << issues.error().message();
  using automation::ValidationIssue;
  EXPECT_EQ(*issues,
            (std::vector<ValidationIssue>{
                {.step = "a", .field = "Responsible", .message = "Choose an available agent"},
                {.step = "b", .field = "Responsible", .message = "Choose an available agent"},
                {.step = "c", .field = "Inputs", .message = "Choose an available project file"}}));
}

TEST(FrozenChoices, AManualStartRunsWithItsChoicesAndIsRefusedWhenAnAgentChangesMeanwhile) {
  Choosing c;
  c.agent("writer");
  c.save(steps_draft({agent_step("a", spec::WorkTarget::agent("writer")),
                      agent_step("b", spec::WorkTarget::general())}));
  const automation::ManualStart first{.automation = "a-1", .expected = 1, .request = "k-1"};
  const auto run = runs::admit_start(*c.core, first, CancelToken::never());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(agent_names(run->agents), std::set<std::string>{"writer"});
  EXPECT_EQ(run->selections.at("a").agent, run->agents.at("writer"));
  EXPECT_FALSE(run->selections.at("b").agent);
  EXPECT_FALSE(run->activation);
  ASSERT_TRUE(runs::acknowledge_start(*c.core, first));

  // The writer is changed while the next start freezes its choices: no run.
  const automation::ManualStart second{
      .previous = run->id, .automation = "a-1", .expected = 1, .request = "k-2"};
  bool changed = false;
  c.resolver->on_resolve = [&](std::string_view) {
    if (changed) return;
    changed = true;
    c.agent("writer", {"writer"});
  };
  const auto moved = runs::admit_start(*c.core, second, CancelToken::never());
  c.resolver->on_resolve = nullptr;
  EXPECT_EQ(moved ? std::string("(admitted)") : moved.error().message(),
            "an agent changed before execution admission");
  // The start stays pending: taken up again, it freezes the writer as it is now.
  const auto again = runs::admit_start(*c.core, second, CancelToken::never());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->agents.at("writer").delegates_to, std::vector<std::string>{"writer"});
}

}  // namespace
}  // namespace vok_orchestrate::testing
